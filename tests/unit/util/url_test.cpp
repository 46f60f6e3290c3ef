#include "util/url.h"

#include <gtest/gtest.h>

namespace fendal::util {
namespace {

TEST(URLTest, Parts) {
  auto u = ParseURL("Redis://us%40er:p%3Ass@cache.example:6379/2?dial_timeout=1s&a=x+y&a=%7E#frag");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->scheme, "redis");
  EXPECT_EQ(u->username, "us@er");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "cache.example:6379");
  EXPECT_EQ(u->Hostname(), "cache.example");
  EXPECT_EQ(u->Port(), "6379");
  EXPECT_EQ(u->path, "/2");
  auto q = u->Query();
  EXPECT_EQ(q["dial_timeout"], std::vector<std::string>{"1s"});
  EXPECT_EQ(q["a"], (std::vector<std::string>{"x y", "~"}));

  auto v6 = ParseURL("redis://[::1]:7000");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "7000");

  auto user_only = ParseURL("redis://alice@h");
  ASSERT_TRUE(user_only.ok());
  EXPECT_EQ(user_only->username, "alice");
  EXPECT_FALSE(user_only->password.has_value());
  EXPECT_EQ(user_only->Port(), "");

  auto unix_path = ParseURL("unix://u:p@/tmp/redis.sock?db=1");
  ASSERT_TRUE(unix_path.ok());
  EXPECT_EQ(unix_path->host, "");
  EXPECT_EQ(unix_path->path, "/tmp/redis.sock");
  EXPECT_EQ(unix_path->password, "p");
}

// A failure never quotes the URL: its user part may hold a password.
TEST(URLTest, RefusalsKeepTheTextOut) {
  const char* const bad[] = {
      "redis://user:se%zzcret@cachebox:6379",  // bad escape in the password
      "redis://user:secret@cachebox:63x9",      // port not a number
      "redis://user:secret\n@cachebox",         // control character
      "://user:secret@cachebox",                // no scheme
      "redis://user:sec ret@cachebox",          // space in the user part
      "redis://[::1:6379",                  // open bracket
  };
  for (const char* text : bad) {
    auto u = ParseURL(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error().Text().find("secret"), std::string::npos) << u.error().Text();
    EXPECT_EQ(u.error().Text().find("cachebox"), std::string::npos) << u.error().Text();
  }
}

TEST(PercentDecode, EscapesAndBlanks) {
  struct Case {
    const char* in;
    bool plus_is_space;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"a%2Fb%2fc", false, "a/b/c"},
      {"a+b%2B", true, "a b+"},
      {"a+b", false, "a+b"},
      {"%41", false, "A"},
      {"%4", false, std::nullopt},
      {"%", false, std::nullopt},
      {"x%zz", true, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.out) << c.in;
}

}  // namespace
}  // namespace fendal::util
