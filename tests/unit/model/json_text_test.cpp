// The one JSON writer: texts that stored keys and digests are computed from.
#include "model/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "unit/model/json_written.h"

namespace fendal::model {
namespace {

std::string Float(double v, int bits) {
  std::string out;
  Error err = JsonFloat(v, bits, &out);
  return err ? "error: " + err.Text() : out;
}

TEST(JsonText, Strings) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("\0", 1), R"("\u0000")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      // Each byte that is not part of valid UTF-8 is one replacement character:
      // a stray continuation, a byte UTF-8 never uses, a sequence cut short
      // (two bytes of three, one of two), an overlong form, a surrogate, a
      // code point beyond U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    JsonString(in, &out);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(JsonText, Numbers) {
  const std::tuple<double, int, std::string> cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {-2.5, 64, "-2.5"},
      {0.1, 64, "0.1"},
      {123456789.125, 64, "123456789.125"},
      {1e20, 64, "100000000000000000000"},
      {12345678901234567890.0, 64, "12345678901234567000"},
      {999999999999999999999.0, 64, "1e+21"},
      {1e21, 64, "1e+21"},
      {1.5e300, 64, "1.5e+300"},
      {0.000001, 64, "0.000001"},
      {0.0000012345, 64, "0.0000012345"},
      {9.99999999e-7, 64, "9.99999999e-7"},
      {1e-7, 64, "1e-7"},
      {-1.5e-10, 64, "-1.5e-10"},
      {5e-324, 64, "5e-324"},
      {std::numeric_limits<double>::max(), 64, "1.7976931348623157e+308"},
      // 32 bits: shortest float digits, bounds compared as floats.
      {0.1f, 32, "0.1"},
      {-0.0f, 32, "-0"},
      {1e-6f, 32, "0.000001"},
      {9.99e-7f, 32, "9.99e-7"},
      {1e21f, 32, "1e+21"},
      {16777216.0f, 32, "16777216"},
      {std::numeric_limits<double>::quiet_NaN(), 64, "error: json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), 64, "error: json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), 32, "error: json: unsupported value: -Inf"},
  };
  for (const auto& [v, bits, want] : cases) EXPECT_EQ(Float(v, bits), want) << v << "/" << bits;
}

TEST(JsonText, Values) {
  EXPECT_EQ(Written(AnyMap{{"b", 1.0}, {"a", "x<y"}}), R"({"a":"x\u003cy","b":1})");
  EXPECT_EQ(Written(AnyMap{{"z", AnyList{Any(), true, int32_t{-3}, int64_t{1} << 40}}, {"Z", AnyMap{}}, {"", "e"}}),
            R"({"":"e","Z":{},"z":[null,true,-3,1099511627776]})");
  // Keys in byte order: upper case before lower case, multi-byte after ASCII.
  EXPECT_EQ(Written(AnyMap{{"\xc3\xa9", 1.0}, {"b", 2.0}, {"B", 3.0}}), "{\"B\":3,\"b\":2,\"\xc3\xa9\":1}");
  EXPECT_EQ(Written(AnyList{1.0, std::numeric_limits<double>::quiet_NaN()}), "error: json: unsupported value: NaN");
}

TEST(JsonText, Times) {
  const std::pair<Time, std::string> cases[] = {
      {Time{}, R"("0001-01-01T00:00:00Z")"},
      {Time::FromUnix(1614834367, 123456789), R"("2021-03-04T05:06:07.123456789Z")"},
      {Time::FromUnix(1614834367, 500000000), R"("2021-03-04T05:06:07.5Z")"},
      {Time::FromUnix(-62167219200), R"("0000-01-01T00:00:00Z")"},
  };
  for (const auto& [t, want] : cases) {
    std::string out;
    EXPECT_FALSE(JsonTime(t, &out));
    EXPECT_EQ(out, want);
  }
  std::string out;
  EXPECT_EQ(JsonTime(Time::FromUnix(253402300800), &out).Text(),
            "Time.MarshalJSON: year outside of range [0,9999]");
}

}  // namespace
}  // namespace fendal::model
