#pragma once
// A bounded pool of worker threads for work that fans out inside one request
// (the concurrent queries of a metrics cycle, ...), and a group that joins
// the tasks one request started. Threads are started as work arrives, up to
// the bound, and then kept; past the bound, tasks wait in the queue.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fendal {

class Executor {
 public:
  explicit Executor(size_t max_threads);
  // Runs what is queued, then joins the workers.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`; it runs on a worker thread. A task must not throw.
  void Submit(std::function<void()> task);

 private:
  void Work();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The tasks of one request: Go() starts each on the executor, Wait() returns
// once every started task has ended. The group must outlive its tasks, so the
// destructor waits as well.
class TaskGroup {
 public:
  explicit TaskGroup(Executor& executor) : executor_(executor) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void()> task);
  void Wait();

 private:
  Executor& executor_;
  std::mutex mu_;
  std::condition_variable done_;
  size_t pending_ = 0;
};

}  // namespace fendal
