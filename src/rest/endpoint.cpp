/*
 * Answers the health check and the metrics under "/v1", letting health requests that overlap share
 * one check of the stores. GetHealth takes a check from Join, which has the executor call Run, and
 * then sleeps on answered_ until there is a result or its own context ends. mu_ guards in_flight_
 * and the check's result and count of waiters, while the store being asked is an atomic, as Run
 * sets it without the lock. Waiters and the submitted task hold the check by shared_ptr, so it
 * outlives whichever leaves first.
 */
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

constexpr const char* kRedisUnresponsive = "Health check failed; Redis is unresponsive";
constexpr const char* kMongoUnresponsive = "Health check failed; MongoDb service is unresponsive";

void Fail(net::Response& resp, const char* text) {
  Log().Error(text);
  resp.status = 500;
  resp.SetHeader("content-type", "text/plain; charset=utf-8");
  resp.body = text;
}

}  // namespace

RestEndpoint::RestEndpoint(RedisInfo* redis, MongoProbe* mongo) : redis_(redis), mongo_(mongo) {}

RestEndpoint::~RestEndpoint() {
  std::shared_ptr<Check> check;
  {
    std::lock_guard<std::mutex> lock(mu_);
    check = in_flight_;
  }
  // Cancelling before the stop lets a store call in progress end early instead of holding up the
  // shutdown until its limit.
  if (check) check->ctx.Cancel();
  checks_.Stop();
}

std::unique_ptr<RestEndpoint> RestEndpoint::New(RedisInfo* redis, net::Router* router, MongoProbe* mongo) {
  std::unique_ptr<RestEndpoint> endpoint(new RestEndpoint(redis, mongo));
  // These go on the outer router, and MetricsMiddleware on v1 alone, so profiling requests are not
  // timed by it.
  RegisterProfilingRoutes(*router);
  net::Router& v1 = router->PathPrefix("/v1");
  v1.Use(MetricsMiddleware);
  endpoint->RegisterV1Routes(v1);
  return endpoint;
}

void RestEndpoint::RegisterV1Routes(net::Router& v1) {
  // The handler keeps a bare `this`, so the endpoint must live as long as the router may call it.
  v1.Handle("/health", [this](net::Request& req, net::Response& resp) { GetHealth(req, resp); })
      .Methods({"GET"})
      .WaitsOnStores();
  v1.Handle("/metrics", MetricsHandler()).Methods({"GET"});
  v1.NotFound([](net::Request& req, net::Response& resp) {
    Log().WithField("path", net::LoggedPath(req.path)).Warning("Request for unsupported route");
    resp.status = 404;
    resp.body.clear();
  });
}

void RestEndpoint::GetHealth(net::Request& req, net::Response& resp) {
  Log().Trace("getHealth()");
  // A check ends when its client leaves, or at the latest when the front's
  // limit for a whole request passes, so no check holds a worker longer.
  const Context ctx = req.context.WithTimeout(net::FrontLimits().request_timeout);
  std::shared_ptr<Check> check = Join();
  const char* failure = nullptr;
  bool abandoned = false;
  {
    // The callback takes mu_ before it notifies; otherwise a cancel between the test of the
    // condition and the sleep would be missed, and the wait would run to the deadline. Being
    // declared before the lock, `wake` is destroyed after mu_ is released.
    OnCancel wake(ctx, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      answered_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    answered_.wait_until(lock, *ctx.Deadline(), [&] { return check->done || ctx.Done(); });
    // A finished check is looked at first, so a result that arrives together with the deadline
    // still counts.
    if (check->done) {
      failure = check->failure;
    } else {
      failure = check->asking_mongo.load() ? kMongoUnresponsive : kRedisUnresponsive;
      // The last to leave gives the check up; a later request starts anew.
      abandoned = --check->waiting == 0;
      if (abandoned && in_flight_ == check) in_flight_.reset();
    }
  }
  if (abandoned) check->ctx.Cancel();
  if (failure) {
    Fail(resp, failure);
    return;
  }
  resp.status = 200;
  resp.body.clear();
}

std::shared_ptr<RestEndpoint::Check> RestEndpoint::Join() {
  std::shared_ptr<Check> check;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!in_flight_) {
      // The context comes from Background, not from the request that starts the check, so that
      // client's leaving does not end it for the others.
      in_flight_ = std::make_shared<Check>(Context::Background().WithTimeout(net::FrontLimits().request_timeout));
      start = true;
    }
    check = in_flight_;
    // Counted under the same lock that picked the check, so the last waiter cannot give it up in
    // between.
    ++check->waiting;
  }
  // Done after mu_ is released: Run locks mu_ itself, and running it here with the lock held would
  // deadlock.
  if (start && !checks_.Submit([this, check] { Run(*check); })) Run(*check);  // stopping: here, then
  return check;
}

void RestEndpoint::Run(Check& check) {
  const char* failure = nullptr;
  // Without a Redis client there is nothing to ask; only MongoDB is checked.
  // Each store has its own limit, from when it is asked.
  if (redis_ && redis_->Info(check.ctx.WithTimeout(kHealthStoreLimit), "errorstats")) {
    failure = kRedisUnresponsive;
  } else {
    check.asking_mongo = true;
    if (mongo_->Reachable(check.ctx.WithTimeout(kHealthStoreLimit))) failure = kMongoUnresponsive;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    check.done = true;
    check.failure = failure;
    // This check may have been given up and a newer one put in its place, which must stay.
    // Clearing it along with setting `done` means a later request starts a new check rather than
    // getting an old result.
    if (in_flight_.get() == &check) in_flight_.reset();
  }
  answered_.notify_all();
}

net::Handler MetricsMiddleware(net::Handler next) {
  return [next = std::move(next)](net::Request& req, net::Response& resp) {
    // The boundaries never change: built once, not on every request.
    static const prometheus::Histogram::BucketBoundaries kBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                  0.5,   1,    2.5,   5,    10};
    // Labelled by the route's template, not the request's path, so the number of series follows
    // the routes. Add returns the existing series when the label was seen before.
    auto& histogram = RequestDurationFamily().Add({{"path", req.route_template}}, kBuckets);
    auto start = std::chrono::steady_clock::now();
    next(req, resp);
    histogram.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
}

}  // namespace fendal::rest
