/*
 * Turns an error into one line of text: a status error has its code spelled out from a table
 * indexed by that code, and any other error passes through unchanged.
 */
#include "service/grpc_text.h"

#include <array>
#include <string_view>

namespace fendal::service {

std::string StatusText(const Error& err) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",      "Canceled",   "Unknown",      "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  if (!err.IsStatus()) return err.Text();
  int code = *err.StatusCode();
  // Code 5 gives NotFound; a code outside 0 to 16, such as 17, has no entry and reads Code(17).
  std::string name = code >= 0 && code < static_cast<int>(kNames.size()) ? std::string(kNames[code])
                                                                          : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + err.Text();
}

}  // namespace fendal::service
