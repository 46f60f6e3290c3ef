#pragma once
// The Context of one gRPC call, for the store calls of its handler: it carries
// the call's deadline and is cancelled once the call is (the client left or
// the deadline passed), so the handler's waits and the store calls in flight
// end with the call. A call the front serves itself is cancelled at once; for
// a call of gRPC's own server, whose synchronous API only lets cancellation be
// polled, within a few tens of milliseconds: one thread of the service
// object's (CallWatcher) polls every such call that holds a CallContext.
//
// It is also where a handler learns the acting account of the call, and it
// keeps the call's slot of the front's budget for as long as it lives, so
// that a call whose client has left still counts while its handler runs.
//
// A call the front serves itself (service/direct_calls.h) reaches its
// handler with a ServerContext that gRPC never filled in; DirectCallScope
// tells the CallContexts made from it what the call is.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/call_info.h"
#include "util/context.h"

namespace grpc {
class ServerContext;
}

namespace fendal::service {

// Polls the watched calls and cancels the context of each call that ended.
// Its owner keeps it past the server whose calls it watches; the destructor
// stops and joins its thread.
class CallWatcher {
 public:
  CallWatcher() = default;
  ~CallWatcher();
  CallWatcher(const CallWatcher&) = delete;
  CallWatcher& operator=(const CallWatcher&) = delete;

  uint64_t Watch(::grpc::ServerContext* call, const Context& ctx);
  // After Unwatch returns, the call is never looked at again.
  void Unwatch(uint64_t id);

 private:
  struct Entry {
    ::grpc::ServerContext* call;
    Context ctx;
  };
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> calls_;
  uint64_t last_id_ = 0;
  std::thread thread_;  // started by the first call
  bool stopping_ = false;
  bool sleeping_ = false;            // waiting for a call, not polling
  bool watched_since_pass_ = false;  // a call came since the last pass began
};

// A call seen through gRPC's ServerContext: its deadline, its metadata, its
// cancellation (polled by `watcher`), and the slot the front offered it.
class ServerCallInfo final : public CallInfo {
 public:
  // `call` must outlive this object (it lives for the handler's run).
  ServerCallInfo(::grpc::ServerContext* call, CallWatcher& watcher);
  ~ServerCallInfo() override;
  ServerCallInfo(const ServerCallInfo&) = delete;
  ServerCallInfo& operator=(const ServerCallInfo&) = delete;

  const Context& ctx() const override { return ctx_; }
  std::optional<std::string_view> Metadata(std::string_view key) const override;

 private:
  ::grpc::ServerContext* call_;
  CallWatcher& watcher_;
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
  // `call` must outlive this object (it lives for the handler's run); a call
  // of gRPC's own server is watched by `watcher`.
  CallContext(::grpc::ServerContext* call, CallWatcher& watcher);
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
