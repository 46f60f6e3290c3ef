#pragma once
// The shared budgets of the front: slots for gRPC calls by kind, and request
// bytes held while messages and bodies are received.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace fendal::net {

// Noop answers without a store, so it has a budget of its own: it answers
// while store calls wait for theirs. A transfer is a file's download or
// upload that the front serves itself, holding a thread while it moves bytes.
enum class CallClass { Unary, Streaming, Reflection, Noop, Transfer };
inline constexpr size_t kCallClasses = 5;
// "unary", "streaming", ...: the kind as the metrics name it.
const char* CallClassName(CallClass c);

// Slots for gRPC calls in progress. A call that finds no free slot waits in
// line for a while; a slot given back goes to the first in line that still
// wants it.
class CallSlots : public std::enable_shared_from_this<CallSlots> {
 public:
  using Clock = std::chrono::steady_clock;
  // Called when the slot is granted; gives false when the waiter no longer
  // wants it (its stream has closed), and the slot goes to the next in line.
  using Waiter = std::function<bool()>;

  CallSlots(size_t unary, size_t streaming, size_t reflection, size_t noop, size_t transfer);

  bool TryTake(CallClass c);
  // Waits in line until `until`; `expired` is called, without the lock, when
  // that passed first (found by Expire).
  void Wait(CallClass c, Waiter waiter, std::function<void()> expired, Clock::time_point until);
  // Gives a slot back, or hands it on. Waiters are called without the lock.
  void Give(CallClass c);
  // Takes out of line the waiters whose time is up (all wait equally long).
  void Expire(Clock::time_point now);

  // A slot taken, as an object: given back when the last copy goes, so that
  // the stream of a call and the handler serving it each keep it until they
  // are done. The slots must be held by a shared_ptr.
  std::shared_ptr<void> Hold(CallClass c);

  size_t InUse(CallClass c) const;
  size_t Waiting(CallClass c) const;
  // Of one kind, at one look: slots taken, calls in line, and the calls
  // whose time in line ran out (since the start).
  struct Counts {
    size_t in_use = 0;
    size_t waiting = 0;
    uint64_t expired = 0;
  };
  Counts CountsOf(CallClass c) const;

 private:
  struct InLine {
    Waiter waiter;
    std::function<void()> expired;
    Clock::time_point until;
  };
  struct Line {
    size_t limit = 0;
    size_t used = 0;
    uint64_t expired = 0;
    std::deque<InLine> waiters;
  };
  mutable std::mutex mu_;
  std::array<Line, kCallClasses> lines_;
};

// Bytes that may be held at once, shared by everyone; TryTake either takes
// all it asks for or nothing.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  bool TryTake(size_t n);
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace fendal::net
