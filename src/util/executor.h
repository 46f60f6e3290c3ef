#pragma once
// The one pool of worker threads: the HTTP handlers, the concurrent loads of
// one request (the related records of a find, the queries of a metrics
// cycle). Threads are started as work arrives, up to the bound, and then
// kept; past the bound, tasks wait in the queue, which may be bounded too.
// A task may also be given a time to run at (a stream's next period): an idle
// worker keeps the time, so a task that waits for its time holds no thread of
// its own. Its owner stops it (or destroys it), which runs what is queued,
// drops what waits for its time, and joins the threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.h"

namespace fendal {

class Executor {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  explicit Executor(size_t max_threads, size_t queue_limit = kUnbounded);
  ~Executor();  // Stop()
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`; it runs on a worker thread. False, and `task` left as it
  // was, once the queue is full or the executor has stopped. A task must not
  // throw.
  bool Submit(std::function<void()>&& task);
  // Queues `task` once `at` has come (at once when it has); the queue's bound
  // does not apply. Gives the id that cancels it, or 0 once stopped (`task`
  // left as it was).
  uint64_t SubmitAt(Clock::time_point at, std::function<void()>&& task);
  // Takes out a task that still waits for its time, and destroys it (outside
  // the lock); false when it is queued or ran already, or was never there.
  bool Cancel(uint64_t id);
  // Refuses new tasks, runs what is queued, then joins the workers.
  void Stop();

 private:
  void Work();
  // Moves the tasks whose time has come into the queue.
  void TakeDue(Clock::time_point now);
  // Wakes an idle worker, the timekeeper when no other one waits.
  void WakeOne();
  void StartWorkerIfNeeded();

  const size_t max_threads_;
  const size_t queue_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  // The one idle worker that waits for the earliest time, rather than all of
  // them waking at it.
  std::condition_variable timer_cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timed_;
  std::unordered_map<uint64_t, Clock::time_point> timed_at_;
  uint64_t last_id_ = 0;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;  // the timekeeper included
  bool timekeeper_ = false;
  bool stopping_ = false;
};

// The tasks of one request: Go() starts each on the executor, Wait() returns
// once every started task has ended, with the failure recorded last (a task
// that fails records its error, replacing an earlier one; no task is stopped
// by another's failure). The group must outlive its tasks, so the destructor
// waits as well.
class TaskGroup {
 public:
  explicit TaskGroup(Executor& executor) : executor_(executor) {}
  ~TaskGroup() { (void)Wait(); }  // the failure is the caller's to take with Wait()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // A task the executor refuses runs here, at once.
  void Go(std::function<Error()> task);
  // Records a failure of the request's own (outside the tasks).
  void Fail(const Error& err);
  Error Wait();

 private:
  void Finish(const Error& err);

  Executor& executor_;
  std::mutex mu_;
  std::condition_variable done_;
  size_t pending_ = 0;
  Error err_;
};

}  // namespace fendal
