/*
 * Turns one reading of the client's connection pool statistics into six single-value metric
 * families on each Collect call, keeping no counts of its own, and hands the collector out through
 * a factory as a plain Collectable.
 */
#include "redis/pool_metrics.h"

#include "util/metric_family.h"

namespace fendal::redis {
namespace {

class PoolStatsCollector : public prometheus::Collectable {
 public:
  explicit PoolStatsCollector(const RedisClient* client) : client_(client) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    // Read once per call, so the six values come from the same PoolStats object rather than from
    // separate calls to the client.
    const PoolStats s = client_->Stats();
    std::vector<prometheus::MetricFamily> out;
    auto add = [&](const char* name, const char* help, prometheus::MetricType type, double value) {
      out.push_back(util::SingleValueFamily(name, help, type, value));
    };
    using T = prometheus::MetricType;
    add("redis_pool_hit_total", "Number of times a connection was found in the pool", T::Counter, s.hits);
    add("redis_pool_miss_total", "Number of times a connection was not found in the pool", T::Counter, s.misses);
    add("redis_pool_timeout_total", "Number of times a timeout occurred when looking for a connection in the pool",
        T::Counter, s.timeouts);
    // The two connection counts are gauges because they can fall as well as rise.
    add("redis_pool_conn_total_current", "Current number of connections in the pool", T::Gauge, s.total_conns);
    add("redis_pool_conn_idle_current", "Current number of idle connections in the pool", T::Gauge, s.idle_conns);
    add("redis_pool_conn_stale_total", "Number of times a connection was removed from the pool because it was stale",
        T::Counter, s.stale_conns);
    return out;
  }

 private:
  // Borrowed: the collector never deletes it, and Collect dereferences it without a null check.
  const RedisClient* client_;
};

}  // namespace

std::shared_ptr<prometheus::Collectable> NewPoolStatsCollector(const RedisClient* client) {
  return std::make_shared<PoolStatsCollector>(client);
}

}  // namespace fendal::redis
