/*
 * Runs a table of frequencies through StreamPeriod and checks that each one gives either an exact
 * whole number of seconds or no period at all.
 */
#include "service/metrics/stream_loop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace fendal::service::metrics {
namespace {

TEST(StreamPeriod, IsTheSinglePrecisionQuotientCutToWholeSeconds) {
  struct Case {
    float frequency;
    // Empty means no period is expected. A frequency of 0.4 gives 2.5 s, which is cut to 2, while
    // 1.5 gives about 0.67 s, which is under one second and so gives none.
    std::optional<int64_t> seconds;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Case> cases = {
      {1, 1},
      {0.5f, 2},
      {0.4f, 2},
      {0.3f, 3},
      {0.1f, 10},
      {0.05f, 20},
      {0.001f, 999} /* 1000 in double precision */,
      {0.7f, 1},
      {2, std::nullopt},
      {1.5f, std::nullopt},
      {0, std::nullopt},
      {-1, std::nullopt},
      {nan, std::nullopt},
      {1e-10f, std::nullopt} /* 1e10 s */,
      {1e-45f, std::nullopt} /* infinite */,
      {1.0f / 9223371776.0f, 9223371776} /* the largest period a float quotient reaches */,
  };
  for (const Case& c : cases) {
    auto p = StreamPeriod(c.frequency);
    if (c.seconds) {
      ASSERT_TRUE(p) << c.frequency;
      EXPECT_EQ(p->count(), *c.seconds) << c.frequency;
    } else {
      EXPECT_FALSE(p) << c.frequency;
    }
  }
}

}  // namespace
}  // namespace fendal::service::metrics
