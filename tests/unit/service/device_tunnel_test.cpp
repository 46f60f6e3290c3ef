// The device tunnel's receive loop, against a Redis that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "redis/client.h"
#include "service/device_tunnel.h"
#include "support/redis_servers.h"
#include "util/status_code.h"
#include "util/url.h"

namespace fendal::service {
namespace {

using namespace std::chrono_literals;
namespace pb = ::fendal::store::v1;
// Calls the tunnel's receive directly on a real client whose server stays silent, so no reply can
// end a wait. Timeouts that are absent, zero or negative have to fail at once with a deadline
// error. With the largest timeout only the caller's context is left to end the call, and the error
// code has to tell a cancellation from an expired deadline.
const Context kCtx = Context::Background();

// The receive loop against a Redis that never answers: what ends at once
// asked nothing, and the caller's cancellation ends any wait.
TEST(DeviceTunnelReceive, TimeoutsAndCancellation) {
  redis::testing::SilentServer silent;
  // The client's own read timeout is far above the limits checked below, so it cannot be what ends
  // a wait in time.
  auto u = util::ParseURL("redis://127.0.0.1:" + std::to_string(silent.Port()) + "?read_timeout=30s");
  auto client = std::move(redis::RedisClient::New(*redis::OptionsFromURL(*u))).value();
  DeviceTunnel tunnel(client.get());

  struct Case {
    const char* name;
    // Seconds and nanos; nullopt leaves the field unset, which is a different request from an
    // explicit zero.
    std::optional<std::pair<int64_t, int32_t>> timeout;
  };
  for (const Case& c : {Case{"absent", std::nullopt}, Case{"zero", {{0, 0}}}, Case{"negative", {{-5, 0}}},
                        Case{"most negative", {{-315576000000, -999999999}}}}) {
    pb::DeviceTunnelReceiveReplyFromDeviceRequest req;
    req.set_device_id("d");
    if (c.timeout) {
      req.mutable_timeout()->set_seconds(c.timeout->first);
      req.mutable_timeout()->set_nanos(c.timeout->second);
    }
    const auto start = std::chrono::steady_clock::now();
    auto got = tunnel.ReceiveReplyFromDevice(kCtx, req);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().StatusCode(), code::kDeadlineExceeded) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name << ": Redis was asked";
  }

  // The largest timeout: the wait goes on until the caller leaves.
  pb::DeviceTunnelReceiveReplyFromDeviceRequest req;
  req.set_device_id("d");
  // About 3.2e20 in nanoseconds, beyond the 9.2e18 that 64 signed bits hold, so a plain conversion
  // would overflow.
  req.mutable_timeout()->set_seconds(315576000000);
  req.mutable_timeout()->set_nanos(999999999);
  for (bool cancel : {true, false}) {
    const Context ctx = cancel ? kCtx.WithCancel() : kCtx.WithTimeout(300ms);
    std::thread leaver([&] {
      std::this_thread::sleep_for(300ms);
      // In the second round the thread only sleeps, and the context's own deadline ends the call.
      if (cancel) ctx.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = tunnel.ReceiveReplyFromDevice(ctx, req);
    leaver.join();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().StatusCode(), cancel ? code::kCancelled : code::kDeadlineExceeded);
    EXPECT_GE(took, 250ms) << "ended before the caller left";
    EXPECT_LT(took, 2s);
  }
}

}  // namespace
}  // namespace fendal::service
