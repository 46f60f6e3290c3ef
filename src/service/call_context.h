#pragma once
// The Context of one gRPC call, for the store calls of its handler: it carries
// the call's deadline and is cancelled, within a few tens of milliseconds,
// once the call is cancelled (the client left or the deadline passed), so the
// handler's waits and the store calls in flight end with the call. The gRPC
// synchronous API only lets a call's cancellation be polled; one shared
// thread polls every call that holds a CallContext.
//
// It is also where a handler learns the acting account of the call, and it
// keeps the call's slot of the front's budget for as long as it lives, so
// that a call whose client has left still counts while its handler runs.
#include <cstdint>
#include <memory>
#include <string>

#include "util/context.h"

namespace grpc {
class ServerContext;
}

namespace fendal::service {

class CallContext {
 public:
  // `call` must outlive this object (it lives for the handler's run).
  explicit CallContext(::grpc::ServerContext* call);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  const Context& ctx() const { return ctx_; }

  // The acting account's id: the first value of the call's metadata
  // "currentUserID" (keys arrive in lower case, so a client may send any
  // case; an empty value counts), else the context's value under
  // ContextKeyCurrentUserID, else empty. Nothing checks it against the
  // stored accounts.
  std::string CurrentUserID() const;

 private:
  ::grpc::ServerContext* call_;
  Context ctx_;
  uint64_t watch_ = 0;
  std::shared_ptr<void> slot_;
};

}  // namespace fendal::service
