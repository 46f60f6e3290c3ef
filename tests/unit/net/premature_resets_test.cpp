// Which resets count against a connection, and how many it may make: a burst,
// then a steady rate, driven here by a clock of the test's own.
#include "net/premature_resets.h"

#include <gtest/gtest.h>

namespace fendal::net {
namespace {

using namespace std::chrono_literals;

const Clock::time_point kStart = Clock::time_point() + 1000h;

// Resets streams opened at `at` until one is too many; how many went before it.
int ResetsUntilTooMany(PrematureResets& resets, Clock::time_point at, int most) {
  for (int i = 0; i < most; ++i)
    if (resets.TooMany({at, false, std::nullopt}, at)) return i;
  return most;
}

TEST(PrematureResets, CancellationsNeverCount) {
  struct Case {
    const char* name;
    Clock::duration lived;
    bool taken;
    std::optional<std::chrono::nanoseconds> timeout;
  } cases[] = {
      {"its call started", 0ms, true, std::nullopt},
      {"it lived its while", kPrematureResetAge, false, std::nullopt},
      {"at its deadline", 600ms, false, 1500ms},
      {"within the slack before its deadline", 0ms, false, kDeadlineResetSlack},
      {"past its deadline", 900ms, false, 100ms},
  };
  for (const Case& c : cases) {
    PrematureResets resets(kStart);
    for (int i = 0; i < 3 * static_cast<int>(kPrematureResetBurst); ++i)
      ASSERT_FALSE(resets.TooMany({kStart, c.taken, c.timeout}, kStart + c.lived)) << c.name << " " << i;
    EXPECT_EQ(resets.Count(), 0u) << c.name;
  }
}

TEST(PrematureResets, ABurstThenARate) {
  PrematureResets resets(kStart);
  EXPECT_EQ(ResetsUntilTooMany(resets, kStart, 10000), static_cast<int>(kPrematureResetBurst));
  EXPECT_EQ(resets.Count(), kPrematureResetBurst + 1);
  // Said once: nothing more counts.
  EXPECT_FALSE(resets.TooMany({kStart, false, std::nullopt}, kStart));
  EXPECT_EQ(resets.Count(), kPrematureResetBurst + 1);

  // A second after the burst, the rate's worth more.
  PrematureResets steady(kStart);
  for (int i = 0; i < static_cast<int>(kPrematureResetBurst); ++i)
    ASSERT_FALSE(steady.TooMany({kStart, false, std::nullopt}, kStart));
  EXPECT_EQ(ResetsUntilTooMany(steady, kStart + 1s, 10000), static_cast<int>(kPrematureResetRate));

  // A long quiet gives back the burst, not more.
  PrematureResets quiet(kStart);
  EXPECT_EQ(ResetsUntilTooMany(quiet, kStart + 1h, 10000), static_cast<int>(kPrematureResetBurst));
}

TEST(PrematureResets, AStreamWithADeadlineFarAheadCounts) {
  PrematureResets resets(kStart);
  for (int i = 0; i < static_cast<int>(kPrematureResetBurst); ++i)
    ASSERT_FALSE(resets.TooMany({kStart, false, 10s}, kStart + 500ms));
  EXPECT_TRUE(resets.TooMany({kStart, false, 10s}, kStart + 500ms));
}

}  // namespace
}  // namespace fendal::net
