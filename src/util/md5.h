#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/handle.h"

struct evp_md_ctx_st;

namespace fendal {

// The 16-byte MD5 digest of `data`.
std::vector<uint8_t> MD5Digest(std::span<const uint8_t> data);
// The same of the bytes of `text`.
inline std::vector<uint8_t> MD5Digest(std::string_view text) {
  return MD5Digest(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void FreeMD5Context(evp_md_ctx_st* ctx);

// A digest taken piece by piece, for contents that arrive in parts.
class MD5Hasher {
 public:
  MD5Hasher();
  void Update(std::span<const uint8_t> data);
  void Update(std::string_view text) {
    Update(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // The digest of everything given so far; the hasher is spent afterwards.
  std::vector<uint8_t> Final();

 private:
  Handle<evp_md_ctx_st, FreeMD5Context> ctx_;
};

}  // namespace fendal
