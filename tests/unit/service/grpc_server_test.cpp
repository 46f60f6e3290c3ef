// The server's threads outlive their calls: calls that come in waves are
// served by the threads of the waves before, not by a new thread each.
#include "service/grpc_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <barrier>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fendal/store/v1/store_service.grpc.pb.h"
#include "support/grpc_loopback_server.h"

namespace fendal::service {
namespace {

using fendal::testing::LoopbackServer;

namespace pb = ::fendal::store::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

}  // namespace
}  // namespace fendal::service
