#include "net/loop_scheduler.h"

#include <exception>
#include <utility>

#include "log/logger.h"
#include "net/limits.h"
#include "util/before_blocking.h"
#include "util/thread_name.h"

namespace fendal::net {

namespace {

// Idle call threads kept however long they wait; the others leave after
// kIdleThreadTime.
constexpr size_t kKeptIdleCallThreads = 8;

// The front's threads take turns at running a loop and serving a call; each
// shows which it does now (top -H, a debugger). Renamed only when that
// changes, as a loop goes to another thread: renaming costs a system call.
enum class Turn { Call, Loop };

void TakeTurn(Turn turn) {
  thread_local Turn current = Turn::Call;  // the name the call threads start with
  if (current == turn) return;
  current = turn;
  NameThisThread(turn == Turn::Loop ? "front-loop" : "front-call");
}

Executor::Options CallThreadOptions() {
  Executor::Options options;
  options.name = "front-call";
  options.kept_idle = kKeptIdleCallThreads;
  options.idle_time = kIdleThreadTime;
  options.on_failure = [](const std::exception& e) {
    log::Root().WithField("error", e.what()).Error("Front gRPC event failure");
  };
  return options;
}

}  // namespace

void ScheduledCall::DoneRunning() {
  if (IoThread* io = std::exchange(counted_in_, nullptr)) io->running_.fetch_sub(1, std::memory_order_relaxed);
}

LoopScheduler::LoopScheduler(size_t loops, FrontCounters& counters)
    : counters_(counters),
      call_threads_(kMaxIoThreads + kMaxMongoCalls + kMaxRedisCalls + kMaxMetricsStoreCalls + kMaxNoopCalls +
                        kMaxTransferCalls,
                    CallThreadOptions()),
      loan_watch_(kLoanWatchPeriod, [this] { return LookAtLoans(); }) {
  for (size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<IoThread>());
}

bool LoopScheduler::StartLoop(IoThread& io) {
  io.work_.emplace(io.io.get_executor());
  if (call_threads_.TryRun([this, &io] { RunIo(io); })) return true;
  io.work_.reset();
  return false;
}

bool LoopScheduler::Hand(IoThread& io, std::shared_ptr<ScheduledCall> call) {
  if (io.io.get_executor().running_in_this_thread()) {
    call->counted_in_ = &io;
    io.running_.fetch_add(1, std::memory_order_relaxed);
    io.started_.push_back(std::move(call));
    return true;
  }
  return call_threads_.Submit([call = std::move(call)] { call->Run(); });
}

bool LoopScheduler::RunApart(std::function<void()> job) { return call_threads_.Submit(std::move(job)); }

void LoopScheduler::RunOn(const std::shared_ptr<ScheduledCall>& call) {
  if (!call_threads_.Submit([call] { call->Run(); })) call->Refused();
}

// Runs calls that one event started: the first on this thread, the others on
// threads of their own.
void LoopScheduler::RunStarted(const Started& started) {
  for (size_t i = 1; i < started.size(); ++i) RunOn(started[i]);
  started[0]->Run();
}

// Gives each call to an idle thread. Those that find none go to one new
// thread that hands them out, so that the loop waits for one thread to be
// made rather than for one per call; with every thread busy, they wait in
// line for one.
void LoopScheduler::HandOut(const Started& started) {
  size_t given = 0;
  while (given < started.size() && call_threads_.TryRunIdle([c = started[given]] { c->Run(); })) ++given;
  if (given == started.size()) return;
  auto rest = std::make_shared<Started>(started.begin() + static_cast<std::ptrdiff_t>(given), started.end());
  if (!call_threads_.TryRun([this, rest] { RunStarted(*rest); }))
    for (auto& c : *rest) RunOn(c);
}

// Once per loan: the first to move the loan on (the thread asked here, or the
// lender giving the loop back) runs the loop.
void LoopScheduler::HandOn(IoThread& io, uint64_t lent, bool by_watch) {
  if (io.asked_.exchange(lent, std::memory_order_acq_rel) == lent) return;
  try {
    (void)call_threads_.Submit([this, &io, lent, by_watch] {
      uint64_t expected = lent;
      if (!io.loan_.compare_exchange_strong(expected, lent + 1, std::memory_order_acq_rel)) return;
      counters_.handed_on_loops.Add();
      if (by_watch) counters_.watched_loops.Add();
      RunIo(io);
    });  // false once the front stops, and the loop with it
  } catch (const std::exception& e) {
    // The loop stays with its handler, which gives it back when it returns.
    log::Root().WithField("error", e.what()).Error("Front event loop failure");
  }
}

namespace {

struct LoanOf {
  LoopScheduler* scheduler;
  IoThread* io;
  uint64_t lent;
};

}  // namespace

// Serves the calls one event started while no other call of the loop runs
// (one caller at a time): the first on this thread, with the loop lent to it,
// the others on threads of their own.
bool LoopScheduler::Lend(IoThread& io, const Started& started) {
  LoanOf loan{this, &io, io.loan_.fetch_add(1, std::memory_order_acq_rel) + 1};
  loan_watch_.Made();
  counters_.lent_loops.Add();
  try {
    ThreadLoan lent(
        [](void* p) {
          auto* l = static_cast<LoanOf*>(p);
          l->scheduler->HandOn(*l->io, l->lent, false);
          TakeTurn(Turn::Call);  // the handler waits; the loop goes on elsewhere
        },
        &loan);
    RunStarted(started);
  } catch (const std::exception& e) {
    log::Root().WithField("error", e.what()).Error("Front gRPC event failure");
  }
  uint64_t expected = loan.lent;
  return io.loan_.compare_exchange_strong(expected, loan.lent + 1, std::memory_order_acq_rel);
}

// The store calls an event starts may block, so the loop lends itself to them
// only while they do not (Lend); while other calls of the loop are running,
// the loop stays where it is and hands the calls out (HandOut).
void LoopScheduler::RunIo(IoThread& io) {
  TakeTurn(Turn::Loop);
  while (true) {
    try {
      if (io.io.run_one() == 0) {  // stopped
        TakeTurn(Turn::Call);
        return;
      }
    } catch (const std::exception& e) {
      // A handler's failure must not end the process; the loop goes on.
      log::Root().WithField("error", e.what()).Error("Front event loop failure");
    }
    if (io.started_.empty()) continue;
    Started started;
    started.swap(io.started_);
    if (io.running_.load(std::memory_order_relaxed) <= started.size()) {
      // Handed on: this thread is back to serving calls. (When the watch
      // handed the loop on, the handler kept the loop's name until now.)
      if (!Lend(io, started)) {
        TakeTurn(Turn::Call);
        return;
      }
      TakeTurn(Turn::Loop);  // the handler gave the loop back before another thread took it
      continue;
    }
    try {
      HandOut(started);
    } catch (const std::exception& e) {
      // Whatever failed, the loop keeps a thread.
      log::Root().WithField("error", e.what()).Error("Front event loop failure");
    }
  }
}

// A loan that a whole period did not end is handed on. True while loans are
// being made or are out.
bool LoopScheduler::LookAtLoans() {
  bool busy = false;
  for (auto& io : loops_) {
    const uint64_t loan = io->loan_.load(std::memory_order_acquire);
    if (loan & 1) {
      busy = true;
      if (loan == io->watched_) HandOn(*io, loan, true);
    } else if (loan != io->watched_) {
      busy = true;
    }
    io->watched_ = loan;
  }
  return busy;
}

void LoopScheduler::Stop() {
  for (auto& io : loops_) {
    io->work_.reset();
    io->io.stop();
  }
  call_threads_.Stop();
  loan_watch_.Stop();
}

void LoopScheduler::Drain() {
  for (auto& io : loops_) {
    io->io.restart();
    io->io.poll();
    for (auto& c : std::exchange(io->started_, {})) RunOn(c);
  }
}

}  // namespace fendal::net
