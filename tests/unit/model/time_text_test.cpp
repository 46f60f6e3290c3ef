/*
 * Checks the conversion between instants and RFC 3339 text in both directions. Formatting is
 * tested on fixed instants, always in UTC. Parsing runs through a table in which each row gives
 * either the instant and offset to expect or the exact error text.
 */
#include "model/time_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace fendal::model;

TEST(TimeText, FormatTrimsTrailingFractionZeros) {
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(0, 120000000)), "1970-01-01T00:00:00.12Z");
  // One second before the epoch must borrow from the day, month and year.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(-1, 0)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(951782400)), "2000-02-29T00:00:00Z");
}

TEST(TimeText, ParseReadsOffsetsAndFractionsInEitherForm) {
  // The successful rows of 2021 all name this second: 07:06:07 at +02:00 and 04:36:07 at -00:30
  // are both 05:06:07 UTC.
  constexpr int64_t k20210304T050607Z = 1614834367;
  struct Case {
    const char* text;
    RFC3339Form form;
    Time instant;
    int32_t offset_seconds;
    const char* problem;  // null: parses
  };
  const Case cases[] = {
      {"2021-03-04T05:06:07Z", RFC3339Form::kStrict, {k20210304T050607Z, 0}, 0, nullptr},
      {"2021-03-04T07:06:07.5+02:00", RFC3339Form::kStrict, {k20210304T050607Z, 500000000}, 7200, nullptr},
      // Digits past the ninth are cut, not rounded.
      {"2021-03-04T04:36:07.1234567899-00:30", RFC3339Form::kStrict, {k20210304T050607Z, 123456789}, -1800, nullptr},
      // The range of years is the callers' to check.
      {"0000-01-01T00:00:00Z", RFC3339Form::kStrict, {-62167219200, 0}, 0, nullptr},
      {"2021-03-04t05:06:07,5z", RFC3339Form::kLenient, {k20210304T050607Z, 500000000}, 0, nullptr},
      {"2021-03-04t05:06:07Z", RFC3339Form::kStrict, {}, 0, "expected \"T\""},
      {"2021-03-04T05:06:07z", RFC3339Form::kStrict, {}, 0, "expected \"Z\" or a numeric offset"},
      {"2021-03-04T05:06:07Z ", RFC3339Form::kLenient, {}, 0, "extra text after the time"},
      {"2021-13-04T05:06:07Z", RFC3339Form::kLenient, {}, 0, "month out of range"},
      {"2021-03-04T05:06:07+02", RFC3339Form::kLenient, {}, 0, "expected \":\""},
  };
  for (const Case& c : cases) {
    fendal::Result<ZonedTime> t = ParseRFC3339(c.text, c.form);
    // A failed parse has no value to read, so the row ends here.
    if (c.problem) {
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_EQ(t.error().Text(), c.problem) << c.text;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(t->instant, c.instant) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset_seconds) << c.text;
  }
}
