// The metrics stores' HTTP client and its connections: those a burst of
// calls opened are reused while calls come, and closed once idle.
#include "metricsstore/http_client.h"

#include <thread>
#include <vector>

#include "support/metrics_test_support.h"

namespace fendal::metricstest {
namespace {

using namespace std::chrono_literals;

TEST(HttpClient, ConnectionsOfABurstAreReusedThenClosedOnceIdle) {
  HttpListener listener;
  listener.Delay(200ms);  // the burst's calls are all in flight at once
  metricsstore::HttpLimits limits;
  limits.idle = 500ms;
  metricsstore::HttpClient client(limits);
  const metricsstore::HttpRequest req{"GET", listener.URL("http") + "/ping", {}, "", std::nullopt};
  auto burst = [&] {
    std::vector<std::thread> calls;
    for (int i = 0; i < 8; ++i)
      calls.emplace_back([&] {
        auto resp = client.Do(Context::Background(), req);
        ASSERT_TRUE(resp.ok()) << resp.error().Text();
        EXPECT_EQ(resp->status, 200);
      });
    for (auto& t : calls) t.join();
  };
  burst();
  ASSERT_EQ(listener.Connections(), 8);
  EXPECT_EQ(listener.OpenConnections(), 8);
  burst();
  EXPECT_EQ(listener.Connections(), 8) << "the idle connections were reused";

  // One connection in use keeps only itself open.
  listener.Delay(0ms);
  const auto idle_from = Clock::now();
  while (Clock::now() - idle_from < 1500ms) {
    ASSERT_TRUE(client.Do(Context::Background(), req).ok());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(listener.OpenConnections(), 1);
  for (int i = 0; i < 200 && listener.OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(listener.OpenConnections(), 0) << "the last one closed once idle";
  ASSERT_TRUE(client.Do(Context::Background(), req).ok());
  EXPECT_EQ(listener.Connections(), 9);
}

}  // namespace
}  // namespace fendal::metricstest
