#include "net/grpc_wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace fendal::net {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace fendal::net
