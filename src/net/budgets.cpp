#include "net/budgets.h"

namespace fendal::net {

CallSlots::CallSlots(size_t unary, size_t streaming, size_t reflection) {
  lines_[static_cast<size_t>(CallClass::Unary)].limit = unary;
  lines_[static_cast<size_t>(CallClass::Streaming)].limit = streaming;
  lines_[static_cast<size_t>(CallClass::Reflection)].limit = reflection;
}

bool CallSlots::TryTake(CallClass c) {
  std::lock_guard<std::mutex> lock(mu_);
  Line& line = lines_[static_cast<size_t>(c)];
  // Those in line come first.
  if (line.used >= line.limit || !line.waiters.empty()) return false;
  ++line.used;
  return true;
}

void CallSlots::Wait(CallClass c, Waiter waiter) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Line& line = lines_[static_cast<size_t>(c)];
    if (line.used >= line.limit) {
      line.waiters.push_back(std::move(waiter));
      return;
    }
    ++line.used;  // a slot came free meanwhile
  }
  if (!waiter()) Give(c);
}

void CallSlots::Give(CallClass c) {
  while (true) {
    Waiter next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Line& line = lines_[static_cast<size_t>(c)];
      if (line.waiters.empty()) {
        --line.used;
        return;
      }
      next = std::move(line.waiters.front());
      line.waiters.pop_front();
    }
    if (next()) return;  // the slot is theirs now
  }
}

size_t CallSlots::InUse(CallClass c) const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_[static_cast<size_t>(c)].used;
}

size_t CallSlots::Waiting(CallClass c) const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_[static_cast<size_t>(c)].waiters.size();
}

bool ByteBudget::TryTake(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + n > limit_ || used + n < used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

}  // namespace fendal::net
