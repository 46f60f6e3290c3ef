#pragma once
// The instant every stored time is kept as (record fields and free-form
// values alike).
#include <compare>
#include <cstdint>

namespace fendal::model {

// An instant in UTC with nanosecond resolution. std::chrono's nanosecond clocks
// cannot reach year 1, so the instant is kept as seconds since the Unix epoch
// plus nanoseconds within the second. A default Time is the zero time.
struct Time {
  // 0001-01-01T00:00:00Z in seconds since the Unix epoch.
  static constexpr int64_t kZeroSeconds = -62135596800LL;

  int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;               // 0 .. 999999999

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  static Time Now();
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  // Milliseconds since the Unix epoch, rounded towards the past.
  int64_t UnixMillis() const { return seconds * 1000 + nanos / 1000000; }
  // The same, or false when the instant lies beyond what 64 bits of
  // milliseconds hold (a time taken from outside input can be anything).
  bool UnixMillisChecked(int64_t* out) const {
    int64_t ms;
    if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms)) return false;
    return !__builtin_add_overflow(ms, int64_t{nanos / 1000000}, out);
  }
  static Time FromUnixMillis(int64_t millis);
  // The same instant with everything below the millisecond dropped (what the
  // database keeps).
  Time TruncatedToMillis() const { return Time{seconds, nanos - nanos % 1000000}; }

  auto operator<=>(const Time&) const = default;
};

}  // namespace fendal::model
