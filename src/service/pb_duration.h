#pragma once
// A protobuf Duration as a span of nanoseconds, saturated at the span's
// limits, so a lifetime or timeout of thousands of years stays a long one
// instead of wrapping round to a negative span. An absent Duration is zero.
#include <google/protobuf/duration.pb.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace fendal::service {

inline std::chrono::nanoseconds DurationFromPB(const ::google::protobuf::Duration& d) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kPerSecond = 1'000'000'000;
  const int64_t seconds = d.seconds(), nanos = d.nanos();
  if (seconds > (kMax - nanos) / kPerSecond) return std::chrono::nanoseconds(kMax);
  if (seconds < (kMin - nanos) / kPerSecond) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(seconds * kPerSecond + nanos);
}

}  // namespace fendal::service
