/*
 * Runs queued jobs in order of arrival on a fixed set of threads. One mutex guards the queue and
 * the stop flag, and the condition variable wakes threads for either.
 */
#include "net/worker_pool.h"

#include <exception>

#include "log/logger.h"

namespace fendal::net {

WorkerPool::WorkerPool(size_t threads, size_t queue_limit) : queue_limit_(queue_limit) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || jobs_.size() >= queue_limit_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

// A second call finds nothing left to join, so the destructor may follow an explicit Stop. A job
// must not call this, as its thread would join itself.
void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void WorkerPool::Run() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Empty here means stopping: threads leave only once the queue is drained.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      // A handler's failure ends its request, never the process.
      log::Root().WithField("error", e.what()).Error("HTTP handler failed");
    }
  }
}

}  // namespace fendal::net
