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
//
// A call the front serves itself (service/direct_calls.h) reaches its
// handler with a ServerContext that gRPC never filled in; DirectCallScope
// tells the CallContexts made from it what the call is.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/call_info.h"
#include "util/context.h"

namespace grpc {
class ServerContext;
}

namespace fendal::service {

// A call seen through gRPC's ServerContext: its deadline, its metadata, its
// cancellation (polled), and the slot the front offered it.
class ServerCallInfo final : public CallInfo {
 public:
  // `call` must outlive this object (it lives for the handler's run).
  explicit ServerCallInfo(::grpc::ServerContext* call);
  ~ServerCallInfo() override;
  ServerCallInfo(const ServerCallInfo&) = delete;
  ServerCallInfo& operator=(const ServerCallInfo&) = delete;

  const Context& ctx() const override { return ctx_; }
  std::optional<std::string_view> Metadata(std::string_view key) const override;

 private:
  ::grpc::ServerContext* call_;
  Context ctx_;
  uint64_t watch_ = 0;
  std::shared_ptr<void> slot_;
};

// While it lives, the CallContexts made on this thread from `call` see `info`.
class DirectCallScope {
 public:
  DirectCallScope(::grpc::ServerContext* call, const CallInfo& info);
  ~DirectCallScope();
  DirectCallScope(const DirectCallScope&) = delete;
  DirectCallScope& operator=(const DirectCallScope&) = delete;

 private:
  ::grpc::ServerContext* outer_call_;
  const CallInfo* outer_info_;
};

class CallContext {
 public:
  // `call` must outlive this object (it lives for the handler's run).
  explicit CallContext(::grpc::ServerContext* call);
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  const Context& ctx() const { return info_->ctx(); }

  // The acting account's id: the first value of the call's metadata
  // "currentUserID" (keys arrive in lower case, so a client may send any
  // case; an empty value counts), else the context's value under
  // ContextKeyCurrentUserID, else empty. Nothing checks it against the
  // stored accounts.
  std::string CurrentUserID() const;

 private:
  std::optional<ServerCallInfo> server_call_;  // unless the front serves the call itself
  const CallInfo* info_;
};

}  // namespace fendal::service
