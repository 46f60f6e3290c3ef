#pragma once
// The HTTP side of the port: the health check and the metrics under "/v1",
// timed by the request-duration histogram, and the runtime profiler under
// "/debug/pprof/".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "net/router.h"
#include "rest/health.h"
#include "util/context.h"
#include "util/executor.h"

namespace fendal::rest {

// How long the health check waits for each store's answer. A store that gives
// none within it is reported unresponsive: a probe cannot tell a slow store
// from a hung one, and a check that waited on would hold its request slot as
// long as the store hangs.
inline constexpr std::chrono::seconds kHealthStoreLimit{3};

class RestEndpoint {
 public:
  // Adds the profiling routes and the "/v1" sub-router to `router`. `redis`
  // may be null (no Redis client: the Redis step of the health check is
  // skipped); `mongo` must not be. Both must outlive the endpoint's use.
  static std::unique_ptr<RestEndpoint> New(RedisInfo* redis, net::Router* router, MongoProbe* mongo);
  ~RestEndpoint();

  // The health check: 200 with an empty body, or 500 naming the failed store
  // (also when the store gave no answer within kHealthStoreLimit, or the
  // client left first, naming the store being asked). Checks asked while one
  // is in flight share it: each waits for its result, or until its own client
  // leaves; a check whose clients have all left is given up.
  void GetHealth(net::Request& req, net::Response& resp);

 private:
  // One check of the stores, on a thread of the endpoint's own.
  struct Check {
    explicit Check(Context c) : ctx(std::move(c)) {}
    const Context ctx;
    std::atomic<bool> asking_mongo{false};
    // Under mu_.
    bool done = false;
    const char* failure = nullptr;  // the failed step's text; null when healthy
    int waiting = 0;
  };

  RestEndpoint(RedisInfo* redis, MongoProbe* mongo);
  void RegisterV1Routes(net::Router& v1);
  // The check in flight, joined (one is started when there is none).
  std::shared_ptr<Check> Join();
  void Run(Check& check);

  RedisInfo* redis_;
  MongoProbe* mongo_;
  std::mutex mu_;
  std::condition_variable answered_;
  std::shared_ptr<Check> in_flight_;
  // Last, so that it is joined first: a check may run on it still.
  Executor checks_{2, Executor::Named("health-check")};
};

// Wraps a handler so that its duration is observed in
// "http_request_duration_secs" under the matched route's full template.
net::Handler MetricsMiddleware(net::Handler next);

}  // namespace fendal::rest
