#pragma once
// What a handler learns of the call it serves, however the call reached it:
// through gRPC's server (seen through its ServerContext), or straight from
// the front's HTTP/2 stream (service/direct_calls.h).
#include <optional>
#include <string_view>

#include "util/context.h"

namespace fendal::service {

class CallInfo {
 public:
  virtual ~CallInfo() = default;
  // The call's deadline; cancelled once the call is (the client left, or the
  // deadline passed).
  virtual const Context& ctx() const = 0;
  // The first value of the call's metadata under `key` (lower case), in the
  // order the values arrived; valid while the call lasts.
  virtual std::optional<std::string_view> Metadata(std::string_view key) const = 0;
};

}  // namespace fendal::service
