/*
 * Keeps count of what calls and requests may hold: slots per kind of call under one mutex, and
 * bytes in a single atomic. A call that TryTake turns down can queue with Wait, and Give passes a
 * freed slot straight to a waiter, so `used` falls only when nobody in line takes it. Waiters run
 * with the mutex released, so they may call back into the slots.
 */
#include "net/budgets.h"

namespace fendal::net {

const char* CallClassName(CallClass c) {
  switch (c) {
    case CallClass::Mongo: return "mongodb";
    case CallClass::Redis: return "redis";
    case CallClass::MetricsStore: return "metrics_store";
    case CallClass::Noop: return "noop";
    case CallClass::Transfer: return "transfer";
    case CallClass::Streaming: return "streaming";
    case CallClass::Reflection: return "reflection";
  }
  return "unknown";
}

CallSlots::CallSlots(const std::array<size_t, kCallClasses>& slots, size_t line) : line_limit_(line) {
  for (size_t i = 0; i < kCallClasses; ++i) lines_[i].limit = slots[i];
}

bool CallSlots::TryTake(CallClass c) {
  std::lock_guard<std::mutex> lock(mu_);
  Line& line = lines_[static_cast<size_t>(c)];
  // Those in line come first.
  if (line.used >= line.limit || !line.waiters.empty()) return false;
  ++line.used;
  return true;
}

std::optional<CallSlots::Ticket> CallSlots::Wait(CallClass c, Waiter waiter, Clock::time_point until) {
  Ticket ticket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Line& line = lines_[static_cast<size_t>(c)];
    ticket = next_ticket_++;
    // Nobody in line is overtaken here: a line has waiters only while all its slots are taken.
    if (line.used >= line.limit) {
      if (line.waiters.size() >= line_limit_) {
        ++line.refused;
        return std::nullopt;
      }
      // Tickets only grow, so the end is the right hint and begin() is the longest waiting.
      line.waiters.emplace_hint(line.waiters.end(), ticket, Line::InLine{std::move(waiter), until});
      return ticket;
    }
    ++line.used;  // a slot came free meanwhile
  }
  if (!waiter()) Give(c);
  return ticket;
}

bool CallSlots::Leave(CallClass c, Ticket ticket, Leaving why) {
  std::lock_guard<std::mutex> lock(mu_);
  Line& line = lines_[static_cast<size_t>(c)];
  // Give erases entries it grants or passes over, so a timeout is counted once.
  if (line.waiters.erase(ticket) == 0) return false;
  if (why == Leaving::kTimedOut) ++line.timed_out;
  return true;
}

void CallSlots::Give(CallClass c) {
  while (true) {
    Waiter next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Line& line = lines_[static_cast<size_t>(c)];
      // Those whose time is up would only give the slot back.
      if (!line.waiters.empty()) {
        const Clock::time_point now = Clock::now();
        while (!line.waiters.empty() && line.waiters.begin()->second.until <= now) {
          line.waiters.erase(line.waiters.begin());
          ++line.timed_out;
        }
      }
      if (line.waiters.empty()) {
        --line.used;
        return;
      }
      auto first = line.waiters.begin();
      next = std::move(first->second.waiter);
      line.waiters.erase(first);
    }
    if (next()) return;  // the slot is theirs now
  }
}

// The pointer is null but its deleter still runs, once. The slot must already be taken.
std::shared_ptr<void> CallSlots::Hold(CallClass c) {
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), c](void*) { self->Give(c); });
}

CallSlots::Counts CallSlots::CountsOf(CallClass c) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Line& line = lines_[static_cast<size_t>(c)];
  return {line.used, line.waiters.size(), line.refused, line.timed_out};
}

bool ByteBudget::TryTake(size_t n, size_t keep) {
  size_t used = used_.load(std::memory_order_relaxed);
  size_t after;
  do {
    after = used + n;
    // The first test catches wraparound. With limit 100, used 70 and n 20, 10 stay free: keep 10
    // passes, keep 15 is refused.
    if (after < used || after > limit_ || limit_ - after < keep) return false;
  } while (!used_.compare_exchange_weak(used, after, std::memory_order_relaxed));
  return true;
}

}  // namespace fendal::net
