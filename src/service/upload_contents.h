#pragma once
// The size of one file upload as its chunks arrive: refused as soon as it
// passes what a stored file's size can hold, before that chunk is stored.
#include <cstdint>
#include <limits>
#include <string_view>

#include "util/error.h"

namespace fendal::service {

class UploadContents {
 public:
  // A stored file's size is kept in 32 bits.
  static constexpr uint64_t kMaxBytes = std::numeric_limits<uint32_t>::max();

  explicit UploadContents(uint64_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // RESOURCE_EXHAUSTED once the total would pass the bound; the chunk then
  // does not count.
  Error Append(std::string_view chunk);
  uint64_t size() const { return size_; }

 private:
  uint64_t max_bytes_;
  uint64_t size_ = 0;
};

}  // namespace fendal::service
