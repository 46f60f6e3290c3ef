#include "util/executor.h"

#include <algorithm>

#include "util/before_blocking.h"
#include "util/thread_name.h"

namespace fendal {

namespace {

Executor::Options WithQueueLimit(size_t queue_limit) {
  Executor::Options options;
  options.queue_limit = queue_limit;
  return options;
}

}  // namespace

Executor::Executor(size_t max_threads, size_t queue_limit) : Executor(max_threads, WithQueueLimit(queue_limit)) {}

Executor::Executor(size_t max_threads, Options options)
    : max_threads_(max_threads > 0 ? max_threads : 1), options_(std::move(options)) {}

Executor::~Executor() { Stop(); }

bool Executor::Submit(std::function<void()>&& task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (Start(task, lock, true)) return true;
  // Not queued when there is no worker at all (the system made none): nothing would take it.
  if (stopping_ || workers_.empty() || queue_.size() >= options_.queue_limit) return false;
  queue_.push_back(std::move(task));
  return true;
}

bool Executor::TryRun(std::function<void()>&& task) {
  std::unique_lock lock(mu_);
  return !stopping_ && Start(task, lock, true);
}

bool Executor::TryRunIdle(std::function<void()>&& task) {
  std::unique_lock lock(mu_);
  return !stopping_ && Start(task, lock, false);
}

bool Executor::Start(std::function<void()>& task, std::unique_lock<std::mutex>& lock, bool make) {
  if (!idle_.empty()) {
    // The timekeeper last: it goes on keeping the time.
    auto it = std::prev(idle_.end());
    if (*it == timekeeper_ && idle_.size() > 1) --it;
    Worker* w = *it;
    idle_.erase(it);
    w->task = std::move(task);
    if (w == timekeeper_) timekeeper_ = nullptr;  // none other is idle: it keeps the time again once done
    lock.unlock();
    w->cv.notify_one();
    return true;
  }
  if (!make || workers_.size() >= max_threads_) return false;
  JoinLeft();
  Worker& w = workers_.emplace_back();
  w.self = std::prev(workers_.end());
  w.task = std::move(task);
  ++making_;
  lock.unlock();
  std::thread thread;
  bool made = true;
  try {
    thread = std::thread([this, p = &w] { Work(p); });
  } catch (const std::exception&) {
    made = false;
  }
  lock.lock();
  if (made) {
    w.thread = std::move(thread);
  } else {
    task = std::move(w.task);
    workers_.erase(w.self);
  }
  if (--making_ == 0) made_.notify_all();
  return made;
}

uint64_t Executor::SubmitAt(Clock::time_point at, std::function<void()>&& task) {
  std::unique_lock lock(mu_);
  if (stopping_) return 0;
  const uint64_t id = ++last_id_;
  const bool earliest = timed_.empty() || at < timed_.begin()->first.first;
  timed_.emplace(std::pair(at, id), std::move(task));
  timed_at_.emplace(id, at);
  // The timekeeper waits for the earliest time, which has just moved; else
  // an idle worker takes the time on, or a busy one once it is done, or a
  // worker is made for it when there is none.
  if (timekeeper_) {
    if (earliest) timekeeper_->cv.notify_one();
  } else if (!idle_.empty()) {
    idle_.back()->cv.notify_one();
  } else if (workers_.empty()) {
    std::function<void()> none;
    (void)Start(none, lock, true);  // when it cannot be made, the next task's worker keeps the time
  }
  return id;
}

bool Executor::Cancel(uint64_t id) {
  std::function<void()> task;
  {
    std::lock_guard lock(mu_);
    auto at = timed_at_.find(id);
    if (at == timed_at_.end()) return false;
    auto it = timed_.find(std::pair(at->second, id));
    task = std::move(it->second);
    timed_.erase(it);
    timed_at_.erase(at);
  }
  return true;  // `task` goes here, outside the lock
}

void Executor::TakeDue(Clock::time_point now) {
  while (!timed_.empty() && timed_.begin()->first.first <= now) {
    auto it = timed_.begin();
    queue_.push_back(std::move(it->second));
    timed_at_.erase(it->first.second);
    timed_.erase(it);
  }
}

void Executor::HandOutQueued() {
  while (!queue_.empty() && !idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    if (w == timekeeper_) timekeeper_ = nullptr;
    w->task = std::move(queue_.front());
    queue_.pop_front();
    w->cv.notify_one();
  }
  if (!timekeeper_ && !timed_.empty() && !idle_.empty()) idle_.back()->cv.notify_one();
}

void Executor::Run(std::function<void()>& task) const {
  if (!options_.on_failure) {
    task();
    return;
  }
  try {
    task();
  } catch (const std::exception& e) {
    options_.on_failure(e);
  }
}

void Executor::Work(Worker* w) {
  // Named once: renaming costs a system call.
  if (!options_.name.empty()) NameThisThread(options_.name.c_str());
  std::unique_lock lock(mu_);
  if (!w->task) idle_.push_back(w);  // made to keep the time
  for (;;) {
    if (w->task) {
      std::function<void()> task = std::move(w->task);
      w->task = nullptr;
      lock.unlock();
      Run(task);
      task = nullptr;  // what it holds goes before the worker waits again
      lock.lock();
      if (!timed_.empty()) TakeDue(Clock::now());
      if (!queue_.empty()) {
        w->task = std::move(queue_.front());
        queue_.pop_front();
        HandOutQueued();
        continue;
      }
      if (stopping_) return;
      idle_.push_back(w);
    }
    if (stopping_) return;
    if (!timekeeper_ && !timed_.empty()) {
      timekeeper_ = w;
      // A far time is waited for a day at a time: no timeout the system takes.
      // The time is copied: the wait reads it again after the task may have
      // been cancelled and its entry erased.
      const Clock::time_point wake = std::min(timed_.begin()->first.first, Clock::now() + std::chrono::hours(24));
      w->cv.wait_until(lock, wake);
      if (timekeeper_ == w) timekeeper_ = nullptr;
      if (w->task || stopping_) continue;
      TakeDue(Clock::now());
      if (!queue_.empty()) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), w));
        w->task = std::move(queue_.front());
        queue_.pop_front();
        HandOutQueued();
      }
      continue;
    }
    if (options_.kept_idle == kUnbounded) {
      w->cv.wait(lock);
      continue;
    }
    if (w->cv.wait_for(lock, options_.idle_time) == std::cv_status::no_timeout || w->task || stopping_) continue;
    // Not before its maker has handed it its own handle, to be joined by.
    if (idle_.size() > options_.kept_idle && w->thread.joinable()) {
      // Not needed for a while: leave, to be joined by the next one to
      // leave, the next start or Stop. Those that left before are joined
      // here, so that a burst's threads do not keep their stacks until the
      // next burst.
      idle_.erase(std::find(idle_.begin(), idle_.end(), w));
      std::list<Worker> before;
      before.swap(left_);
      left_.splice(left_.end(), workers_, w->self);
      lock.unlock();
      for (Worker& gone : before)
        if (gone.thread.joinable()) gone.thread.join();
      return;
    }
  }
}

void Executor::JoinLeft() {
  // Only threads that have let go of the lock for good are in the list.
  for (Worker& w : left_)
    if (w.thread.joinable()) w.thread.join();
  left_.clear();
}

void Executor::Stop() {
  decltype(timed_) timed;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    timed.swap(timed_);
    timed_at_.clear();
    for (Worker* w : idle_) w->cv.notify_one();
    idle_.clear();
    timekeeper_ = nullptr;
    // Threads still being made get their handles first.
    made_.wait(lock, [&] { return making_ == 0; });
  }
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      JoinLeft();
      if (workers_.empty()) return;
      t = std::move(workers_.front().thread);
      // Kept: whoever handed it its last task may still be about to wake it.
      stopped_.splice(stopped_.end(), workers_, workers_.begin());
    }
    if (t.joinable()) t.join();
  }
}

size_t Executor::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

size_t Executor::IdleThreads() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void TaskGroup::Go(std::function<Error()> task) {
  {
    std::lock_guard lock(mu_);
    pending_++;
  }
  std::function<void()> run = [this, task = std::move(task)] { Finish(task()); };
  if (!executor_.Submit(std::move(run))) run();
}

void TaskGroup::Finish(const Error& err) {
  // Under the lock: once pending_ reads 0 the group may be destroyed.
  std::lock_guard lock(mu_);
  if (err) err_ = err;
  if (--pending_ == 0) done_.notify_all();
}

void TaskGroup::Fail(const Error& err) {
  std::lock_guard lock(mu_);
  err_ = err;
}

Error TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  if (pending_ > 0) {
    lock.unlock();
    BeforeBlocking();
    lock.lock();
  }
  done_.wait(lock, [this] { return pending_ == 0; });
  return err_;
}

}  // namespace fendal
