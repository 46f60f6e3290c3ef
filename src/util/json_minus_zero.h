#pragma once
// nlohmann's parser reads the number -0 as the integer 0, so a value read as a
// double loses its sign there, where a reader that takes every JSON number as a
// double (Go's, and serde's) has negative zero. Handing nlohmann the text with
// each such number written -0.0 gives it the same value.
#include <optional>
#include <string>
#include <string_view>

namespace fendal::util {

// `json` with each number -0 (not -0.0, -0e0 or an exponent's -0) written
// -0.0; nullopt when it holds none. Strings are passed over.
std::optional<std::string> MinusZeroAsFloat(std::string_view json);

}  // namespace fendal::util
