#include "util/executor.h"

#include "util/before_blocking.h"

namespace fendal {

Executor::Executor(size_t max_threads, size_t queue_limit)
    : max_threads_(max_threads > 0 ? max_threads : 1), queue_limit_(queue_limit) {}

Executor::~Executor() { Stop(); }

void Executor::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

bool Executor::Submit(std::function<void()>&& task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= queue_limit_) return false;
    queue_.push_back(std::move(task));
    // A new worker only when no idle one will take the task.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { Work(); });
  }
  cv_.notify_one();
  return true;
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
