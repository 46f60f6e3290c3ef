#include "util/executor.h"

namespace fendal {

Executor::Executor(size_t max_threads) : max_threads_(max_threads > 0 ? max_threads : 1) {}

Executor::~Executor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Executor::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // A new worker only when no idle one will take the task.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { Work(); });
  }
  cv_.notify_one();
}

void Executor::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    idle_++;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    idle_--;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void TaskGroup::Go(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    pending_++;
  }
  executor_.Submit([this, task = std::move(task)] {
    task();
    // Notify under the lock: once pending_ reads 0 the group may be destroyed.
    std::lock_guard lock(mu_);
    if (--pending_ == 0) done_.notify_all();
  });
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return pending_ == 0; });
}

}  // namespace fendal
