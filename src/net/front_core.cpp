/*
 * Tells gRPC paths from the rest, queues HTTP handlers on one of two pools, and gathers the
 * front's figures from the counters and from the parts that keep their own. Handlers that wait on
 * the stores have a separate pool, so that slow stores cannot use up the threads of the others.
 */
#include "net/front_core.h"

#include <array>
#include <exception>
#include <utility>

#include "log/logger.h"

namespace fendal::net {

namespace {

// The HTTP handlers' threads, named apart from the loop that starts them
// (a thread starts with its maker's name); past a few, those a burst made
// leave as the call threads do.
Executor::Options HttpWorkerOptions(const char* name) {
  Executor::Options options;
  options.queue_limit = kHttpQueue;
  options.name = name;
  options.kept_idle = 2;
  options.idle_time = kIdleThreadTime;
  return options;
}

}  // namespace

// The slot limits go by position: each must stand at the index of its CallClass. loops takes
// stats, which is declared before it and so already built.
FrontCore::FrontCore(const Router* r, std::vector<std::string> prefixes, FrontLimits l, size_t loop_count)
    : grpc_prefixes_(std::move(prefixes)), pool_(kHttpWorkers, HttpWorkerOptions("front-http")),
      store_pool_(kHttpStoreWorkers, HttpWorkerOptions("front-http-wait")), router(r), limits(l),
      calls(std::make_shared<CallSlots>(std::array<size_t, kCallClasses>{kMaxMongoCalls, kMaxRedisCalls,
                                                                         kMaxMetricsStoreCalls, kMaxNoopCalls,
                                                                         kMaxTransferCalls, kMaxStreamingCalls,
                                                                         kMaxReflectionCalls},
                                        l.queued_calls)),
      buffered(l.buffered_bytes), loops(loop_count, stats) {}

// Compares leading text only, so "/fendal.store.v1.Store" also covers "/fendal.store.v1.Store/X";
// a path shorter than the prefix never matches it.
bool FrontCore::IsGrpcPath(std::string_view path) const {
  for (const auto& prefix : grpc_prefixes_)
    if (path.substr(0, prefix.size()) == prefix) return true;
  return false;
}

bool FrontCore::RunHandler(bool waits_on_stores, std::function<void()> job) {
  // The job runs later on a pool thread, so what it captures must still be alive then.
  return (waits_on_stores ? store_pool_ : pool_).Submit([job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      // A handler's failure ends its request, never the process.
      log::Root().WithField("error", e.what()).Error("HTTP handler failed");
    }
  });
}

void FrontCore::StopHandlers() {
  pool_.Stop();
  store_pool_.Stop();
}

// The figures are read one after another, so they may disagree slightly while calls go on.
FrontStats FrontCore::Stats() {
  FrontStats st = stats.Snapshot();
  st.buffered_bytes = buffered.Used();
  for (size_t i = 0; i < kCallClasses; ++i) {
    const CallSlots::Counts counts = calls->CountsOf(static_cast<CallClass>(i));
    st.calls[i] = {counts.in_use, counts.waiting, counts.refused, counts.timed_out};
  }
  st.threads = loops.Threads();
  st.idle_threads = loops.IdleThreads();
  st.active_requests = requests.Active();
  return st;
}

}  // namespace fendal::net
