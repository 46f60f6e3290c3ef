#pragma once
// Base64 (RFC 4648) in the standard and the URL-safe alphabet.
#include <optional>
#include <string>
#include <string_view>

namespace fendal::util {

enum class Base64Alphabet {
  kStandard,  // "+" and "/"
  kUrlSafe,   // "-" and "_"
};

// With `padded`, "=" fills the last group up to four characters.
std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                         bool padded = true);
// Either alphabet, with or without padding; nullopt for any other character or
// a lone character at the end.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace fendal::util
