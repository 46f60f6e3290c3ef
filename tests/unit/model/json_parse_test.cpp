// Reading JSON text into values: the reader's rules, and that it reads as
// nlohmann does.
#include "model/json_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "model/json_text.h"
#include "support/nlohmann_reference.h"
#include "unit/model/json_written.h"

namespace fendal::model {
namespace {

TEST(JsonIn, Values) {
  struct Case {
    const char* in;
    const char* written;  // the value written back, or the start of the error
  };
  const Case cases[] = {
      // Every number is a double; the last of duplicate keys wins.
      {R"( {"i":1, "u":12345678901234567890, "f":-1.5e3, "e":1e-400} )",
       R"({"e":0,"f":-1500,"i":1,"u":12345678901234567000})"},
      {R"({"a":1,"a":{"x":[1]},"b":{"y":1},"b":"last"})", R"({"a":{"x":[1]},"b":"last"})"},
      {R"(["s\u00e9\ud83d\ude00",true,false,null])", "[\"s\xc3\xa9\xf0\x9f\x98\x80\",true,false,null]"},
      // -0 is negative zero however it is written; tiny numbers keep their sign.
      {"[-0,-0.0,-0e0,0,-1e-400,1e-0]", "[-0,-0,-0,0,-0,1]"},
      {"1e400", "error: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"[-1e400]", "error: [json.exception.out_of_range.406] number overflow parsing '-1e400'"},
      {"{} x", "error: [json.exception.parse_error"},
      {"", "error: [json.exception.parse_error"},
      {R"({"a":)", "error: [json.exception.parse_error"},
  };
  for (const Case& c : cases) {
    Any v;
    Error err = ParseJson(c.in, &v);
    const std::string got = err ? "error: " + err.Text() : Written(v);
    EXPECT_EQ(got.substr(0, std::string(c.written).size()), c.written) << c.in << " gave " << got;
  }
}

TEST(JsonIn, NestingIsBounded) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Any v;
  EXPECT_FALSE(ParseJson(nested(kMaxJsonDepth), &v));
  EXPECT_EQ(ParseJson(nested(kMaxJsonDepth + 1), &v).Text(), "json: nesting deeper than 100 levels");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_EQ(ParseJson(std::string(1000000, '['), &v).Text(), "json: nesting deeper than 100 levels");
  // Objects and arrays in turn, as deep as may be: each closes as what it is.
  std::string mixed;
  for (size_t i = 0; i < kMaxJsonDepth; ++i) mixed += i % 3 == 0 ? "[1," : "{\"k\":";
  mixed += "2";
  for (size_t i = kMaxJsonDepth; i-- > 0;) mixed += i % 3 == 0 ? "]" : "}";
  ASSERT_FALSE(ParseJson(mixed, &v));
  EXPECT_EQ(Written(v), mixed);
}

// nlohmann's own reading of `text`, the reference for the reader's: what it
// says of text it refuses, else the value as this reader builds it, written.
std::string NlohmannReading(const std::string& text) {
  using Json = nlohmann::json;
  std::function<Any(const Json&)> convert = [&](const Json& j) -> Any {
    switch (j.type()) {
      case Json::value_t::boolean: return Any(j.get<bool>());
      case Json::value_t::number_integer: return Any(static_cast<double>(j.get<int64_t>()));
      case Json::value_t::number_unsigned: return Any(static_cast<double>(j.get<uint64_t>()));
      case Json::value_t::number_float: return Any(j.get<double>());
      case Json::value_t::string: return Any(j.get<std::string>());
      case Json::value_t::array: {
        AnyList list;
        for (const Json& e : j) list.push_back(convert(e));
        return Any(std::move(list));
      }
      case Json::value_t::object: {
        AnyMap map;
        for (const auto& [k, v] : j.items()) map[k] = convert(v);
        return Any(std::move(map));
      }
      default: return Any();
    }
  };
  try {
    return "value " + Written(convert(fendal::testing::ParseWithMinusZero(text)));
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

std::string Reading(const std::string& text) {
  Any v;
  Error err = ParseJson(text, &v);
  return err ? err.Text() : "value " + Written(v);
}

// The reader takes what nlohmann takes, builds the same values and says what
// nlohmann says of what it refuses, to the line, column and bytes quoted:
// each way a token can fail, then random runs of tokens and of bytes.
TEST(JsonIn, ReadsAsNlohmannDoes) {
  using namespace std::string_literals;
  std::vector<std::string> cases = {
      "", " ", "\n\n  x", "\xEF\xBB\xBF{}", "\xEF\xBB{}", "\xEF", "\xEFx", "{}\0x"s, "[1,\0"s, "[1]\0 rest"s,
      "\"a\0\""s, "-0", "-0.0", "[-0,-0e0]", "1e400", "1e-400", "-1e-400", "2.4703282292062327e-324",
      "1.7976931348623159e308", "01", "1.", "1.e5", "1e", "1e+", "[-", "[--1]", "[0x1]", "[.5]", "[+1]",
      "123456789012345678901234567890", "-9223372036854775809", "18446744073709551615", "1" + std::string(400, '0'),
      "0." + std::string(400, '0') + "1", R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")",
      R"("\ud83d\x")", R"("\ud83dx)", R"("\ud83d\)", R"("\ud83d\u12)", R"("\u12")", R"("\x")", "\"\\",
      R"("\/\b\f\n\r\t\"\\")", "\"\x01\"", "\"\x1f\"", "\"\x7f\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\"\xe2\x82", "\"abc", "tru", "truex", "nul", "[tru\n", "[1 2]",
      "{\"a\" 1}", "{\"a\":1,}", "[1,]", "{1:2}", "[]]", "{}}", "[1\n}", "[1\n\n,x]", "{\"a\":1\n\"b\"}",
      "[\"a\"\n,\n\"b\"\n,x]", "[1e5\n", R"(  {"k" : 1e3 , "k" : 5, "n": [true, false, null, {}]}  )",
      std::string(100, '[') + std::string(100, ']'), std::string(100, '[') + "x"};
  std::mt19937 rng(7);
  const std::string atoms[] = {"{", "}", "[", "]", ":", ",", "\"", "\\", "u", "d83d", "dc00", "0", "1", "-",
                               ".", "e", "E", "+", "true", "false", "null", " ", "\n", "\"k\"", "\"v\"",
                               "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc0", "\xff", "\0"s, "\x01",
                               "a", "99999999999999999999999", "1e308", "1e309", "\xEF\xBB\xBF", "\\n", "\\u00e9"};
  for (int i = 0; i < 30000; ++i) {
    std::string s = i % 3 == 0 ? "" : i % 3 == 1 ? "[\"" : "{\"a\":[";
    for (int n = std::uniform_int_distribution<int>(1, 10)(rng); n > 0; --n) s += atoms[rng() % std::size(atoms)];
    cases.push_back(s);
  }
  for (int i = 0; i < 30000; ++i) {
    std::string s = "{\"a\":[";
    for (int n = std::uniform_int_distribution<int>(0, 12)(rng); n > 0; --n) s += static_cast<char>(rng());
    cases.push_back(s + "]}");
  }
  int differ = 0;
  for (const std::string& c : cases) {
    const std::string want = NlohmannReading(c), got = Reading(c);
    if (got != want && ++differ <= 10) ADD_FAILURE() << ::testing::PrintToString(c) << "\n  got:  " << got << "\n  want: " << want;
  }
  EXPECT_EQ(differ, 0);
}

// Of a long stretch of text read since the last string or number, a refusal
// quotes only the end; the rest of what it says is nlohmann's.
TEST(JsonIn, QuotesOnlyTheEndOfALongRead) {
  const std::string cases[] = {"{\"note\":\"" + std::string(100000, 'a'), "[1" + std::string(100000, ' ') + "x",
                               "[" + std::string(100000, '7') + "e999]"};
  for (const std::string& c : cases) {
    const std::string want = NlohmannReading(c), got = Reading(c);
    const size_t cut = got.find("'...");
    ASSERT_NE(cut, std::string::npos) << got.substr(0, 200);
    EXPECT_EQ(got.substr(0, cut + 1), want.substr(0, cut + 1));
    const std::string end = got.substr(cut + 4);
    EXPECT_EQ(end, want.substr(want.size() - end.size()));
    EXPECT_GE(end.size(), 4000u);
    EXPECT_LT(got.size(), 5000u);
  }
}

// A value the writer put from a record reads back as the record held it: a
// whole number no double holds as the 64-bit integer, every other number a
// double.
TEST(JsonIn, ExactIntegers) {
  struct Case {
    const char* in;
    bool integer;  // else a double
  };
  const Case cases[] = {
      {"9007199254740993", true},      {"-9007199254740993", true},   {"9223372036854775807", true},
      {"9007199254740992", false},     {"9007199254740993.0", false}, {"9007199254740993e0", false},
      {"9223372036854775808", false},  {"123", false},                {"-0", false},
  };
  for (const Case& c : cases) {
    Any as_stored, as_doubles;
    ASSERT_FALSE(ParseJson(c.in, &as_stored, JsonNumbers::kExactIntegers)) << c.in;
    ASSERT_FALSE(ParseJson(c.in, &as_doubles)) << c.in;
    EXPECT_TRUE(as_doubles.Get<double>()) << c.in;
    if (c.integer) {
      ASSERT_TRUE(as_stored.Get<int64_t>()) << c.in;
      EXPECT_EQ(std::to_string(*as_stored.Get<int64_t>()), c.in);
    } else {
      ASSERT_TRUE(as_stored.Get<double>()) << c.in;
      EXPECT_EQ(std::signbit(*as_stored.Get<double>()), c.in[0] == '-') << c.in;
    }
  }
  Any nested;
  ASSERT_FALSE(ParseJson(R"({"l":[9007199254740993,{"m":-9007199254740995}],"d":1.5})", &nested,
                         JsonNumbers::kExactIntegers));
  EXPECT_EQ(Written(nested), R"({"d":1.5,"l":[9007199254740993,{"m":-9007199254740995}]})");
}

}  // namespace
}  // namespace fendal::model
