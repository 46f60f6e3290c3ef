#pragma once
// The client's pool statistics as metrics, read at each scrape:
// redis_pool_hit_total, redis_pool_miss_total, redis_pool_timeout_total,
// redis_pool_conn_total_current, redis_pool_conn_idle_current and
// redis_pool_conn_stale_total.
#include <prometheus/collectable.h>

#include <memory>

#include "redis/client.h"

namespace fendal::redis {

// The client must outlive the collector's registration.
std::shared_ptr<prometheus::Collectable> NewPoolStatsCollector(const RedisClient* client);

}  // namespace fendal::redis
