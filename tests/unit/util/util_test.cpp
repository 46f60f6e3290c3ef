#include <gtest/gtest.h>

#include "util/util.h"

using namespace fendal::util;

TEST(OptionalHelpers, StringsAndScalars) {
  EXPECT_EQ(StringOrEmpty(std::nullopt), "");
  EXPECT_EQ(StringOrEmpty(std::string("x")), "x");
  EXPECT_FALSE(StringOrNil("").has_value());
  EXPECT_EQ(StringOrNil("x"), std::optional<std::string>("x"));
  EXPECT_FALSE(BoolOrFalse(std::nullopt));
  EXPECT_EQ(Int32OrZero(std::nullopt), 0);
  EXPECT_EQ(Uint32OrZero(7u), 7u);
}

