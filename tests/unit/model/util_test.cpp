/*
 * Checks the helpers that turn absent values into defaults or back into absent ones, for strings,
 * scalars and protobuf timestamps.
 */
#include <gtest/gtest.h>

#include "model/util_time.h"
#include "util/util.h"

using namespace fendal::util;
using fendal::model::Time;

TEST(OptionalHelpers, StringsAndScalars) {
  EXPECT_EQ(StringOrEmpty(std::nullopt), "");
  EXPECT_EQ(StringOrEmpty(std::string("x")), "x");
  EXPECT_FALSE(StringOrNil("").has_value());
  EXPECT_EQ(StringOrNil("x"), std::optional<std::string>("x"));
  EXPECT_FALSE(BoolOrFalse(std::nullopt));
  EXPECT_EQ(Int32OrZero(std::nullopt), 0);
  EXPECT_EQ(Uint32OrZero(7u), 7u);
}

TEST(OptionalHelpers, Times) {
  EXPECT_TRUE(TimeOrZero(nullptr).IsZero());
  EXPECT_FALSE(TimeOrNil(nullptr).has_value());
  google::protobuf::Timestamp ts;
  ts.set_seconds(1614834367);
  ts.set_nanos(5);
  EXPECT_EQ(TimeOrZero(&ts), Time::FromUnix(1614834367, 5));
  EXPECT_EQ(TimeOrNil(&ts), std::optional<Time>(Time::FromUnix(1614834367, 5)));
  EXPECT_FALSE(TimestampPBOrNil(std::nullopt).has_value());
  // A zero Time is present, unlike nullopt, so it must yield a timestamp: year 1, which lies
  // 62135596800 seconds before the Unix epoch.
  auto zero = TimestampPBOrNil(Time{});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->seconds(), -62135596800);
  EXPECT_EQ(zero->nanos(), 0);
}
