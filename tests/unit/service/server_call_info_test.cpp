// A call's context ends soon after its client cancels the call, whether it is
// the only call or others are being watched already.
#include "service/server_call_info.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fendal/store/v1/store_service.grpc.pb.h"
#include "support/grpc_loopback_server.h"

namespace fendal::service {
namespace {

namespace pb = ::fendal::store::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fendal::testing::LoopbackServer;

// Noop holds a ServerCallInfo until its context ends (or 10 s pass) and notes,
// under the call's "name" metadata, whether the context ended.
class WaitingStore final : public pb::Store::Service {
 public:
  ::grpc::Status Noop(::grpc::ServerContext* ctx, const pb::NoopRequest*, pb::NoopResponse*) override {
    auto it = ctx->client_metadata().find("name");
    const std::string name = it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
    ServerCallInfo call(ctx, watcher_);
    Note(name, "entered");
    const auto until = Clock::now() + 10s;
    while (!call.ctx().Done() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    Note(name, call.ctx().Done() ? "ended" : "timed out");
    return ::grpc::Status::OK;
  }

  // The state `name` reached within `limit`, or the last it had.
  std::string WaitFor(const std::string& name, const std::string& state, Clock::duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return state_[name] == state; });
    return state_[name];
  }
  std::string State(const std::string& name) {
    std::lock_guard lock(mu_);
    return state_[name];
  }

 private:
  void Note(const std::string& name, const char* state) {
    std::lock_guard lock(mu_);
    state_[name] = state;
    cv_.notify_all();
  }

  CallWatcher watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> state_;
};

// A Noop call in a thread of its own, cancelled on request.
struct PendingCall {
  ::grpc::ClientContext ctx;
  std::thread thread;
  PendingCall(pb::Store::Stub& stub, const std::string& name) {
    ctx.AddMetadata("name", name);
    thread = std::thread([this, &stub] {
      pb::NoopResponse resp;
      stub.Noop(&ctx, pb::NoopRequest(), &resp);
    });
  }
  ~PendingCall() {
    ctx.TryCancel();
    thread.join();
  }
};

TEST(ServerCallInfo, EndsSoonAfterTheClientCancels) {
  WaitingStore store;
  LoopbackServer served(&store);
  ASSERT_TRUE(served.stub);
  auto& stub = served.stub;

  for (int others : {1, 0, 3}) {
    SCOPED_TRACE(std::to_string(others) + " other calls watched");
    const std::string round = std::to_string(others);
    // Alone, the call meets a watcher that has stopped polling (it does
    // after an interval, 50 ms, with nothing to watch) and must wake it.
    if (others == 0) std::this_thread::sleep_for(150ms);
    std::vector<std::unique_ptr<PendingCall>> watched;
    for (int i = 0; i < others; ++i) {
      const std::string name = round + "-other-" + std::to_string(i);
      watched.push_back(std::make_unique<PendingCall>(*stub, name));
      ASSERT_EQ(store.WaitFor(name, "entered", 10s), "entered");
    }
    {
      PendingCall call(*stub, round + "-cancelled");
      ASSERT_EQ(store.WaitFor(round + "-cancelled", "entered", 10s), "entered");
      call.ctx.TryCancel();
      // The watcher polls every 50 ms.
      EXPECT_EQ(store.WaitFor(round + "-cancelled", "ended", 2s), "ended");
    }
    for (int i = 0; i < others; ++i) EXPECT_EQ(store.State(round + "-other-" + std::to_string(i)), "entered");
    watched.clear();
    for (int i = 0; i < others; ++i)
      EXPECT_EQ(store.WaitFor(round + "-other-" + std::to_string(i), "ended", 2s), "ended");
  }
}

}  // namespace
}  // namespace fendal::service
