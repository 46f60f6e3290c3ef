#include "service/upload_contents.h"

#include <string>

#include "util/status_code.h"

namespace fendal::service {

Error UploadContents::Append(std::string_view chunk) {
  if (chunk.size() > max_bytes_ - bytes_.size())
    return Error::Status(code::kResourceExhausted,
                         "The file is too large: a stored file holds at most " + std::to_string(max_bytes_) + " bytes");
  digest_.Update(chunk);
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
  return {};
}

}  // namespace fendal::service
