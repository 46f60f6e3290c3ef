#include "net/budgets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace fendal::net {
namespace {

// One slot of every kind; lines of `line` calls.
std::shared_ptr<CallSlots> OneOfEach(size_t line) {
  std::array<size_t, kCallClasses> slots;
  slots.fill(1);
  return std::make_shared<CallSlots>(slots, line);
}

TEST(CallSlots, WaitersGetFreedSlotsInOrderAndKindsStayApart) {
  auto slots = OneOfEach(10);
  ASSERT_TRUE(slots->TryTake(CallClass::Mongo));
  EXPECT_FALSE(slots->TryTake(CallClass::Mongo));
  // A stalled MongoDB takes nothing from the other kinds.
  for (CallClass other : {CallClass::Redis, CallClass::MetricsStore, CallClass::Noop, CallClass::Transfer,
                          CallClass::Streaming, CallClass::Reflection})
    EXPECT_TRUE(slots->TryTake(other)) << CallClassName(other);
  std::vector<int> granted;
  const auto later = CallSlots::Clock::now() + std::chrono::hours(1);
  ASSERT_TRUE(slots->Wait(CallClass::Mongo, [&] { granted.push_back(1); return false; }, later));  // gone meanwhile
  ASSERT_TRUE(slots->Wait(CallClass::Mongo, [&] { granted.push_back(2); return true; }, later));
  ASSERT_TRUE(slots->Wait(CallClass::Mongo, [&] { granted.push_back(3); return true; }, later));
  EXPECT_EQ(slots->CountsOf(CallClass::Mongo).waiting, 3u);
  slots->Give(CallClass::Mongo);  // skips the one that no longer wants it
  EXPECT_EQ(granted, (std::vector<int>{1, 2}));
  EXPECT_FALSE(slots->TryTake(CallClass::Mongo));  // the line is served first
  slots->Give(CallClass::Mongo);
  EXPECT_EQ(granted, (std::vector<int>{1, 2, 3}));
  slots->Give(CallClass::Mongo);
  EXPECT_EQ(slots->CountsOf(CallClass::Mongo).in_use, 0u);
  EXPECT_EQ(slots->CountsOf(CallClass::Reflection).in_use, 1u);
}

// A slot held by the stream and by the handler comes back when the last of
// them lets go; a call that leaves the line takes no place and no slot, one
// whose time is up is passed over; a full line refuses at once; each way out
// of line is counted.
TEST(CallSlots, HeldSlotsComeBackLastAndLinesAreBounded) {
  auto slots = OneOfEach(3);
  ASSERT_TRUE(slots->TryTake(CallClass::Redis));
  std::shared_ptr<void> stream = slots->Hold(CallClass::Redis), handler = stream;
  const auto now = CallSlots::Clock::now(), later = now + std::chrono::hours(1);
  std::vector<int> granted;
  auto waiter = [&](int n) {
    return [&granted, n] {
      granted.push_back(n);
      return true;
    };
  };
  auto leaving = slots->Wait(CallClass::Redis, waiter(1), later);
  ASSERT_TRUE(leaving);
  ASSERT_TRUE(slots->Wait(CallClass::Redis, waiter(2), now));  // its time is up by the next Give
  ASSERT_TRUE(slots->Wait(CallClass::Redis, waiter(3), later));
  EXPECT_FALSE(slots->Wait(CallClass::Redis, waiter(4), later));  // the line is full
  EXPECT_TRUE(slots->Leave(CallClass::Redis, *leaving, CallSlots::Leaving::kTimedOut));
  EXPECT_FALSE(slots->Leave(CallClass::Redis, *leaving, CallSlots::Leaving::kTimedOut));
  ASSERT_TRUE(slots->Wait(CallClass::Redis, waiter(5), later));  // room again
  stream.reset();  // the client left; the handler still runs
  EXPECT_EQ(slots->CountsOf(CallClass::Redis).in_use, 1u);
  EXPECT_TRUE(granted.empty());
  handler.reset();
  EXPECT_EQ(granted, std::vector<int>{3});
  const CallSlots::Counts counts = slots->CountsOf(CallClass::Redis);
  EXPECT_EQ(counts.in_use, 1u);
  EXPECT_EQ(counts.waiting, 1u);
  EXPECT_EQ(counts.refused, 1u);
  EXPECT_EQ(counts.timed_out, 2u);
}

TEST(ByteBudget, AllOrNothingAndWhatMustStayFree) {
  ByteBudget budget(100);
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_FALSE(budget.TryTake(41));
  EXPECT_FALSE(budget.TryTake(20, 21));  // would leave less than 21 free
  EXPECT_TRUE(budget.TryTake(20, 20));
  EXPECT_TRUE(budget.TryTake(20));
  EXPECT_FALSE(budget.TryTake(1));
  budget.Give(60);
  EXPECT_EQ(budget.Used(), 40u);
  EXPECT_FALSE(budget.TryTake(static_cast<size_t>(-1)));
  EXPECT_FALSE(budget.TryTake(1, static_cast<size_t>(-1)));
}

}  // namespace
}  // namespace fendal::net
