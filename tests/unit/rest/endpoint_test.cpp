/*
 * Drives the REST routes through a real router on in-memory requests and checks status, body, log
 * lines and metric samples. Fake stores stand behind the endpoint: a test sets a fake's error or
 * its wait and hold flags, sends a request through Serve, then reads back what the fake recorded.
 * The fixture builds new fakes, router and endpoint for each test, but the samples read through
 * CollectAll belong to no fixture, so the timing test compares them as differences.
 */
#include "rest/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "net/limits.h"
#include "rest/metrics.h"
#include "support/log_capture.h"

namespace fendal::rest {
namespace {

// A store that answers `err`; with `wait` it waits for the end of the
// context it is given and answers that, and with `hold` it waits until let
// go first. The checks ask it on a thread of their own, so what it records
// is kept under a lock.
class FakeStore {
 public:
  // The call is recorded before any waiting and the lock is let go before the sleeps, so Asked and
  // Deadline can be read while a check is still blocked here.
  Error Answer(const Context& ctx, std::string_view section = {}) {
    {
      std::lock_guard lock(mu_);
      asked_.emplace_back(section);
      deadline_ = ctx.Deadline();
    }
    while (hold && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The error is read now, not on entry. A hold that ends because the context ended also comes
    // through here and gives the configured error, not the context's.
    if (!wait) return Err();
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ctx.Err();
  }
  // Without an argument the store answers as healthy. The wait and hold flags are left alone, so a
  // test that reuses the fake must set them itself.
  void Reset(Error err = {}) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    asked_.clear();
    deadline_.reset();
  }
  Error Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // What it was asked (the section, for Redis), and the deadline last given.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Stays empty while the store has not been asked since the last Reset, which lets a test take
  // nullopt as a sign that the store was skipped.
  std::optional<Context::Clock::time_point> Deadline() {
    std::lock_guard lock(mu_);
    return deadline_;
  }
  // Atomic because a test flips them while the thread of a check polls them outside the lock.
  std::atomic<bool> wait{false}, hold{false};

 private:
  std::mutex mu_;
  Error err_;
  std::vector<std::string> asked_;
  std::optional<Context::Clock::time_point> deadline_;
};

class FakeRedis : public RedisInfo, public FakeStore {
 public:
  Error Info(const Context& ctx, std::string_view section) override { return Answer(ctx, section); }
};

// The probe has no section, so each call records an empty string and only the size of Asked()
// means anything here.
class FakeMongo : public MongoProbe, public FakeStore {
 public:
  Error Reachable(const Context& ctx) override { return Answer(ctx); }
};

using fendal::testing::LogCapture;

net::Response Call(const net::Router& router, std::string method, std::string path) {
  net::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  net::Response resp;
  router.Serve(req, resp);
  return resp;
}

// Samples recorded in "http_request_duration_secs" for one path.
uint64_t Samples(const std::string& path) {
  // Gives 0 both for a path with no series and for one with no samples yet, so callers need no
  // special case before the first request.
  for (const auto& family : CollectAll()) {
    if (family.name != "http_request_duration_secs") continue;
    for (const auto& m : family.metric)
      for (const auto& l : m.label)
        if (l.name == "path" && l.value == path) return m.histogram.sample_count;
  }
  return 0;
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { endpoint_ = RestEndpoint::New(&redis_, &router_, &mongo_); }
  FakeRedis redis_;
  FakeMongo mongo_;
  net::Router router_;
  // Declared last and therefore destroyed first, before the stores and the router whose pointers
  // it was given.
  std::unique_ptr<RestEndpoint> endpoint_;
};

// The stores are asked in order, Redis first, and a failure ends the check: with Redis down
// MongoDB must see no call at all.
TEST_F(EndpointTest, HealthAnswersByStore) {
  const Error down = Error::New("connection refused");
  struct Case {
    const char* name;
    Error redis, mongo;
    int status;
    std::string body;
    bool mongo_asked;
  } cases[] = {
      {"both up", {}, {}, 200, "", true},
      {"redis down", down, {}, 500, "Health check failed; Redis is unresponsive", false},
      {"mongo down", {}, down, 500, "Health check failed; MongoDb service is unresponsive", true},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    redis_.Reset(c.redis);
    mongo_.Reset(c.mongo);
    net::Response r = Call(router_, "GET", "/v1/health");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // Comparing the whole list checks the section and also that Redis was asked exactly once in
    // this case.
    EXPECT_EQ(redis_.Asked(), std::vector<std::string>{"errorstats"}) << c.name;
    EXPECT_EQ(mongo_.Asked().size(), c.mongo_asked ? 1u : 0u) << c.name;
    auto lines = logs.Lines();
    // The level, the answer's body and the component must all be found in one and the same line
    // for it to count.
    bool error_line = false;
    for (const auto& l : lines)
      if (l.find("level=error") != std::string::npos && l.find(c.body) != std::string::npos &&
          l.find("component=RestEndpoint") != std::string::npos)
        error_line = true;
    EXPECT_EQ(error_line, c.status == 500) << c.name;
  }
}

// A store that does not answer holds the check only until its client leaves,
// and at the latest for the store's own limit: each store is asked with a
// limit of its own from when it is asked, and one that gives no answer
// within it is unresponsive.
TEST_F(EndpointTest, HealthStepsEndWithTheRequest) {
  using namespace std::chrono_literals;
  // Four rounds: either store may be the silent one, and either the client's cancel after 100 ms
  // or the store's own limit ends the wait. Both rounds with a staying client last about
  // kHealthStoreLimit.
  for (bool client_leaves : {true, false}) {
    for (bool redis_waits : {true, false}) {
      SCOPED_TRACE(std::string(redis_waits ? "redis waits" : "mongo waits") +
                   (client_leaves ? ", the client leaves" : ", the client stays"));
      redis_.Reset();
      mongo_.Reset();
      // Both flags are set in each round because Reset keeps the values of the round before.
      redis_.wait = redis_waits;
      mongo_.wait = !redis_waits;
      net::Request req;
      req.method = "GET";
      req.path = "/v1/health";
      req.context = Context::Background().WithCancel();
      // The thread cancels through its own copy of the context, which works because copies share
      // one cancel state.
      std::thread client([ctx = req.context, client_leaves] {
        if (!client_leaves) return;
        std::this_thread::sleep_for(100ms);
        ctx.Cancel();  // it leaves
      });
      const auto start = Context::Clock::now();
      net::Response resp;
      router_.Serve(req, resp);
      const auto took = Context::Clock::now() - start;
      client.join();
      if (client_leaves) {
        EXPECT_LT(took, 1s);
      } else {
        // Nothing but the store's limit can end this wait, so the time must lie near it, with
        // slack for the clock reading and for scheduling.
        EXPECT_GT(took, kHealthStoreLimit - 100ms);
        EXPECT_LT(took, kHealthStoreLimit + 1s);
      }
      EXPECT_EQ(resp.status, 500);
      EXPECT_EQ(resp.body, redis_waits ? "Health check failed; Redis is unresponsive"
                                       : "Health check failed; MongoDb service is unresponsive");
      const auto deadline = redis_.Deadline();
      // Stops the test here if Redis was never asked, since the lines below dereference the
      // deadline.
      ASSERT_TRUE(deadline);
      EXPECT_GT(*deadline, start + kHealthStoreLimit - 1s);
      EXPECT_LE(*deadline, start + kHealthStoreLimit + 100ms);
      // MongoDB is not asked after a Redis that did not answer; after one
      // that did, with its own limit.
      if (redis_waits) {
        EXPECT_EQ(mongo_.Deadline(), std::nullopt);
      } else {
        ASSERT_TRUE(mongo_.Deadline());
        // MongoDB is asked after Redis has answered and its limit counts from that later moment,
        // so its deadline cannot be the earlier one.
        EXPECT_GE(*mongo_.Deadline(), *deadline);
        EXPECT_LE(*mongo_.Deadline(), start + kHealthStoreLimit + 100ms);
      }
    }
  }
}

// Checks asked while one is in flight share it: the stores are asked once,
// each check gets the result, and one whose client leaves ends at once
// without holding up the others.
TEST_F(EndpointTest, ConcurrentHealthChecksShareTheCheckInFlight) {
  using namespace std::chrono_literals;
  // Keeps the first check in flight inside Redis until the others have had time to join it.
  redis_.hold = true;
  constexpr int kChecks = 10;
  // Sized up front and never grown, so the references the client threads hold stay valid, and each
  // thread touches only its own element.
  std::vector<net::Request> requests(kChecks);
  std::vector<net::Response> answers(kChecks);
  std::vector<std::thread> clients;
  for (int i = 0; i < kChecks; ++i) {
    requests[i].method = "GET";
    requests[i].path = "/v1/health";
    requests[i].context = Context::Background().WithCancel();
    clients.emplace_back([&, i] { router_.Serve(requests[i], answers[i]); });
  }
  // A request arriving after hold is let go could start a second check and break the counts below.
  // The pause must also stay well under kHealthStoreLimit, because hold ends with the context too.
  std::this_thread::sleep_for(200ms);  // all of them waiting
  requests[0].context.Cancel();        // one client leaves
  // Joined while Redis is still held. Had this client waited for the shared result, it would have
  // got the 200 of the others instead of a 500.
  clients[0].join();
  EXPECT_EQ(answers[0].status, 500);
  EXPECT_EQ(answers[0].body, "Health check failed; Redis is unresponsive");
  redis_.hold = false;
  for (int i = 1; i < kChecks; ++i) {
    clients[i].join();
    EXPECT_EQ(answers[i].status, 200) << i;
  }
  // One call for ten requests also shows that the client that left neither ended the shared check
  // nor caused a new one.
  EXPECT_EQ(redis_.Asked().size(), 1u);
  EXPECT_EQ(mongo_.Asked().size(), 1u);
  // The next check asks again.
  EXPECT_EQ(Call(router_, "GET", "/v1/health").status, 200);
  // The fake was not reset, so this is the one shared call plus the one just made.
  EXPECT_EQ(redis_.Asked().size(), 2u);
}

// With a null Redis client the check goes straight to MongoDB, whose failure must still be
// reported.
TEST(EndpointNoRedis, HealthSkipsRedisWithoutAClient) {
  FakeMongo mongo;
  net::Router router;
  auto endpoint = RestEndpoint::New(nullptr, &router, &mongo);
  EXPECT_EQ(Call(router, "GET", "/v1/health").status, 200);
  mongo.Reset(Error::New("no reachable servers"));
  EXPECT_EQ(Call(router, "GET", "/v1/health").body, "Health check failed; MongoDb service is unresponsive");
}

TEST_F(EndpointTest, TimingCountsOnlyMatchedRoutes) {
  // Earlier tests in the same process may have added samples, hence the values taken beforehand.
  uint64_t health = Samples("/v1/health");
  uint64_t metrics = Samples("/v1/metrics");
  Call(router_, "GET", "/v1/health");
  Call(router_, "POST", "/v1/health");   // 405
  Call(router_, "GET", "/v1/unknown");   // not found
  Call(router_, "GET", "/v1//health");   // redirect
  Call(router_, "GET", "/v1/metrics");
  // Three requests aim at the health route but only the GET with the exact path counts: the 405
  // and the redirect are answered without a sample.
  EXPECT_EQ(Samples("/v1/health"), health + 1);
  EXPECT_EQ(Samples("/v1/metrics"), metrics + 1);
  EXPECT_EQ(Samples("/v1/unknown"), 0u);
  EXPECT_EQ(Samples(""), 0u);
}

TEST_F(EndpointTest, UnknownV1PathWarnsWithItsPath) {
  LogCapture logs;
  net::Response r = Call(router_, "GET", "/v1/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  auto lines = logs.Lines();
  // Exactly one line is expected, and the assertion also guards the index below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=warning msg=\"Request for unsupported route\" component=RestEndpoint path=/v1/nothing"),
            std::string::npos)
      << lines[0];
}

// Unlike an unknown path under /v1, a wrong method or a path outside /v1 is answered by the router
// itself, with its own body and no warning.
TEST_F(EndpointTest, RouterAnswersLogNothing) {
  LogCapture logs;
  EXPECT_EQ(Call(router_, "POST", "/v1/health").status, 405);
  net::Response r = Call(router_, "GET", "/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(EndpointTest, MetricsExposition) {
  // The health request gives its path a series to show, and the first scrape is a finished 200
  // answer for the second one to report.
  Call(router_, "GET", "/v1/health");
  Call(router_, "GET", "/v1/metrics");
  net::Response r = Call(router_, "GET", "/v1/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.find("content-type")->second, "text/plain; version=0.0.4; charset=utf-8");
  // The in-flight gauge reads 1 because the scrape counts itself. Names ending in a space are
  // checked for presence only, as their values vary from run to run.
  for (const char* want : {
           "# HELP http_request_duration_secs HTTP request duration (secs)",
           "# TYPE http_request_duration_secs histogram",
           "http_request_duration_secs_bucket{path=\"/v1/health\",le=\"0.005\"}",
           "http_request_duration_secs_bucket{path=\"/v1/health\",le=\"10\"}",
           "http_request_duration_secs_bucket{path=\"/v1/health\",le=\"+Inf\"}",
           "promhttp_metric_handler_requests_total{code=\"200\"}",
           "promhttp_metric_handler_requests_in_flight 1",
           "process_cpu_seconds_total ",
           "process_resident_memory_bytes ",
           "process_open_fds ",
           "process_threads ",
           "process_start_time_seconds ",
       }) {
    EXPECT_NE(r.body.find(want), std::string::npos) << want;
  }
}

TEST_F(EndpointTest, MetricsGzipWhenAccepted) {
  net::Request req;
  req.method = "GET";
  req.path = "/v1/metrics";
  req.headers.emplace("accept-encoding", "gzip, deflate");
  net::Response resp;
  router_.Serve(req, resp);
  EXPECT_EQ(resp.headers.find("content-encoding")->second, "gzip");
  ASSERT_GE(resp.body.size(), 2u);
  // The two bytes every gzip stream starts with. The cast matters where char is signed, as 0x8b
  // would then compare as -117.
  EXPECT_EQ(static_cast<unsigned char>(resp.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(resp.body[1]), 0x8b);
}

}  // namespace
}  // namespace fendal::rest
