#pragma once
// The front's event loops, and the threads that take turns at running them
// and the handlers of the calls the front serves itself.
//
// A loop's thread that reads a store call serves its handler in the loop's
// stead: it lends the loop to the handler (ThreadLoan), which hands the loop
// on to another thread only when it is about to wait (BeforeBlocking) or
// holds it a while (the watch, LoanWatch). So a call answered from memory or
// after a quick round trip costs no second thread, and the loop's other
// connections wait at most that long. While other calls of the loop run, the
// loop stays where it is and hands the calls it read to threads of their own.
// A call comes in through one door, Hand; the rest is the scheduler's.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/call_channel.h"
#include "net/front_stats.h"
#include "net/loan_watch.h"
#include "util/executor.h"

namespace fendal::net {

class Connection;
class IoThread;
class LoopScheduler;

// A call whose handler runs on a thread of the front: on the thread that read
// it, with its loop lent to it, or on one of its own.
class ScheduledCall {
 public:
  virtual ~ScheduledCall() = default;
  // Without the connection's lock: runs the handler on this thread, and
  // answers.
  virtual void Run() = 0;
  // Without the lock: no thread could take the handler.
  virtual void Refused() = 0;

 protected:
  // The handler has returned: the call no longer keeps its loop from being
  // lent to the next one.
  void DoneRunning();

 private:
  friend class LoopScheduler;
  IoThread* counted_in_ = nullptr;  // the loop whose running calls count it
};

// One event loop: it runs the connections given to it, which make their gRPC
// calls on its channel. One thread at a time runs it.
class IoThread {
 public:
  boost::asio::io_context io{1};
  std::unique_ptr<CallChannel> channel;
  // The time limits of its connections (front.cpp).
  boost::asio::steady_timer sweep{io};
  std::mutex mu;  // guards connections
  std::list<std::weak_ptr<Connection>> connections;

 private:
  friend class LoopScheduler;
  friend class ScheduledCall;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  // The calls that the event being handled started, for the thread running
  // the loop to hand out once the event is done; touched by that thread only.
  std::vector<std::shared_ptr<ScheduledCall>> started_;
  // Of the calls the loop started, those whose handlers have not returned.
  std::atomic<size_t> running_{0};
  // The loop's loans to the handlers of the calls it read, counted: odd while
  // the thread that ran the loop serves such a call in its stead, even while
  // the loop runs. The thread that moves it from odd to even runs the loop
  // from then on.
  std::atomic<uint64_t> loan_{0};
  // The last loan for which another thread was asked to take the loop on.
  std::atomic<uint64_t> asked_{0};
  // The loan the watch saw at its last look; touched by the watch only.
  uint64_t watched_ = 0;
};

class LoopScheduler {
 public:
  // `loops` event loops, not yet running; `counters` must outlive it.
  LoopScheduler(size_t loops, FrontCounters& counters);
  LoopScheduler(const LoopScheduler&) = delete;
  LoopScheduler& operator=(const LoopScheduler&) = delete;

  size_t Count() const { return loops_.size(); }
  IoThread& Loop(size_t i) { return *loops_[i]; }

  // Runs `io` on a thread of the front from now on; false when none could be
  // had (the loops started so far stop with Stop).
  bool StartLoop(IoThread& io);

  // The door: with the connection's lock, hands `call` to its loop's thread,
  // which runs it once the event being handled is done, when the event came
  // from that loop; else to a thread of its own. False when no thread can
  // take it (the call is the caller's to refuse).
  bool Hand(IoThread& io, std::shared_ptr<ScheduledCall> call);
  // Runs `job` on a thread of its own, never a loop's; false when no thread
  // can take it.
  bool RunApart(std::function<void()> job);

  // The loops stop, and the handlers in progress and the loops' threads and
  // the watch are waited for; what the loops are given from now on waits for
  // Drain.
  void Stop();
  // After Stop: runs what is still queued in the loops, and refuses the calls
  // it starts.
  void Drain();

  size_t Threads() const { return call_threads_.Threads(); }
  size_t IdleThreads() const { return call_threads_.IdleThreads(); }

 private:
  using Started = std::vector<std::shared_ptr<ScheduledCall>>;

  // Runs the loop on this thread until it stops or goes to another thread.
  void RunIo(IoThread& io);
  // Serves the calls one event started: false when another thread took the
  // loop on meanwhile.
  bool Lend(IoThread& io, const Started& started);
  // Asks another thread to take the loop on from the loan `lent`.
  void HandOn(IoThread& io, uint64_t lent, bool by_watch);
  void RunStarted(const Started& started);
  void HandOut(const Started& started);
  void RunOn(const std::shared_ptr<ScheduledCall>& call);
  // The watch's look at every loop's loan.
  bool LookAtLoans();

  FrontCounters& counters_;
  // One for each loop and for each call the budget lets through (streams
  // that wait hold none).
  Executor call_threads_;
  // Last but one: connections still queued in a loop are destroyed while the
  // threads are there.
  std::vector<std::unique_ptr<IoThread>> loops_;
  // Hands on the loops that handlers hold too long; goes first.
  LoanWatch loan_watch_;
};

}  // namespace fendal::net
