#include "net/budgets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace fendal::net {
namespace {

TEST(CallSlots, WaitersGetFreedSlotsInOrderAndKindsStayApart) {
  CallSlots slots(1, 1, 1, 1, 1);
  const auto later = CallSlots::Clock::now() + std::chrono::hours(1);
  ASSERT_TRUE(slots.TryTake(CallClass::Unary));
  EXPECT_FALSE(slots.TryTake(CallClass::Unary));
  EXPECT_TRUE(slots.TryTake(CallClass::Reflection));  // another kind's budget
  EXPECT_TRUE(slots.TryTake(CallClass::Noop));
  EXPECT_TRUE(slots.TryTake(CallClass::Transfer));
  std::vector<int> granted;
  auto never = [] { ADD_FAILURE() << "expired"; };
  slots.Wait(CallClass::Unary, [&] { granted.push_back(1); return false; }, never, later);  // gone meanwhile
  slots.Wait(CallClass::Unary, [&] { granted.push_back(2); return true; }, never, later);
  slots.Wait(CallClass::Unary, [&] { granted.push_back(3); return true; }, never, later);
  EXPECT_EQ(slots.Waiting(CallClass::Unary), 3u);
  slots.Give(CallClass::Unary);  // skips the one that no longer wants it
  EXPECT_EQ(granted, (std::vector<int>{1, 2}));
  EXPECT_FALSE(slots.TryTake(CallClass::Unary));  // the line is served first
  slots.Give(CallClass::Unary);
  EXPECT_EQ(granted, (std::vector<int>{1, 2, 3}));
  slots.Give(CallClass::Unary);
  EXPECT_EQ(slots.InUse(CallClass::Unary), 0u);
  EXPECT_EQ(slots.InUse(CallClass::Reflection), 1u);
}

// A slot held by the stream and by the handler comes back when the last of
// them lets go; a waiter whose time is up leaves the line with its answer.
TEST(CallSlots, HeldSlotsComeBackLastAndWaitsEnd) {
  auto slots = std::make_shared<CallSlots>(1, 1, 1, 1, 1);
  ASSERT_TRUE(slots->TryTake(CallClass::Unary));
  std::shared_ptr<void> stream = slots->Hold(CallClass::Unary), handler = stream;
  const auto now = CallSlots::Clock::now();
  int granted = 0, expired = 0;
  slots->Wait(CallClass::Unary, [&] { return ++granted > 0; }, [&] { ++expired; }, now + std::chrono::seconds(1));
  slots->Wait(CallClass::Unary, [&] { return ++granted > 0; }, [&] { ++expired; }, now + std::chrono::seconds(2));
  stream.reset();  // the client left; the handler still runs
  EXPECT_EQ(slots->InUse(CallClass::Unary), 1u);
  EXPECT_EQ(granted, 0);
  slots->Expire(now);
  EXPECT_EQ(slots->Waiting(CallClass::Unary), 2u);
  slots->Expire(now + std::chrono::milliseconds(1500));
  EXPECT_EQ(expired, 1);
  handler.reset();
  EXPECT_EQ(granted, 1);  // the second waiter's
  slots->Expire(now + std::chrono::seconds(3));
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(slots->InUse(CallClass::Unary), 1u);
}

TEST(ByteBudget, AllOrNothing) {
  ByteBudget budget(100);
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_FALSE(budget.TryTake(41));
  EXPECT_TRUE(budget.TryTake(40));
  EXPECT_FALSE(budget.TryTake(1));
  budget.Give(60);
  EXPECT_EQ(budget.Used(), 40u);
  EXPECT_FALSE(budget.TryTake(static_cast<size_t>(-1)));
}

}  // namespace
}  // namespace fendal::net
