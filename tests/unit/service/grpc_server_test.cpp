// The server's threads outlive their calls: calls that come in waves are
// served by the threads of the waves before, not by a new thread each. And a
// call's context ends soon after its client cancels the call, whether it is
// the only call or others are being watched already.
#include "service/grpc_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <barrier>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fendal/store/v1/store_service.grpc.pb.h"
#include "service/server_call_info.h"

namespace fendal::service {
namespace {

namespace pb = ::fendal::store::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server over `service` on a loopback port of its own, and a stub to it
// (null when the server did not start).
struct LoopbackServer {
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<pb::Store::Stub> stub;

  explicit LoopbackServer(::grpc::Service* service) {
    int port = 0;
    GrpcServerOptions options;
    options.listen_address = "127.0.0.1:0";
    options.selected_port = &port;
    auto built = NewGrpcServer(service, options);
    if (!built.ok()) {
      ADD_FAILURE() << built.error().Text();
      return;
    }
    server = std::move(built).value();
    stub = pb::Store::NewStub(
        ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
  }
  ~LoopbackServer() {
    if (server) server->Shutdown(std::chrono::system_clock::now() + 1s);
  }
};

// Noop that holds its thread a little, so one wave's calls overlap, and
// notes which thread served it.
class ThreadNotingStore final : public pb::Store::Service {
 public:
  ::grpc::Status Noop(::grpc::ServerContext*, const pb::NoopRequest*, pb::NoopResponse*) override {
    {
      std::lock_guard lock(mu_);
      threads_.insert(static_cast<long>(::syscall(SYS_gettid)));
    }
    std::this_thread::sleep_for(5ms);
    return ::grpc::Status::OK;
  }
  size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::set<long> threads_;  // kernel thread ids, which are not reused soon
};

TEST(GrpcServer, CallsInWavesReuseTheThreadsOfEarlierWaves) {
  ThreadNotingStore store;
  LoopbackServer served(&store);
  ASSERT_TRUE(served.stub);
  auto& stub = served.stub;

  constexpr int kCallers = 32, kWaves = 20;
  std::barrier wave(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&] {
      for (int w = 0; w < kWaves; ++w) {
        wave.arrive_and_wait();
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 20s);
        pb::NoopResponse resp;
        EXPECT_TRUE(stub->Noop(&ctx, pb::NoopRequest(), &resp).ok());
      }
    });
  for (auto& t : callers) t.join();

  // A wave needs a thread per caller; each queue may make a couple more
  // while all of its threads are busy. A thread made and joined per call
  // would show up to kCallers * kWaves.
  EXPECT_LE(store.Threads(), static_cast<size_t>(kCallers + 2 * kMaxServerQueues));
}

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
