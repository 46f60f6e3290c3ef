#pragma once
// The front's threads: they run the event loops of the connections and the
// handlers of the gRPC calls the front serves itself, taking turns (see
// RunIo in front.cpp). A handler may block on a store for as long as its
// call lasts, so there is a thread for every call in progress: an idle one
// takes the call (the one that went idle last, whose stack and caches are
// warm), else a new one is made. The call budget (CallSlots) bounds the
// calls, and so the threads; a call that finds them all busy nonetheless (its
// slot came free just before the thread that held it went idle) waits for the
// next one. Idle threads above a few leave after a while without work.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace fendal::net {

class CallThreads {
 public:
  explicit CallThreads(size_t max_threads);
  ~CallThreads();  // Stop()
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // False once stopped.
  bool Run(std::function<void()> job);
  // Starts the job at once, on an idle thread or a new one; false when every
  // thread is busy (or once stopped), and the job is not run.
  bool TryRun(std::function<void()> job);
  // The same on an idle thread only, which is woken but not made.
  bool TryRunIdle(std::function<void()> job);
  // Waits for the jobs in progress, then joins the threads.
  void Stop();

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> job;
    std::thread thread;  // set by the thread that made it, under the lock
    std::list<Worker>::iterator self;
  };
  // With the lock held: false when no thread can start the job at once
  // (the job is then left as it was); a new thread only when `make`. A new
  // thread is made without the lock,
  // which would otherwise hold up every thread that finishes, takes or hands
  // out a job meanwhile (making a thread is slow, above all under the
  // sanitizers).
  bool Start(std::function<void()>& job, std::unique_lock<std::mutex>& lock, bool make);
  void Loop(Worker* w);
  void JoinLeft();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable made_;  // `making_` fell to 0
  std::list<Worker> workers_;
  std::vector<Worker*> idle_;  // the last to go idle at the back
  std::list<Worker> left_;     // gone for idleness, to be joined
  std::deque<std::function<void()>> queued_;  // with every thread busy
  size_t making_ = 0;          // threads being made without the lock
  bool stopping_ = false;
};

}  // namespace fendal::net
