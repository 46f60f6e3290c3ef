#include "util/executor.h"

#include <algorithm>

#include "util/before_blocking.h"

namespace fendal {

Executor::Executor(size_t max_threads, size_t queue_limit)
    : max_threads_(max_threads > 0 ? max_threads : 1), queue_limit_(queue_limit) {}

Executor::~Executor() { Stop(); }

void Executor::Stop() {
  std::vector<std::thread> threads;
  decltype(timed_) timed;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    timed.swap(timed_);
    timed_at_.clear();
  }
  cv_.notify_all();
  timer_cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

void Executor::StartWorkerIfNeeded() {
  // A new worker only when no idle one will take the task (a busy one keeps
  // the time once it is done).
  if (threads_.size() < max_threads_ && (idle_ < queue_.size() || threads_.empty()))
    threads_.emplace_back([this] { Work(); });
}

void Executor::WakeOne() {
  if (idle_ > (timekeeper_ ? 1u : 0u)) cv_.notify_one();
  else if (timekeeper_) timer_cv_.notify_one();
}

bool Executor::Submit(std::function<void()>&& task) {
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= queue_limit_) return false;
  queue_.push_back(std::move(task));
  StartWorkerIfNeeded();
  WakeOne();
  return true;
}

uint64_t Executor::SubmitAt(Clock::time_point at, std::function<void()>&& task) {
  std::lock_guard lock(mu_);
  if (stopping_) return 0;
  const uint64_t id = ++last_id_;
  const bool earliest = timed_.empty() || at < timed_.begin()->first.first;
  timed_.emplace(std::pair(at, id), std::move(task));
  timed_at_.emplace(id, at);
  StartWorkerIfNeeded();
  // The timekeeper waits for the earliest time, which has just moved.
  if (earliest) {
    if (timekeeper_) timer_cv_.notify_one();
    else cv_.notify_one();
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

void Executor::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    idle_++;
    for (;;) {
      if (!timed_.empty()) TakeDue(Clock::now());
      if (stopping_ || !queue_.empty()) break;
      if (!timed_.empty() && !timekeeper_) {
        timekeeper_ = true;
        // A far time is waited for a day at a time: no timeout the system takes.
        timer_cv_.wait_until(lock, std::min(timed_.begin()->first.first, Clock::now() + std::chrono::hours(24)));
        timekeeper_ = false;
      } else {
        cv_.wait(lock);
      }
    }
    idle_--;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    // Someone else keeps the time, or takes the rest of the queue.
    if (!timed_.empty() || !queue_.empty()) WakeOne();
    lock.unlock();
    task();
    lock.lock();
  }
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
