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

// Absence has two readings: TimeOrZero turns a null timestamp into the zero time, TimeOrNil into
// an empty optional. The second argument is the field name used in error texts.
TEST(Times, AbsentPresentAndTheZeroTime) {
  EXPECT_TRUE(TimeOrZero(nullptr, "t")->IsZero());
  EXPECT_FALSE(TimeOrNil(nullptr, "t")->has_value());
  const auto ts = Ts(1614834367, 5);
  EXPECT_EQ(*TimeOrZero(&ts, "t"), Time::FromUnix(1614834367, 5));
  // The first star unwraps the Result, the second the optional inside it.
  EXPECT_EQ(**TimeOrNil(&ts, "t"), Time::FromUnix(1614834367, 5));
  EXPECT_FALSE(TimestampPBOrNil(std::nullopt).has_value());
  // A zero time that is present is still sent, as the first second of year 1; only an empty
  // optional gives no timestamp.
  auto zero = TimestampPBOrNil(Time{});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->seconds(), -62135596800);
  EXPECT_EQ(zero->nanos(), 0);
}

// Nanoseconds outside 0 to 999,999,999 carry into the seconds; only the
// instant that gives is held to the years 1 to 9999, and a refusal names it.
TEST(Times, NanosecondsCarryAndTheInstantMustLieInRange) {
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  const std::string range = "invalid t: timestamp outside 0001-01-01 to 9999-12-31 (";
  struct Case {
    google::protobuf::Timestamp ts;
    Time want;
    std::string refused;  // the text, when refused
  };
  // Worked case: 7 seconds and INT32_MIN nanoseconds are 7 - 2.147483648 = 4.852516352, hence {4,
  // 852516352}. A refusal shows the carried instant as well when the carry led out of range. In
  // the last two rows the seconds sit at the int64 limits, where adding the carry of 2 or -3 would
  // overflow, and the text names the seconds alone.
  const Case cases[] = {
      {Ts(kFirst, 0), Time{kFirst, 0}, ""},
      {Ts(kLast, 999999999), Time{kLast, 999999999}, ""},
      {Ts(100, 1500000000), Time{101, 500000000}, ""},
      {Ts(0, -1), Time{-1, 999999999}, ""},
      {Ts(7, INT32_MIN), Time{4, 852516352}, ""},
      {Ts(kFirst - 1, 1000000000), Time{kFirst, 0}, ""},
      {Ts(kLast + 1, -1), Time{kLast, 999999999}, ""},
      {Ts(kLast + 1, 0), {}, range + "253402300800 seconds)"},
      {Ts(kFirst - 1, 999999999), {}, range + "-62135596801 seconds)"},
      {Ts(kLast, 1000000000), {},
       range + "253402300799 seconds and 1000000000 nanoseconds make 253402300800 seconds and 0 nanoseconds)"},
      {Ts(kFirst, -1), {},
       range + "-62135596800 seconds and -1 nanoseconds make -62135596801 seconds and 999999999 nanoseconds)"},
      {Ts(INT64_MAX, INT32_MAX), {}, range + "9223372036854775807 seconds)"},
      {Ts(INT64_MIN, INT32_MIN), {}, range + "-9223372036854775808 seconds)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts.ShortDebugString());
    auto t = TimeOrNil(&c.ts, "t");
    // A non-empty text marks a case that must be refused; want is then not looked at.
    if (!c.refused.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().StatusCode(), code::kInvalidArgument);
      EXPECT_EQ(t.error().Text(), c.refused);
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(**t, c.want);
  }
}

// A record answered from a create carries its time to the nanosecond; read
// back from the store, to the millisecond.
TEST(Times, NanosecondsGoOutAsTheyAre) {
  model::Tag tag;
  tag.CreatedAt = Time::FromUnix(1614834367, 123456789);
  EXPECT_EQ(serde::TagToPB(tag).created_at().nanos(), 123456789);
  // Truncation drops the last six digits, 123456789 to 123000000, without rounding.
  tag.CreatedAt = tag.CreatedAt.TruncatedToMillis();
  EXPECT_EQ(serde::TagToPB(tag).created_at().nanos(), 123000000);
}

}  // namespace
}  // namespace fendal::util
