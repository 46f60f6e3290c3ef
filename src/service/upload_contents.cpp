/*
 * Keeps a running total of an upload's bytes and refuses the chunk that would exceed the limit.
 */
#include "service/upload_contents.h"

#include <string>

#include "util/status_code.h"

namespace fendal::service {

Error UploadContents::Append(std::string_view chunk) {
  // Subtracting cannot wrap, as size_ never passes max_bytes_: with a limit of 10 and 8 counted, 3
  // more are refused.
  if (chunk.size() > max_bytes_ - size_)
    return Error::Status(code::kResourceExhausted,
                         "The file is too large: a stored file holds at most " + std::to_string(max_bytes_) + " bytes");
  size_ += chunk.size();
  return {};
}

}  // namespace fendal::service
