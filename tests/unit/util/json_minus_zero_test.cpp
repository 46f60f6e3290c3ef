#include "util/json_minus_zero.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fendal::util {
namespace {

TEST(MinusZeroAsFloat, RewritesOnlyTheNumberMinusZero) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"-0", "-0.0"},
      {" -0 ", " -0.0 "},
      {"[-0,-0.0,-0e0,-0E1,1e-0,1E-0,-0.5,-1]", "[-0.0,-0.0,-0e0,-0E1,1e-0,1E-0,-0.5,-1]"},
      {R"({"-0":-0,"a":[-0]})", R"({"-0":-0.0,"a":[-0.0]})"},
      // Inside strings, escaped quotes included, nothing is a number.
      {R"(["-0","\"-0",-0])", R"(["-0","\"-0",-0.0])"},
      {R"(["\\",-0])", R"(["\\",-0.0])"},
      {R"({"a":0,"b":"-0"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MinusZeroAsFloat(in), want) << in;
}

}  // namespace
}  // namespace fendal::util
