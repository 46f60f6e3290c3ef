#pragma once
// What the front does, in numbers: the counters its parts move as they work
// (FrontCounters, relaxed atomics, never a lock on the call path) and the
// figures read from them at once (FrontStats, for tests, the benchmark and
// the metrics page).
#include <array>
#include <atomic>
#include <cstdint>

#include "net/budgets.h"

namespace fendal::net {

struct FrontStats {
  uint64_t open_connections = 0;
  uint64_t http1_connections = 0;  // since the start
  uint64_t http2_connections = 0;
  uint64_t grpc_calls = 0;
  uint64_t direct_calls = 0;  // of those, served by the front itself
  // Of those, served by the thread that read them, their loop lent to
  // them; of those, the loops handed on to another thread as the handler
  // was about to wait or held the loop a while, and of those, by the watch.
  uint64_t lent_loops = 0;
  uint64_t handed_on_loops = 0;
  uint64_t watched_loops = 0;
  uint64_t refused_connections = 0;
  uint64_t evicted_connections = 0;
  uint64_t timed_out_connections = 0;
  // Told to go away (ENHANCE_YOUR_CALM) for resetting streams as they
  // open them, or for a header block that never ends.
  uint64_t calmed_connections = 0;
  uint64_t active_requests = 0;  // HTTP requests being answered
  uint64_t live_calls = 0;       // gRPC streams not yet finished
  uint64_t buffered_bytes = 0;
  uint64_t max_connections = 0;
  // Refused on a budget: gRPC streams past those open in the process, and
  // messages, answers and bodies with no room left in the bytes held.
  uint64_t refused_streams = 0;
  uint64_t refused_buffers = 0;
  // gRPC calls waiting for their connection's client to read its answers.
  uint64_t held_back_calls = 0;
  // gRPC calls by kind (indexed by CallClass): holding a slot of their
  // budget, waiting for one, and since the start refused for a full line
  // and those whose time ran out in line.
  struct Calls {
    uint64_t in_progress = 0;
    uint64_t waiting = 0;
    uint64_t refused = 0;
    uint64_t timed_out = 0;
  };
  std::array<Calls, kCallClasses> calls;
  // The threads that run the event loops and the calls' handlers.
  uint64_t threads = 0;
  uint64_t idle_threads = 0;
};

// One of the figures that the front counts itself as it works.
class FrontCounter {
 public:
  void Add() { n_.fetch_add(1, std::memory_order_relaxed); }
  void Sub() { n_.fetch_sub(1, std::memory_order_relaxed); }
  uint64_t Get() const { return n_.load(); }

 private:
  std::atomic<uint64_t> n_{0};
};

// The figures above that the front counts itself; the others are read from
// the parts that keep them (the budgets, the threads, the requests).
struct FrontCounters {
  // What they hold now; the other figures left at zero.
  FrontStats Snapshot() const;

  FrontCounter open_connections, live_calls;
  FrontCounter http1_connections, http2_connections, grpc_calls, direct_calls;
  FrontCounter lent_loops, handed_on_loops, watched_loops;
  FrontCounter refused_connections, evicted_connections, timed_out_connections;
  FrontCounter calmed_connections, refused_streams, refused_buffers;
  FrontCounter held_back_calls;
};

inline FrontStats FrontCounters::Snapshot() const {
  FrontStats st;
  st.open_connections = open_connections.Get();
  st.http1_connections = http1_connections.Get();
  st.http2_connections = http2_connections.Get();
  st.grpc_calls = grpc_calls.Get();
  st.direct_calls = direct_calls.Get();
  st.lent_loops = lent_loops.Get();
  st.handed_on_loops = handed_on_loops.Get();
  st.watched_loops = watched_loops.Get();
  st.refused_connections = refused_connections.Get();
  st.evicted_connections = evicted_connections.Get();
  st.timed_out_connections = timed_out_connections.Get();
  st.calmed_connections = calmed_connections.Get();
  st.live_calls = live_calls.Get();
  st.refused_streams = refused_streams.Get();
  st.refused_buffers = refused_buffers.Get();
  st.held_back_calls = held_back_calls.Get();
  return st;
}

}  // namespace fendal::net
