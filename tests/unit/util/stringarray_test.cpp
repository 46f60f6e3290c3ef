#include "util/stringarray.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace fendal::stringarray;

namespace {
Strings Sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}
}  // namespace

TEST(StringArray, Operations) {
  EXPECT_EQ(Delete({"a", "b", "a", "c"}, {"b"}, true), (Strings{"a", "a", "c"}));
  EXPECT_EQ(Sorted(Delete({"a", "b", "a", "c"}, {"b"}, false)), (Strings{"a", "c"}));
  EXPECT_EQ(Delete({"a"}, {"a"}, true), Strings{});
  EXPECT_EQ(Unique({"b", "a", "b"}, true), (Strings{"b", "a"}));
  EXPECT_EQ(Sorted(Unique({"b", "a", "b"}, false)), (Strings{"a", "b"}));
  EXPECT_EQ(Sorted(Union({"a", "b"}, {"b", "c"})), (Strings{"a", "b", "c"}));
  EXPECT_EQ(SymmetricDifference({"a", "b", "a"}, {"b", "a"}), Strings{});
  EXPECT_EQ(SymmetricDifference({"a"}, {}), Strings{"a"});
  EXPECT_EQ(Sorted(SymmetricDifference({"a", "b"}, {"b", "c", "c"})), (Strings{"a", "c"}));
  EXPECT_TRUE(Contains({"x", "y"}, "y"));
  EXPECT_FALSE(Contains({}, "y"));
}
