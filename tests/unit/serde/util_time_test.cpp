// Record times and API timestamps.
#include <gtest/gtest.h>

#include "serde/services.h"
#include "serde/util_time.h"
#include "util/status_code.h"

namespace fendal::util {
namespace {

using model::Time;

google::protobuf::Timestamp Ts(int64_t seconds, int32_t nanos) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(nanos);
  return ts;
}

TEST(Times, AbsentPresentAndTheZeroTime) {
  EXPECT_TRUE(TimeOrZero(nullptr, "t")->IsZero());
  EXPECT_FALSE(TimeOrNil(nullptr, "t")->has_value());
  const auto ts = Ts(1614834367, 5);
  EXPECT_EQ(*TimeOrZero(&ts, "t"), Time::FromUnix(1614834367, 5));
  EXPECT_EQ(**TimeOrNil(&ts, "t"), Time::FromUnix(1614834367, 5));
  EXPECT_FALSE(TimestampPBOrNil(std::nullopt).has_value());
  auto zero = TimestampPBOrNil(Time{});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->seconds(), -62135596800);
  EXPECT_EQ(zero->nanos(), 0);
}

TEST(Times, TheRangeOfATimestamp) {
  const std::pair<google::protobuf::Timestamp, bool> cases[] = {
      {Ts(-62135596800, 0), true},           // 0001-01-01T00:00:00Z
      {Ts(253402300799, 999999999), true},   // 9999-12-31T23:59:59.999999999Z
      {Ts(-62135596801, 999999999), false},
      {Ts(253402300800, 0), false},
      {Ts(0, -1), false},
      {Ts(0, 1000000000), false},
  };
  for (const auto& [ts, ok] : cases) {
    auto t = TimeOrNil(&ts, "deleted_at");
    EXPECT_EQ(t.ok(), ok) << ts.ShortDebugString();
    if (!ok) { EXPECT_EQ(t.error().StatusCode(), code::kInvalidArgument); }
  }
}

// A record answered from a create carries its time to the nanosecond; read
// back from the store, to the millisecond.
TEST(Times, NanosecondsGoOutAsTheyAre) {
  model::Tag tag;
  tag.CreatedAt = Time::FromUnix(1614834367, 123456789);
  EXPECT_EQ(serde::TagToPB(tag).created_at().nanos(), 123456789);
  tag.CreatedAt = tag.CreatedAt.TruncatedToMillis();
  EXPECT_EQ(serde::TagToPB(tag).created_at().nanos(), 123000000);
}

}  // namespace
}  // namespace fendal::util
