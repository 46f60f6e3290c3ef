#include "rest/endpoint.h"

#include <chrono>

#include "log/logger.h"
#include "net/limits.h"
#include "rest/metrics.h"
#include "rest/pprof.h"

namespace fendal::rest {

namespace {

const log::Logger& Log() {
  static const log::Logger logger = log::Component("RestEndpoint");
  return logger;
}

void Fail(net::Response& resp, const char* text) {
  Log().Error(text);
  resp.status = 500;
  resp.SetHeader("content-type", "text/plain; charset=utf-8");
  resp.body = text;
}

}  // namespace

RestEndpoint::RestEndpoint(RedisInfo* redis, MongoProbe* mongo) : redis_(redis), mongo_(mongo) {}

std::unique_ptr<RestEndpoint> RestEndpoint::New(RedisInfo* redis, net::Router* router, MongoProbe* mongo) {
  std::unique_ptr<RestEndpoint> endpoint(new RestEndpoint(redis, mongo));
  RegisterProfilingRoutes(*router);
  net::Router& v1 = router->PathPrefix("/v1");
  v1.Use(MetricsMiddleware);
  endpoint->RegisterV1Routes(v1);
  return endpoint;
}

void RestEndpoint::RegisterV1Routes(net::Router& v1) {
  v1.Handle("/health", [this](net::Request& req, net::Response& resp) { GetHealth(req, resp); }).Methods({"GET"});
  v1.Handle("/metrics", MetricsHandler()).Methods({"GET"});
  v1.NotFound([](net::Request& req, net::Response& resp) {
    Log().WithField("path", net::LoggedPath(req.path)).Warning("Request for unsupported route");
    resp.status = 404;
    resp.body.clear();
  });
}

void RestEndpoint::GetHealth(net::Request& req, net::Response& resp) {
  Log().Trace("getHealth()");
  // The steps end when the client leaves, or at the latest when the front's
  // limit for a whole request passes, so no check holds a worker longer.
  const Context ctx = req.context.WithTimeout(net::FrontLimits().request_timeout);
  // Without a Redis client there is nothing to ask; only MongoDB is checked.
  if (redis_) {
    if (Error err = redis_->Info(ctx, "errorstats")) {
      Fail(resp, "Health check failed; Redis is unresponsive");
      return;
    }
  }
  if (mongo_->Reachable(ctx)) {
    Fail(resp, "Health check failed; MongoDb service is unresponsive");
    return;
  }
  resp.status = 200;
  resp.body.clear();
}

net::Handler MetricsMiddleware(net::Handler next) {
  return [next = std::move(next)](net::Request& req, net::Response& resp) {
    // The boundaries never change: built once, not on every request.
    static const prometheus::Histogram::BucketBoundaries kBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                  0.5,   1,    2.5,   5,    10};
    auto& histogram = RequestDurationFamily().Add({{"path", req.route_template}}, kBuckets);
    auto start = std::chrono::steady_clock::now();
    next(req, resp);
    histogram.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
}

}  // namespace fendal::rest
