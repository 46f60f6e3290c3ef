/*
 * Builds Time values as whole seconds plus nanoseconds, keeping the nanoseconds non-negative even
 * before 1970.
 */
#include "model/time.h"

#include <chrono>

namespace fendal::model {

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnix(ns / 1000000000, static_cast<int32_t>(ns % 1000000000));
}

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  // Normalise so that nanos is within 0 .. 999999999.
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  // C++ remainders take the dividend's sign, so a second is borrowed: FromUnix(5, -1) becomes 4 s
  // and 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  return Time{seconds, nanos};
}

Time Time::FromUnixMillis(int64_t millis) {
  int64_t s = millis / 1000, ms = millis % 1000;
  // For -1500 ms, s is -1 and ms -500, which become -2 and 500.
  if (ms < 0) {
    ms += 1000;
    --s;
  }
  return Time{s, static_cast<int32_t>(ms * 1000000)};
}

}  // namespace fendal::model
