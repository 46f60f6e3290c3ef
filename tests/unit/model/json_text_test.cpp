// The one JSON writer: texts that stored keys and digests are computed from.
#include "model/json_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace fendal::model;

TEST(JsonText, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain é ✓ 😀", "\"plain é ✓ 😀\""},
      {"\b\f\n\r\t\x1f", R"("\b\f\n\r\t\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3", R"("\ufffd")"},                       // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate
      {"a\xffz", R"("a\ufffdz")"},
      {std::string("\0", 1), R"("\u0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonString(c.in, &out);
    EXPECT_EQ(out, c.want) << c.in;
  }
}
