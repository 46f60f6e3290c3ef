#include "util/context.h"

#include <condition_variable>

#include "util/before_blocking.h"

namespace fendal {

void Context::State::Lock() {
  while (locked.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}

void Context::State::RunHooks() {
  Lock();
  while (Link* l = hooks.load()) {
    hooks.store(l->next);
    if (l->next) l->next->prev = nullptr;
    l->prev = l->next = nullptr;
    l->linked = false;
    Hook* hook = l->hook;
    if (!hook->Claim()) continue;  // it ran through another of its contexts
    // Run outside the lock, so that a hook may wake a waiter that is
    // detaching hooks of its own; the hook's Detach waits for it.
    bool gone = false;
    hook->gone_ = &gone;
    hook->runner_ = std::this_thread::get_id();
    hook->running_.store(true, std::memory_order_release);
    Unlock();
    hook->Run();
    if (!gone) {
      hook->gone_ = nullptr;
      hook->running_.store(false, std::memory_order_release);  // the last touch: the hook may go now
    }
    Lock();
  }
  Unlock();
}

void Context::Hook::Attach(const Context& ctx) {
  state_ = ctx.state_;
  if (!state_) return;  // a context that is never cancelled
  size_t depth = 0;
  for (State* s = state_.get(); s; s = s->parent.get()) ++depth;
  if (depth <= kInlineLinks) {
    links_ = inline_links_;
  } else {
    more_links_ = std::make_unique<Link[]>(depth);
    links_ = more_links_.get();
  }
  bool canceled = false;
  for (State* s = state_.get(); s && !canceled; s = s->parent.get()) {
    s->Lock();
    // Read under the lock and seq_cst, as Cancel writes it and then looks
    // for hooks: a Cancel that this misses finds the link.
    canceled = s->canceled.load();
    if (!canceled) {
      Link& l = links_[links_size_++];
      l.state = s;
      l.hook = this;
      l.prev = nullptr;
      l.next = s->hooks.load();
      if (l.next) l.next->prev = &l;
      s->hooks.store(&l);
      l.linked = true;
    }
    s->Unlock();
  }
  if (!canceled) return;
  Detach();
  if (Claim()) Run();
}

void Context::Hook::Detach() {
  for (size_t i = 0; i < links_size_; ++i) {
    Link& l = links_[i];
    State* s = l.state;
    s->Lock();
    if (l.linked) {
      if (l.prev) l.prev->next = l.next;
      else s->hooks.store(l.next);
      if (l.next) l.next->prev = l.prev;
      l.linked = false;
    }
    s->Unlock();
  }
  links_size_ = 0;
  // Linked nowhere now, it may still be running on another thread, through a
  // state whose lock this took after the run began: a hook is short. On the
  // runner's own thread the run is destroying its hook: the runner touches
  // it no more.
  if (running_.load(std::memory_order_acquire) && runner_ == std::this_thread::get_id()) {
    if (gone_) *gone_ = true;
    running_.store(false, std::memory_order_relaxed);
    return;
  }
  while (running_.load(std::memory_order_acquire)) std::this_thread::yield();
}

Error Context::WaitUntil(Clock::time_point until) const {
  if (deadline_ && *deadline_ < until) until = *deadline_;
  if (Error err = Err()) return err;
  if (Clock::now() >= until) return Err();
  BeforeBlocking();
  // Long sleeps go in slices of a day: a far time point is no timeout the
  // system takes.
  constexpr auto kSlice = std::chrono::hours(24);
  if (!state_) {
    for (auto now = Clock::now(); now < until; now = Clock::now())
      std::this_thread::sleep_for(until - now < kSlice ? until - now : Clock::duration(kSlice));
    return Err();
  }
  struct Sleeper {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  } sleeper;
  OnCancel hook(*this, [&sleeper] {
    std::lock_guard lock(sleeper.mu);
    sleeper.woken = true;
    sleeper.cv.notify_one();
  });
  std::unique_lock lock(sleeper.mu);
  for (auto now = Clock::now(); !sleeper.woken && now < until; now = Clock::now())
    sleeper.cv.wait_until(lock, until - now < kSlice ? until : now + kSlice);
  lock.unlock();  // the hook may still be taking it
  return Err();
}

Error Context::SleepFor(Clock::duration d) const {
  const auto now = Clock::now();
  if (d <= Clock::duration::zero()) return Err();
  return WaitUntil(d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d);
}

}  // namespace fendal
