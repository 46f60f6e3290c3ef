#pragma once
// The loop shared by the metrics streams: one reply at once, then one per
// period, until the caller leaves (or the call's deadline passes), a cycle
// fails (OK, logged) or a send fails (its status). It holds no thread between
// cycles: a cycle's queries run on the executor, the last one to end sends the
// reply, and the next cycle waits on the executor for its time.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "service/grpc_status.h"
#include "service/server_logger.h"
#include "service/stream_call.h"
#include "util/context.h"
#include "util/error.h"
#include "util/executor.h"

namespace fendal::service::metrics {

// 1/frequency divided in single precision and cut to whole seconds; none
// unless that lies from 1 to 9223372036 seconds (a frequency above 1, zero,
// negative, not-a-number, or so small that the period overflows).
std::optional<std::chrono::seconds> StreamPeriod(float frequency);

// A fixed-rate timer from its creation: ticks fall due every period; a cycle
// that starts after a tick fell due starts at once, and ticks missed
// meanwhile are dropped, so a slow cycle is followed at once by the next one,
// never by a burst.
class Ticker {
 public:
  using Clock = Context::Clock;
  explicit Ticker(Clock::duration period);
  // When the next cycle starts (now, when a tick fell due), taking that tick.
  Clock::time_point Take();

 private:
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

// Ends a stream whose cycle failed, with OK and without that cycle's reply:
// a figure the store could not give ends the stream, it is no failure of the
// call. Logged unless the failure is the end of the call (its queries were
// aborted).
Error CycleFailed(const Context& ctx, const Error& err);
// Ends a stream whose send failed, with the send error's status.
Error SendFailed(const Error& err);

// Where one cycle's result goes: the reply, or the error that failed it.
template <class Reply>
using CycleDone = std::function<void(Result<Reply>)>;

// The loop of one stream, over its call.
template <class Reply>
class StreamLoop : public std::enable_shared_from_this<StreamLoop<Reply>> {
 public:
  // Starts one cycle; it calls `done` once, on whichever thread it ends.
  using Load = std::function<void(const Context& ctx, CycleDone<Reply> done)>;

  // Runs the loop with `load` giving one cycle's reply; it finishes `call`
  // with OK or the status of what ended it.
  static void Start(std::shared_ptr<StreamCall> call, std::chrono::seconds period, Executor& executor, Load load) {
    auto loop = std::shared_ptr<StreamLoop>(new StreamLoop(std::move(call), period, executor, std::move(load)));
    loop->call_->OnCancel([loop] { loop->OnCancel(); });
    loop->Cycle();
  }

 private:
  StreamLoop(std::shared_ptr<StreamCall> call, std::chrono::seconds period, Executor& executor, Load load)
      : call_(std::move(call)), ticker_(period), executor_(executor), load_(std::move(load)) {}

  void Cycle() {
    const Context& ctx = call_->ctx();
    if (ctx.Err()) return End({});
    load_(ctx, [self = this->shared_from_this()](Result<Reply> reply) { self->Cycled(std::move(reply)); });
  }

  void Cycled(Result<Reply> reply) {
    if (!reply.ok()) return End(CycleFailed(call_->ctx(), reply.error()));
    if (Error err = call_->Send(*reply)) return End(SendFailed(err));
    // A client that does not read holds the next cycle back, as a send that
    // waits for room would.
    call_->WhenRoom([self = this->shared_from_this()] { self->Wait(); });
  }

  // Until the next tick, or the call's deadline when that comes first.
  void Wait() {
    const Context& ctx = call_->ctx();
    Context::Clock::time_point at = ticker_.Take();
    if (auto deadline = ctx.Deadline(); deadline && *deadline < at) at = *deadline;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      // Looked at under the lock OnCancel takes: a call that ends after
      // this finds the timer, one that ended before is seen here.
      if (!ctx.Err()) {
        timer_ = executor_.SubmitAt(at, [self = this->shared_from_this()] {
          {
            std::lock_guard lock(self->mu_);
            self->timer_ = 0;
          }
          self->Cycle();
        });
        // A stopped executor takes nothing: the process is going away.
        if (timer_ == 0) ended_ = true;
        return;
      }
    }
    End({});
  }

  // The call ended for the client: a loop waiting for its tick ends now, one
  // in a cycle when the cycle does (its queries end with the call).
  void OnCancel() {
    uint64_t timer;
    {
      std::lock_guard lock(mu_);
      timer = timer_;
    }
    if (timer && executor_.Cancel(timer)) End({});
  }

  void End(const Error& status) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
    }
    call_->Finish(ToGrpcStatus(status));
  }

  const std::shared_ptr<StreamCall> call_;
  Ticker ticker_;
  Executor& executor_;
  const Load load_;
  std::mutex mu_;
  uint64_t timer_ = 0;  // the next cycle's, while it waits for its time
  bool ended_ = false;
};

}  // namespace fendal::service::metrics
