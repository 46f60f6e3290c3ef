#include "net/call_threads.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "log/logger.h"

namespace fendal::net {

namespace {

// Idle threads kept however long they wait; the others leave after kIdleTime.
constexpr size_t kKeptIdle = 8;
constexpr auto kIdleTime = std::chrono::seconds(10);

}  // namespace

CallThreads::CallThreads(size_t max_threads) : max_threads_(max_threads) {}

CallThreads::~CallThreads() { Stop(); }

bool CallThreads::Run(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return false;
  if (!idle_.empty() || workers_.size() < max_threads_) return Start(job, lock, true);
  queued_.push_back(std::move(job));
  return true;
}

bool CallThreads::TryRun(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  return !stopping_ && Start(job, lock, true);
}

bool CallThreads::TryRunIdle(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  return !stopping_ && Start(job, lock, false);
}

bool CallThreads::Start(std::function<void()>& job, std::unique_lock<std::mutex>& lock, bool make) {
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    lock.unlock();
    w->cv.notify_one();
    return true;
  }
  if (!make || workers_.size() >= max_threads_) return false;
  JoinLeft();
  Worker& w = workers_.emplace_back();
  w.self = std::prev(workers_.end());
  w.job = std::move(job);
  ++making_;
  lock.unlock();
  std::thread thread;
  bool made = true;
  try {
    thread = std::thread([this, p = &w] { Loop(p); });
  } catch (const std::exception&) {
    made = false;
  }
  lock.lock();
  if (made) w.thread = std::move(thread);
  else {
    job = std::move(w.job);
    workers_.erase(w.self);
  }
  if (--making_ == 0) made_.notify_all();
  return made;
}

void CallThreads::Loop(Worker* w) {
  // One name for both turns: renaming costs a system call each time.
  pthread_setname_np(pthread_self(), "front");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (w->job) {
      std::function<void()> job = std::move(w->job);
      w->job = nullptr;
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        log::Root().WithField("error", e.what()).Error("Front gRPC event failure");
      }
      job = nullptr;  // what it holds goes before the thread waits again
      lock.lock();
      if (!queued_.empty()) {
        w->job = std::move(queued_.front());
        queued_.pop_front();
        continue;
      }
      if (stopping_) return;
      idle_.push_back(w);
    }
    bool woken = w->cv.wait_for(lock, kIdleTime, [&] { return w->job || stopping_; });
    if (stopping_ && !w->job) return;
    // (Not before its maker has handed it its own handle, to be joined by.)
    if (!woken && idle_.size() > kKeptIdle && w->thread.joinable()) {
      // Not needed for a while: leave, to be joined by the next Run or Stop.
      idle_.erase(std::find(idle_.begin(), idle_.end(), w));
      left_.splice(left_.end(), workers_, w->self);
      return;
    }
  }
}

void CallThreads::JoinLeft() {
  // Only threads that have let go of the lock for good are in the list.
  for (Worker& w : left_)
    if (w.thread.joinable()) w.thread.join();
  left_.clear();
}

void CallThreads::Stop() {
  std::list<Worker> all;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->cv.notify_one();
    idle_.clear();
    // Threads still being made get their handles first.
    made_.wait(lock, [&] { return making_ == 0; });
  }
  for (;;) {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      JoinLeft();
      if (workers_.empty()) return;
      t = std::move(workers_.front().thread);
      all.splice(all.end(), workers_, workers_.begin());
    }
    if (t.joinable()) t.join();
  }
}

}  // namespace fendal::net
