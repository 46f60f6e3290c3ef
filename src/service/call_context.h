#pragma once
// The Context of one gRPC call, for the store calls of its handler: it carries
// the call's deadline and is cancelled, within a few tens of milliseconds,
// once the call is cancelled (the client left or the deadline passed), so the
// handler's waits and the store calls in flight end with the call. The gRPC
// synchronous API only lets a call's cancellation be polled; one shared
// thread polls every call that holds a CallContext.
#include <cstdint>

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

 private:
  Context ctx_;
  uint64_t watch_ = 0;
};

}  // namespace fendal::service
