/*
 * Checks that upload contents can be filled exactly to their bound (5 + 5 of 10 bytes), and that
 * one byte more is refused without changing their size.
 */
#include <gtest/gtest.h>

#include <optional>

#include "service/upload_contents.h"

namespace fendal::service {
namespace {

TEST(UploadContentsTest, RefusedPastTheBound) {
  UploadContents contents(10);
  EXPECT_TRUE(contents.Append("hello").ok());
  EXPECT_TRUE(contents.Append("world").ok());
  Error over = contents.Append("!");
  ASSERT_TRUE(over);
  EXPECT_EQ(over.StatusCode(), std::optional<int>(8));  // RESOURCE_EXHAUSTED
  EXPECT_EQ(contents.size(), 10u);
  EXPECT_EQ(UploadContents::kMaxBytes, 4294967295u);
}

}  // namespace
}  // namespace fendal::service
