#pragma once
// The contents of one file upload as its chunks arrive: digested piece by
// piece (no second pass over them) and refused as soon as they pass what a
// stored file's size can hold, before anything is stored.
#include <cstdint>
#include <limits>
#include <string_view>

#include "model/types.h"
#include "util/error.h"
#include "util/md5.h"

namespace fendal::service {

class UploadContents {
 public:
  // A stored file's size is kept in 32 bits.
  static constexpr uint64_t kMaxBytes = std::numeric_limits<uint32_t>::max();

  explicit UploadContents(uint64_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // RESOURCE_EXHAUSTED once the total would pass the bound; the chunk is then
  // not kept.
  Error Append(std::string_view chunk);
  const model::Bytes& bytes() const { return bytes_; }
  // The MD5 digest of everything appended (of empty input when nothing was);
  // call once, at the end.
  model::Bytes Digest() { return digest_.Final(); }

 private:
  uint64_t max_bytes_;
  model::Bytes bytes_;
  MD5Hasher digest_;
};

}  // namespace fendal::service
