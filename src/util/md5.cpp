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

void FreeMD5Context(evp_md_ctx_st* ctx) { EVP_MD_CTX_free(ctx); }

MD5Hasher::MD5Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr); }

void MD5Hasher::Update(std::span<const uint8_t> data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

std::vector<uint8_t> MD5Hasher::Final() {
  std::vector<uint8_t> out(16);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
  out.resize(len);
  return out;
}

}  // namespace fendal
