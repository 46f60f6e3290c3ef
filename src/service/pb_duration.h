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
  int64_t total = 0;
  // Checked arithmetic: no intermediate step may overflow either, whatever
  // the signs of the two parts.
  if (__builtin_mul_overflow(d.seconds(), int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, int64_t{d.nanos()}, &total))
    return std::chrono::nanoseconds(d.seconds() < 0 ? kMin : kMax);
  return std::chrono::nanoseconds(total);
}

}  // namespace fendal::service
