// fendal-api through a MongoDB outage: the health check reports it within
// the location's time limits, the process stays up, and it recovers once the
// server listens again, without a restart.
#include <gtest/gtest.h>

#include "e2e/shell/process.h"
#include "mongo-server/own_server.h"

namespace fendal::e2e {
namespace {

using namespace std::chrono_literals;

// The status of GET /v1/health, or 0 when no answer came within `limit`.
int HealthStatus(int port, std::chrono::milliseconds limit) {
  int fd = ConnectTcp(port);
  if (fd < 0) return 0;
  std::string got;
  if (SendAll(fd, "GET /v1/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")) {
    pollfd p{fd, POLLIN, 0};
    char buf[1024];
    while (got.find("\r\n") == std::string::npos && poll(&p, 1, static_cast<int>(limit.count())) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(got.substr(9, 3)) : 0;
}

// Asks until the health check answers `want`, at most `limit`; the time taken.
std::optional<Process::Clock::duration> Until(int port, int want, Process::Clock::duration limit) {
  const auto start = Process::Clock::now();
  while (Process::Clock::now() - start < limit) {
    if (HealthStatus(port, 5000ms) == want) return Process::Clock::now() - start;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST(MongoOutageTest, HealthReportsTheOutageAndServiceRecovers) {
  mongotest::OwnServer server({"--replset", "rs0"});
  ASSERT_GT(server.Port(), 0);
  Process p(FENDAL_API_BIN, {"--port", "0"}, {{"MONGO_URL", server.DrillUrl(1000, 1500)}});
  const int port = p.WaitUntilServing();
  ASSERT_GT(port, 0) << p.Stderr();
  EXPECT_EQ(HealthStatus(port, 5000ms), 200);

  for (const auto& d : mongotest::OwnServer::kDrills) {
    SCOPED_TRACE(d.what);
    ASSERT_TRUE((server.*d.start)());
    // Within the location's limits (server selection 1 s, socket 1.5 s).
    auto failed = Until(port, 500, 6s);
    ASSERT_TRUE(failed) << p.Stderr();
    EXPECT_TRUE(p.WaitForLine("Health check failed; MongoDb service is unresponsive", 1s));
    ASSERT_TRUE(server.Up());
    auto back = Until(port, 200, 10s);
    EXPECT_TRUE(back) << p.Stderr();
    EXPECT_EQ(p.Wait(0s), std::nullopt) << "the process ended:\n" << p.Stderr();
  }
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
}

}  // namespace
}  // namespace fendal::e2e
