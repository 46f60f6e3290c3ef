#pragma once
// What every connection of the front shares: the router and the gRPC paths,
// the limits, the budgets, the HTTP handlers' pools, the idle connections,
// the counters and the event loops with their scheduler.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/budgets.h"
#include "net/front_stats.h"
#include "net/http_requests.h"
#include "net/idle_connections.h"
#include "net/limits.h"
#include "net/loop_scheduler.h"
#include "net/router.h"
#include "util/executor.h"

namespace fendal::service {
class DirectCalls;
}

namespace fendal::net {

struct FrontCore {
  FrontCore(const Router* router, std::vector<std::string> grpc_prefixes, FrontLimits limits, size_t loops);

  bool IsGrpcPath(std::string_view path) const;
  // Runs an HTTP handler on the pool of its kind (Router::WaitsOnStores);
  // false when its queue is full or it has stopped.
  bool RunHandler(bool waits_on_stores, std::function<void()> job);
  // The pools take no more handlers, and those in progress are waited for.
  void StopHandlers();
  // What the front does now (Front::GetStats).
  FrontStats Stats();

 private:
  // Before what is shared, so that the event loops still go first.
  const std::vector<std::string> grpc_prefixes_;
  // The HTTP handlers' threads, and those of the handlers that wait on the
  // stores.
  Executor pool_;
  Executor store_pool_;

 public:
  const Router* const router;
  const FrontLimits limits;
  // The calls the front serves itself; set before it starts.
  const service::DirectCalls* direct = nullptr;
  // Shared: a handler may keep a slot past the front's life.
  const std::shared_ptr<CallSlots> calls;
  ByteBudget buffered;
  std::atomic<bool> stopping{false};
  HttpRequests requests;
  IdleConnections idle;
  FrontCounters stats;
  // Last, so it goes first: connections still queued in an event loop are
  // destroyed while everything above is there.
  LoopScheduler loops;
};

}  // namespace fendal::net
