#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "service/pb_duration.h"

namespace fendal::service {
namespace {

// Durations at and beyond what nanoseconds hold saturate, with either sign of
// the two parts, and no step of the arithmetic overflows.
TEST(DurationFromPB, SaturatesAtTheLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t seconds;
    int32_t nanos;
    int64_t want;
  } cases[] = {
      {0, 0, 0},
      {1, 500, 1'000'000'500},
      {-1, -500, -1'000'000'500},
      {315'576'000'000, 999'999'999, kMax},
      {kMax, -999'999'999, kMax},
      {-315'576'000'000, -999'999'999, kMin},
      {kMin, 999'999'999, kMin},
      {9'223'372'036, 854'775'807, kMax},
      {9'223'372'036, 854'775'808, kMax},
  };
  for (const Case& c : cases) {
    ::google::protobuf::Duration d;
    d.set_seconds(c.seconds);
    d.set_nanos(c.nanos);
    EXPECT_EQ(DurationFromPB(d).count(), c.want) << c.seconds << "s " << c.nanos << "ns";
  }
}

}  // namespace
}  // namespace fendal::service
