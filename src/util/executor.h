#pragma once
// The one pool of worker threads: the HTTP handlers, the concurrent loads of
// one request (the related records of a find, the queries of a metrics
// cycle), and the front's threads that run its event loops and the handlers
// of its calls. Threads are started as work arrives, up to the bound; a task
// goes to the worker that went idle last (its stack and caches are warm),
// handed over directly, else to a new one. Past the bound, tasks wait in the
// queue, which may be bounded too. Idle workers above a number may leave
// after a while without work. A task may also be given a time to run at (a
// stream's next period): an idle worker keeps the time, so a task that waits
// for its time holds no thread of its own. Its owner stops it (or destroys
// it), which runs what is queued, drops what waits for its time, and joins
// the threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <string>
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

  struct Options {
    size_t queue_limit = kUnbounded;
    // What the threads are called (at most 15 bytes); empty: their maker's
    // name.
    std::string name;
    // Idle workers above this many leave after `idle_time` without work.
    size_t kept_idle = kUnbounded;
    Clock::duration idle_time = std::chrono::seconds(10);
    // Told what a task threw, on the task's thread; without it a task must
    // not throw.
    std::function<void(const std::exception&)> on_failure;
  };
  // Options that only name the threads.
  static Options Named(std::string name) {
    Options options;
    options.name = std::move(name);
    return options;
  }

  explicit Executor(size_t max_threads, size_t queue_limit = kUnbounded);
  Executor(size_t max_threads, Options options);
  ~Executor();  // Stop()
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `task` on an idle worker or a new one, or else queues it. False,
  // and `task` left as it was, once the queue is full or the executor has
  // stopped.
  bool Submit(std::function<void()>&& task);
  // Starts `task` at once, on an idle worker or a new one; false, and `task`
  // left as it was, when every worker is busy (or once stopped): it never
  // waits in the queue.
  bool TryRun(std::function<void()>&& task);
  // The same on an idle worker only, which is woken but not made.
  bool TryRunIdle(std::function<void()>&& task);
  // Queues `task` once `at` has come (at once when it has); the queue's bound
  // does not apply. Gives the id that cancels it, or 0 once stopped (`task`
  // left as it was).
  uint64_t SubmitAt(Clock::time_point at, std::function<void()>&& task);
  // Takes out a task that still waits for its time, and destroys it (outside
  // the lock); false when it is queued or ran already, or was never there.
  bool Cancel(uint64_t id);
  // Refuses new tasks, waits for those in progress, runs what is queued,
  // then joins the workers.
  void Stop();

  // Workers there are now, and of those the idle ones.
  size_t Threads() const;
  size_t IdleThreads() const;

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;
    std::thread thread;  // set by the thread that made it, under the lock
    std::list<Worker>::iterator self;
  };

  // With the lock held: gives `task` to an idle worker, or when `make` to a
  // new one within the bound; false when neither can start it at once, and
  // `task` is left as it was. An empty `task` makes a worker that starts
  // idle. A new thread is made without the lock, which would otherwise hold
  // up every worker that finishes, takes or hands out a task meanwhile
  // (making a thread is slow, above all under the sanitizers).
  bool Start(std::function<void()>& task, std::unique_lock<std::mutex>& lock, bool make);
  void Work(Worker* w);
  void Run(std::function<void()>& task) const;
  // Moves the tasks whose time has come into the queue.
  void TakeDue(Clock::time_point now);
  // Gives queued tasks to idle workers, and has one of those left keep the
  // time when nobody does.
  void HandOutQueued();
  void JoinLeft();

  const size_t max_threads_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable made_;  // `making_` fell to 0
  std::list<Worker> workers_;
  std::vector<Worker*> idle_;  // the last to go idle at the back
  std::list<Worker> left_;     // gone for idleness, to be joined
  std::list<Worker> stopped_;  // joined by Stop, kept until the executor goes
  std::deque<std::function<void()>> queue_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timed_;
  std::unordered_map<uint64_t, Clock::time_point> timed_at_;
  uint64_t last_id_ = 0;
  // The one idle worker that waits for the earliest time, rather than all of
  // them waking at it.
  Worker* timekeeper_ = nullptr;
  size_t making_ = 0;  // threads being made without the lock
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
