#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace fendal {

// The 16-byte MD5 digest of `data`.
std::vector<uint8_t> MD5Digest(std::span<const uint8_t> data);
// The same of the bytes of `text`.
inline std::vector<uint8_t> MD5Digest(std::string_view text) {
  return MD5Digest(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace fendal
