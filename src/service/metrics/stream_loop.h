#pragma once
// The loop shared by the metrics streams: one reply at once, then one per
// period, until the caller leaves (or the call's deadline passes), a cycle
// fails or a send fails.
#include <chrono>
#include <optional>

#include "dao/errors.h"
#include "service/server_logger.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::service::metrics {

// Where a stream sends its replies. Send fails once the call is over for the
// caller.
template <class Reply>
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual Error Send(const Reply& reply) = 0;
};

// 1/frequency divided in single precision and cut to whole seconds; none
// unless that lies from 1 to 9223372036 seconds (a frequency above 1, zero,
// negative, not-a-number, or so small that the period overflows).
std::optional<std::chrono::seconds> StreamPeriod(float frequency);

// A fixed-rate timer from its creation: ticks fall due every period; a wait
// that starts after a tick fell due returns at once, and ticks missed
// meanwhile are dropped, so a slow cycle is followed at once by the next one,
// never by a burst.
class Ticker {
 public:
  using Clock = Context::Clock;
  explicit Ticker(Clock::duration period);
  // Waits for the next tick; false when the context ended first.
  bool Wait(const Context& ctx);

 private:
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

// Ends a stream whose cycle failed: quietly when the failure is the end of
// the call (its queries were aborted), else logged and answered with the
// error's status.
Error CycleFailed(const Context& ctx, const Error& err);
// Ends a stream whose send failed, with the send error's status.
Error SendFailed(const Error& err);

// Runs the loop with `load` giving one cycle's reply. The status to end the
// call with; empty for OK.
template <class Reply, class Load>
Error RunStream(const Context& ctx, std::chrono::seconds period, ReplyWriter<Reply>& out, Load load) {
  Ticker ticker(period);
  for (;;) {
    if (ctx.Err()) return {};
    Result<Reply> reply = load(ctx);
    if (!reply.ok()) return CycleFailed(ctx, reply.error());
    if (Error err = out.Send(*reply)) return SendFailed(err);
    if (!ticker.Wait(ctx)) return {};
  }
}

}  // namespace fendal::service::metrics
