// The small pieces of the front: the texts of the gRPC wire, the method
// shapes read from the descriptors and the shared budgets.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/budgets.h"
#include "net/grpc_stream.h"
#include "net/grpc_wire.h"
#include "net/http2.h"

namespace fendal::net {
namespace {

using namespace std::chrono_literals;

TEST(Base64, DecodesBothAlphabetsAndEncodesUnpadded) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", std::string()},
      {"AAMAAABkAARAAAAAAAIAAAAA", std::string("\x00\x03\x00\x00\x00\x64\x00\x04\x40\x00\x00\x00\x00\x02\x00\x00\x00\x00", 18)},
      {"_-8", std::string("\xff\xef", 2)},
      {"/+8=", std::string("\xff\xef", 2)},
      {"A", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.in), c.out) << c.in;
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("\xff\x00\x10", 3)}) {
    std::string text = Base64Encode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(Base64Decode(text), bytes) << text;
  }
}

TEST(GrpcWire, TimeoutsAndStatusMessages) {
  struct Timeout {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } timeouts[] = {
      {"1H", 1h}, {"2M", 2min}, {"3S", 3s}, {"250m", 250ms}, {"7u", 7us}, {"99999999n", 99999999ns},
      {"123456789S", std::nullopt}, {"", std::nullopt}, {"S", std::nullopt}, {"10x", std::nullopt},
      {"-1S", std::nullopt},
  };
  for (const auto& t : timeouts) EXPECT_EQ(ParseGrpcTimeout(t.text), t.want) << t.text;
  EXPECT_EQ(PercentEncodeStatusMessage("plain text: ok"), "plain text: ok");
  EXPECT_EQ(PercentEncodeStatusMessage("50% \xc3\xa9\n"), "50%25 %C3%A9%0A");
  // Long texts are cut after the last whole character that fits.
  struct Cut {
    std::string text;
    size_t limit;
    std::string want;
  } cuts[] = {
      {std::string(10000, 'a'), kMaxStatusMessageBytes, std::string(kMaxStatusMessageBytes, 'a')},
      {"ab\xc3\xa9z", 7, "ab"},               // the two-byte character does not fit whole
      {"ab\xc3\xa9z", 8, "ab%C3%A9"},
      {"ab\xe2\x82\xacz", 10, "ab"},           // nor the three-byte one
      {"a\x80\x80\x80\x80" "b", 7, "a%80%80"},  // stray continuation bytes count one by one
      {"100%", 3, "100"},
  };
  for (const auto& c : cuts) EXPECT_EQ(PercentEncodeStatusMessage(c.text, c.limit), c.want) << c.text.substr(0, 20);
}

TEST(GrpcWire, ShapesComeFromTheDescriptors) {
  struct Case {
    const char* path;
    CallShape shape;
  } cases[] = {
      {"/fendal.store.v1.Store/Noop", CallShape::Unary},
      {"/fendal.store.v1.Store/StreamDeviceMetrics", CallShape::ServerStreaming},
      {"/fendal.store.v1.Store/StreamUploadedFile", CallShape::ClientStreaming},
      {"/fendal.store.v1.Store/Bogus", CallShape::Unknown},
      {"/no.such.Service/Noop", CallShape::Unknown},
      {"/fendal.store.v1.Store", CallShape::Unknown},
      {"", CallShape::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ShapeOf(c.path), c.shape) << c.path;
}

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
