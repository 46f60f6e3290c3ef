#pragma once
// What the service object is built from: every store (dao/stores.h), the two
// locators, the Redis client and the executors of the related-record loads
// and of the metrics streams' cycles.
// The running service has all of them, except the Redis client and the
// metrics store, which are absent by design when not configured (the
// handlers that use them answer UNAVAILABLE then). None of it is owned.
#include "dao/stores.h"
#include "util/executor.h"

namespace fendal::locator {
class ChassisLocator;
class DeviceLocator;
}  // namespace fendal::locator

namespace fendal::redis {
class RedisClient;
}  // namespace fendal::redis

namespace fendal::service {

struct StoreDeps : dao::Stores {
  locator::ChassisLocator* chassis_locator = nullptr;
  locator::DeviceLocator* device_locator = nullptr;
  redis::RedisClient* redis_client = nullptr;
  // Where the related records of a chassis or device are loaded, apart from
  // the threads that serve calls.
  Executor* related_records_executor = nullptr;
  // Where the queries of the metrics streams' cycles run (with a metrics
  // store).
  Executor* metrics_executor = nullptr;
};

}  // namespace fendal::service
