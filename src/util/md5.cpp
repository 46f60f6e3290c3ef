#include "util/md5.h"

#include <openssl/evp.h>

namespace fendal {

std::vector<uint8_t> MD5Digest(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(16);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  out.resize(len);
  return out;
}

}  // namespace fendal
