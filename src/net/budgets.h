#pragma once
// The shared budgets of the front: slots for gRPC calls by kind, and request
// bytes held while messages and bodies are received.
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace fendal::net {

enum class CallClass { Unary, Streaming, Reflection };

// Slots for gRPC calls in progress. A call that finds no free slot waits in
// line; a slot given back goes to the first in line that still wants it.
class CallSlots {
 public:
  // Called when the slot is granted; gives false when the waiter no longer
  // wants it (its stream has closed), and the slot goes to the next in line.
  using Waiter = std::function<bool()>;

  CallSlots(size_t unary, size_t streaming, size_t reflection);

  bool TryTake(CallClass c);
  void Wait(CallClass c, Waiter waiter);
  // Gives a slot back, or hands it on. Waiters are called without the lock.
  void Give(CallClass c);

  size_t InUse(CallClass c) const;
  size_t Waiting(CallClass c) const;

 private:
  struct Line {
    size_t limit = 0;
    size_t used = 0;
    std::deque<Waiter> waiters;
  };
  mutable std::mutex mu_;
  std::array<Line, 3> lines_;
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
