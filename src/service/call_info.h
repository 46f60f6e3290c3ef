#pragma once
// The call a handler serves, however it reached it: straight from the front's
// HTTP/2 stream (service/direct_calls.h), or through gRPC's own server
// (ServerCallInfo, service/server_call_info.h). Handlers take it first; the
// store calls of the handler take its context, so that the handler's waits and
// the store calls in flight end with the call.
#include <optional>
#include <string>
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

  // The acting account's id: the first value of the call's metadata
  // "currentUserID" (keys arrive in lower case, so a client may send any
  // case; an empty value counts), else the context's value under
  // ContextKeyCurrentUserID, else empty. Nothing checks it against the
  // stored accounts.
  std::string CurrentUserID() const;
};

}  // namespace fendal::service
