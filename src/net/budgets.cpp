#include "net/budgets.h"

#include <vector>

namespace fendal::net {

const char* CallClassName(CallClass c) {
  switch (c) {
    case CallClass::Unary: return "unary";
    case CallClass::Streaming: return "streaming";
    case CallClass::Reflection: return "reflection";
    case CallClass::Noop: return "noop";
    case CallClass::Transfer: return "transfer";
  }
  return "unknown";
}

CallSlots::CallSlots(size_t unary, size_t streaming, size_t reflection, size_t noop, size_t transfer) {
  lines_[static_cast<size_t>(CallClass::Unary)].limit = unary;
  lines_[static_cast<size_t>(CallClass::Streaming)].limit = streaming;
  lines_[static_cast<size_t>(CallClass::Reflection)].limit = reflection;
  lines_[static_cast<size_t>(CallClass::Noop)].limit = noop;
  lines_[static_cast<size_t>(CallClass::Transfer)].limit = transfer;
}

bool CallSlots::TryTake(CallClass c) {
  std::lock_guard<std::mutex> lock(mu_);
  Line& line = lines_[static_cast<size_t>(c)];
  // Those in line come first.
  if (line.used >= line.limit || !line.waiters.empty()) return false;
  ++line.used;
  return true;
}

void CallSlots::Wait(CallClass c, Waiter waiter, std::function<void()> expired, Clock::time_point until) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Line& line = lines_[static_cast<size_t>(c)];
    if (line.used >= line.limit) {
      line.waiters.push_back({std::move(waiter), std::move(expired), until});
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
      next = std::move(line.waiters.front().waiter);
      line.waiters.pop_front();
    }
    if (next()) return;  // the slot is theirs now
  }
}

void CallSlots::Expire(Clock::time_point now) {
  std::vector<std::function<void()>> expired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Those whose time is up are first in line.
    for (Line& line : lines_)
      while (!line.waiters.empty() && line.waiters.front().until <= now) {
        expired.push_back(std::move(line.waiters.front().expired));
        line.waiters.pop_front();
        ++line.expired;
      }
  }
  for (auto& f : expired) f();
}

std::shared_ptr<void> CallSlots::Hold(CallClass c) {
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), c](void*) { self->Give(c); });
}

size_t CallSlots::InUse(CallClass c) const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_[static_cast<size_t>(c)].used;
}

size_t CallSlots::Waiting(CallClass c) const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_[static_cast<size_t>(c)].waiters.size();
}

CallSlots::Counts CallSlots::CountsOf(CallClass c) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Line& line = lines_[static_cast<size_t>(c)];
  return {line.used, line.waiters.size(), line.expired};
}

bool ByteBudget::TryTake(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + n > limit_ || used + n < used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

}  // namespace fendal::net
