// The application's start-up order: the port is bound by Build(), but nothing
// is answered before Serve().
#include "app/application.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "rest/metrics.h"

namespace fendal::app {
namespace {

// Gathers what the peer sends until the blank line that ends the HTTP headers, a close or receive
// error, or a wait of `ms` without data. The limit is for each poll, so a peer that keeps
// trickling bytes can hold the call longer than `ms`. An empty result means that nothing was read,
// and a body may be cut off or missing.
std::string ReadFor(int fd, int ms) {
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, ms) > 0) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // The search runs over everything gathered, so a blank line split across two reads is still
    // found. Without this stop, a connection kept open would cost a further full wait.
    if (got.find("\r\n\r\n") != std::string::npos) break;
  }
  return got;
}

// The test server's database as MONGO_URL, which every Application needs;
// nullopt for every other variable.
std::optional<std::string> MongoOnly(const std::string& name) {
  // With the test variable unset even MONGO_URL gives nullopt, which is what the tests check to
  // skip themselves.
  const char* url = std::getenv("FENDAL_TEST_MONGO_APP_URL");
  if (name == "MONGO_URL" && url) return url;
  return std::nullopt;
}

TEST(ApplicationTest, BindsWhenBuiltAndAnswersOnlyOnceServing) {
  if (!MongoOnly("MONGO_URL")) GTEST_SKIP() << "FENDAL_TEST_MONGO_APP_URL is not set";
  // Port 0 has the system pick a free port, so the number to connect to is known only from Port()
  // after Build().
  auto settings = Settings::Parse({"--port", "0"}, MongoOnly);
  ASSERT_TRUE(settings.ok());
  Application app(*settings);
  app.Build();
  ASSERT_GT(app.Port(), 0);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(app.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "the port is bound after Build()";
  std::string req = "GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n";
  // With MSG_NOSIGNAL a closed connection makes send() fail here instead of raising SIGPIPE, which
  // would end the whole test program.
  ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(ReadFor(fd, 300), "") << "answered before Serve()";

  // The request sent before stays queued on the same connection, so the read below gets its answer
  // without sending again.
  app.Serve();
  EXPECT_EQ(ReadFor(fd, 20000).rfind("HTTP/1.1 200", 0), 0u);
  close(fd);
  app.Shutdown();
}

// Takes a fresh snapshot of the metrics on each call, so it can be asked before and after Build().
bool HasFamily(const std::string& name) {
  for (const auto& f : rest::CollectAll())
    if (f.name == name) return true;
  return false;
}

// Redis comes from the first location variable that is set and not empty;
// its pool metrics are exposed and the health check asks it.
TEST(ApplicationTest, RedisFromTheFirstSetLocationVariable) {
  const char* redis_url = std::getenv("FENDAL_TEST_REDIS_URL");
  if (!redis_url) GTEST_SKIP() << "FENDAL_TEST_REDIS_URL is not set";
  if (!MongoOnly("MONGO_URL")) GTEST_SKIP() << "FENDAL_TEST_MONGO_APP_URL is not set";
  // Taken before Build(), so that finding the family afterwards shows that this application added
  // it.
  EXPECT_FALSE(HasFamily("redis_pool_hit_total"));
  auto env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "REDIS_URL") return "";
    if (name == "REDISCLOUD_URL") return redis_url;
    // A later variable with another location: were it chosen, the health check would ask port 1
    // and not the test server.
    if (name == "REDISTOGO_URL") return "redis://127.0.0.1:1";
    return MongoOnly(name);
  };
  auto settings = Settings::Parse({"--port", "0"}, env);
  ASSERT_TRUE(settings.ok());
  Application app(*settings);
  app.Build();
  for (const char* name : {"redis_pool_hit_total", "redis_pool_miss_total", "redis_pool_timeout_total",
                           "redis_pool_conn_total_current", "redis_pool_conn_idle_current",
                           "redis_pool_conn_stale_total"})
    EXPECT_TRUE(HasFamily(name)) << name;
  app.Serve();

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(app.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Looking for the prefix at position 0 only makes this a "starts with" check; 20 seconds is the
  // limit for silence, not a fixed wait.
  EXPECT_EQ(ReadFor(fd, 20000).rfind("HTTP/1.1 200", 0), 0u);
  close(fd);
  app.Shutdown();
}

}  // namespace
}  // namespace fendal::app
