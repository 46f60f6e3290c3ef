// Reading Redis URLs into client options, and the start-up steps that refuse
// a URL before any server is asked.
#include "redis/options.h"

#include <gtest/gtest.h>

#include <thread>

#include "redis/client.h"
#include "util/url.h"

namespace fendal::redis {
namespace {

using namespace std::chrono_literals;

Result<Options> FromURL(const std::string& text) {
  auto u = util::ParseURL(text);
  if (!u.ok()) return u.error();
  return OptionsFromURL(*u);
}

TEST(RedisOptions, Defaults) {
  auto o = FromURL("redis://cache");
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->addr, "cache:6379");
  EXPECT_EQ(o->host, "cache");
  EXPECT_FALSE(o->tls);
  EXPECT_EQ(o->db, 0);
  EXPECT_EQ(o->dial_timeout, 5s);
  EXPECT_EQ(o->read_timeout, 3s);
  EXPECT_EQ(o->write_timeout, 3s);
  EXPECT_EQ(o->pool_timeout, 4s);
  EXPECT_EQ(o->conn_max_idle_time, 30min);
  EXPECT_EQ(o->conn_max_lifetime, 0s);
  EXPECT_EQ(o->max_retries, 3);
  EXPECT_EQ(o->min_retry_backoff, 8ms);
  EXPECT_EQ(o->max_retry_backoff, 512ms);
  EXPECT_EQ(o->pool_size, 10 * static_cast<int>(std::thread::hardware_concurrency()));

  auto empty = FromURL("redis://");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->addr, "localhost:6379");
}

TEST(RedisOptions, Forms) {
  auto tls = FromURL("rediss://alice:s3cret@cache.example:6380/4");
  ASSERT_TRUE(tls.ok());
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->host, "cache.example");
  EXPECT_EQ(tls->addr, "cache.example:6380");
  EXPECT_EQ(tls->username, "alice");
  EXPECT_EQ(tls->password, "s3cret");
  EXPECT_EQ(tls->db, 4);

  auto v6 = FromURL("redis://[::1]:7000");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->addr, "[::1]:7000");

  auto password_only = FromURL("redis://:pw@h");
  ASSERT_TRUE(password_only.ok());
  EXPECT_EQ(password_only->username, "");
  EXPECT_EQ(password_only->password, "pw");

  auto sock = FromURL("unix://u:p@/run/redis.sock?db=2");
  ASSERT_TRUE(sock.ok());
  EXPECT_EQ(sock->network, Options::Network::kUnix);
  EXPECT_EQ(sock->addr, "/run/redis.sock");
  EXPECT_EQ(sock->db, 2);
  EXPECT_EQ(sock->password, "p");
}

TEST(RedisOptions, QueryOptions) {
  auto o = FromURL(
      "redis://h/1?db=3&protocol=3&client_name=api&max_retries=-1&min_retry_backoff=-1&max_retry_backoff=2s"
      "&dial_timeout=2&read_timeout=250ms&write_timeout=0&pool_fifo=true&pool_size=7&pool_timeout=1.5s"
      "&min_idle_conns=1&max_idle_conns=2&max_active_conns=5&idle_timeout=1m&max_conn_age=1h");
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->db, 3);  // the option wins over the path
  EXPECT_EQ(o->protocol, 3);
  EXPECT_EQ(o->client_name, "api");
  EXPECT_EQ(o->max_retries, 0);
  EXPECT_EQ(o->min_retry_backoff, 0s);
  EXPECT_EQ(o->max_retry_backoff, 2s);
  EXPECT_EQ(o->dial_timeout, 2s);  // a bare number counts seconds
  EXPECT_EQ(o->read_timeout, 250ms);
  EXPECT_EQ(o->write_timeout, 0s);  // 0 switches the limit off
  EXPECT_TRUE(o->pool_fifo);
  EXPECT_EQ(o->pool_size, 7);
  EXPECT_EQ(o->pool_timeout, 1500ms);
  EXPECT_EQ(o->min_idle_conns, 1);
  EXPECT_EQ(o->max_idle_conns, 2);
  EXPECT_EQ(o->max_active_conns, 5);
  EXPECT_EQ(o->conn_max_idle_time, 1min);  // older names still read
  EXPECT_EQ(o->conn_max_lifetime, 1h);

  auto newer = FromURL("redis://h?conn_max_idle_time=-1&conn_max_lifetime=10s&read_timeout=0");
  ASSERT_TRUE(newer.ok());
  EXPECT_EQ(newer->conn_max_idle_time, 0s);
  EXPECT_EQ(newer->conn_max_lifetime, 10s);
  EXPECT_EQ(newer->read_timeout, 0s);
  EXPECT_EQ(newer->write_timeout, 0s);    // follows the read limit
  EXPECT_EQ(newer->pool_timeout, 30s);    // no read limit: 30 s
}

TEST(RedisOptions, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h", "redis: invalid URL scheme: http"},
      {"redis-sentinel://h/x", "redis: invalid URL scheme: redis-sentinel"},
      {"redis://h/1/2", "redis: invalid URL path: /1/2"},
      {"redis://h/x", "redis: invalid database number: x"},
      {"redis://h?db=x", "redis: invalid database number: x"},
      {"redis://h?pool_size=ten", "redis: invalid pool_size number: ten"},
      {"redis://h?read_timeout=soon", "redis: invalid read_timeout duration: soon"},
      {"redis://h?pool_fifo=yes", "redis: invalid pool_fifo boolean: expected true/false/1/0 or an empty text, got yes"},
      {"redis://h?bogus=1&other=2", "redis: unexpected option: bogus, other"},
      {"redis://h?conn_max_idle_time=1s&idle_timeout=2s", "redis: unexpected option: idle_timeout"},
      {"unix://", "redis: empty unix socket path"},
  };
  for (auto [url, text] : cases) {
    auto o = FromURL(url);
    ASSERT_FALSE(o.ok()) << url;
    EXPECT_EQ(o.error().Text(), text) << url;
  }
}

TEST(RedisOptions, Durations) {
  const std::pair<const char*, Duration> good[] = {
      {"1.5s", 1500ms}, {"300ms", 300ms}, {"1h2m", 62min}, {"2us", 2us}, {"7ns", 7ns}, {"0", 0s}, {"-1s", -1s}};
  for (auto [text, want] : good) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(*d, want) << text;
  }
  for (const char* text : {"", "5", "1x", ".s", "1..2s", "s"}) EXPECT_FALSE(ParseDuration(text).ok()) << text;
}

TEST(RedisStartup, LinesOfTheRefusedSteps) {
  struct Case {
    const char* url;
    const char* line;
    const char* cause;  // start of the cause's text; nullptr: no cause
  } cases[] = {
      {"redis://user:topsecret@h/%zz", "Malformed URL", "invalid URL escape"},
      {"redis-sentinel://127.0.0.1:26379", "Redis sentinel URL names no master", nullptr},
      {"redis-sentinel://127.0.0.1:26379/", "Redis sentinel URL names no master", nullptr},
      {"ftp://user:topsecret@h", "Failed creating Redis connect options from URL", "redis: invalid URL scheme: ftp"},
      {"redis://user:topsecret@h?bogus=1", "Failed creating Redis connect options from URL",
       "redis: unexpected option: bogus"},
      {"redis://user:topsecret@127.0.0.1:1/0?max_retries=-1", "Failed connecting to Redis", "dial tcp 127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    auto client = OpenRedisClient(Context::Background(), c.url);
    ASSERT_FALSE(client.ok()) << c.url;
    EXPECT_EQ(client.error().Text(), c.line) << c.url;
    const Error cause = client.error().Cause();
    if (c.cause) {
      EXPECT_EQ(cause.Text().rfind(c.cause, 0), 0u) << cause.Text();
      EXPECT_EQ(cause.Text().find("topsecret"), std::string::npos) << cause.Text();
    } else {
      EXPECT_FALSE(cause) << c.url;
    }
  }
}

// The process's client comes back with the refused step's line; the
// application ends the process with it.
TEST(RedisStartup, TheProcessClientNamesTheRefusedStep) {
  EXPECT_EQ(NewRedisClient(Context::Background(), "ftp://h").error().Text(),
            "Failed creating Redis connect options from URL");
  EXPECT_EQ(NewRedisClient(Context::Background(), "redis-sentinel://sentinel:26379").error().Text(),
            "Redis sentinel URL names no master");
}

TEST(RedisStartup, AttachedLocationHasNoUserPart) {
  EXPECT_EQ(AttachedLocation("redis://user:topsecret@cache:6379/2"), "cache:6379/2");
  EXPECT_EQ(AttachedLocation("unix:///run/redis.sock"), "/run/redis.sock");
  EXPECT_EQ(AttachedLocation("redis-sentinel://sentinel:26379/main"), "sentinel:26379/main");
}

TEST(RedisStartup, FirstNonEmptyLocationVariable) {
  std::map<std::string, std::string> env{{"REDIS_URL", ""}, {"REDISCLOUD_URL", "redis://cloud"},
                                         {"REDISTOGO_URL", "redis://togo"}};
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(DiscoverRedisURL(lookup), "redis://cloud");
  env.clear();
  EXPECT_EQ(DiscoverRedisURL(lookup), "");
}

}  // namespace
}  // namespace fendal::redis
