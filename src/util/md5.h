#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace fendal {

// The 16-byte MD5 digest of `data`.
std::vector<uint8_t> MD5Digest(std::string_view data);

}  // namespace fendal
