#pragma once
// The shared budgets of the front: slots for gRPC calls by kind, and the
// bytes held for requests being received and answers not yet read.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace fendal::net {

// Calls are admitted by what they wait on, each kind with a budget of its
// own, so that a store that stalls holds up only the calls that need it:
// unary Store calls by their store (MongoDB, Redis, the metrics store; the
// table is service/store_waits.h), Noop, which answers without a store (it
// answers while store calls wait for theirs), the file transfers the front
// serves itself (each holds a thread while it moves bytes), the streams that
// go to gRPC's server (each holds a server thread while open), and
// reflection.
enum class CallClass { Mongo, Redis, MetricsStore, Noop, Transfer, Streaming, Reflection };
inline constexpr size_t kCallClasses = 7;
// "mongodb", "redis", ...: the kind as the metrics name it.
const char* CallClassName(CallClass c);

// Slots for gRPC calls in progress, by kind. A call that finds no free slot
// waits in its kind's line, which holds a bounded number of calls, until a
// time of its own; a slot given back goes to the first in line whose time is
// not up and that still wants it. A call whose time is up leaves the line
// itself (Leave), or is passed over.
class CallSlots : public std::enable_shared_from_this<CallSlots> {
 public:
  using Clock = std::chrono::steady_clock;
  // Called when the slot is granted; gives false when the waiter no longer
  // wants it (its stream has closed), and the slot goes to the next in line.
  using Waiter = std::function<bool()>;
  // A place in line.
  using Ticket = uint64_t;
  // Why a call leaves the line without a slot.
  enum class Leaving { kGone, kTimedOut };

  // The slots of each kind (indexed by CallClass), and how many calls may
  // wait in each kind's line.
  CallSlots(const std::array<size_t, kCallClasses>& slots, size_t line);

  bool TryTake(CallClass c);
  // Takes the call into line until `until`; its ticket, or nothing when the
  // line is full. When a slot came free meanwhile, `waiter` is called at once.
  std::optional<Ticket> Wait(CallClass c, Waiter waiter, Clock::time_point until);
  // Takes the call out of line; false when it was granted a slot already.
  bool Leave(CallClass c, Ticket ticket, Leaving why);
  // Gives a slot back, or hands it on. Waiters are called without the lock.
  void Give(CallClass c);

  // A slot taken, as an object: given back when the last copy goes, so that
  // the stream of a call and the handler serving it each keep it until they
  // are done. The slots must be held by a shared_ptr.
  std::shared_ptr<void> Hold(CallClass c);

  // Of one kind, at one look: slots taken, calls in line, and since the
  // start the calls refused for a full line and those whose time ran out in
  // line.
  struct Counts {
    size_t in_use = 0;
    size_t waiting = 0;
    uint64_t refused = 0;
    uint64_t timed_out = 0;
  };
  Counts CountsOf(CallClass c) const;

 private:
  struct Line {
    size_t limit = 0;
    size_t used = 0;
    uint64_t refused = 0;
    uint64_t timed_out = 0;
    struct InLine {
      Waiter waiter;
      Clock::time_point until;
    };
    std::map<Ticket, InLine> waiters;  // in the order they came
  };
  const size_t line_limit_;
  mutable std::mutex mu_;
  Ticket next_ticket_ = 1;
  std::array<Line, kCallClasses> lines_;
};

// Bytes that may be held at once, shared by everyone; TryTake either takes
// all it asks for or nothing, and leaves at least `keep` free.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  bool TryTake(size_t n, size_t keep = 0);
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace fendal::net
