#pragma once
// Conversions between optional and plain values.
#include <cstdint>
#include <optional>
#include <string>

namespace fendal::util {

inline std::string StringOrEmpty(const std::optional<std::string>& s) { return s ? *s : std::string(); }
inline std::optional<std::string> StringOrNil(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}
inline bool BoolOrFalse(const std::optional<bool>& b) { return b.value_or(false); }
inline int32_t Int32OrZero(const std::optional<int32_t>& i) { return i.value_or(0); }
inline uint32_t Uint32OrZero(const std::optional<uint32_t>& i) { return i.value_or(0); }

}  // namespace fendal::util
