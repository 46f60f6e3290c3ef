#pragma once
// A call of gRPC's own server as its handler sees it (a CallInfo): its
// context carries the call's deadline and is cancelled once the call is (the
// client left or the deadline passed), within a few tens of milliseconds, as
// the server's synchronous API only lets cancellation be polled: one thread of
// the service's adapter (CallWatcher) polls every such call while its handler
// runs. It also keeps the call's slot of the front's budget for as long as it
// lives, so that a call whose client has left still counts while its handler
// runs.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

}  // namespace fendal::service
