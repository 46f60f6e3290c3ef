#include "service/metrics/stream_loop.h"

#include "service/metrics/metric_queries.h"
#include "status/status.h"

namespace fendal::service::metrics {
namespace {

// t + d, or the clock's end when that lies beyond it (a period may be
// 292 years long).
Context::Clock::time_point Later(Context::Clock::time_point t, Context::Clock::duration d) {
  if (d > Context::Clock::time_point::max() - t) return Context::Clock::time_point::max();
  return t + d;
}

}  // namespace

std::optional<std::chrono::seconds> StreamPeriod(float frequency) {
  if (!(frequency > 0)) return std::nullopt;  // zero, negative, not-a-number
  float quotient = 1.0f / frequency;          // single precision on purpose
  double q = quotient;
  if (!(q >= 1.0 && q < 9223372037.0)) return std::nullopt;
  return std::chrono::seconds(static_cast<int64_t>(q));
}

Ticker::Ticker(Clock::duration period) : period_(period), start_(Clock::now()), next_(Later(start_, period)) {}

Ticker::Clock::time_point Ticker::Take() {
  const Clock::time_point now = Clock::now();
  if (now >= next_) {
    // The tick that fell due is taken now; the next one is the first after now.
    next_ = Later(start_, period_ * ((now - start_) / period_ + 1));
    return now;
  }
  const Clock::time_point at = next_;
  next_ = Later(next_, period_);
  return at;
}

Error CycleFailed(const Context& ctx, const Error& err) {
  if (!EndedWithCall(ctx, err)) ServerLogger().WithError(err).Error("Failed loading metrics");
  return {};
}

Error SendFailed(const Error& err) {
  const log::Logger& logger = ServerLogger();
  if (logger.Enabled(log::Level::Debug)) logger.WithError(err).Debug("Failed sending metrics");
  return status::ToGrpcError(err);
}

}  // namespace fendal::service::metrics
