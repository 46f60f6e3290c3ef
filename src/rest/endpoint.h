#pragma once
// The HTTP side of the port: the health check and the metrics under "/v1",
// timed by the request-duration histogram, and the runtime profiler under
// "/debug/pprof/".
#include <memory>

#include "net/router.h"
#include "rest/health.h"

namespace fendal::rest {

class RestEndpoint {
 public:
  // Adds the profiling routes and the "/v1" sub-router to `router`. `redis`
  // may be null (no Redis client: the Redis step of the health check is
  // skipped); `mongo` must not be. Both must outlive the endpoint's use.
  static std::unique_ptr<RestEndpoint> New(RedisInfo* redis, net::Router* router, MongoProbe* mongo);

  // The health check: 200 with an empty body, or 500 naming the failed store
  // (also when the client left or the time ran out first).
  void GetHealth(net::Request& req, net::Response& resp);

 private:
  RestEndpoint(RedisInfo* redis, MongoProbe* mongo);
  void RegisterV1Routes(net::Router& v1);

  RedisInfo* redis_;
  MongoProbe* mongo_;
};

// Wraps a handler so that its duration is observed in
// "http_request_duration_secs" under the matched route's full template.
net::Handler MetricsMiddleware(net::Handler next);

}  // namespace fendal::rest
