#include "util/context.h"

#include <gtest/gtest.h>

namespace fendal {
namespace {

TEST(Context, CancellationReachesChildrenNotParents) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context copy = child;
  EXPECT_FALSE(child.Err());
  copy.Cancel();
  EXPECT_TRUE(child.Err().Is(ErrCanceled));
  EXPECT_FALSE(root.Err());
  Context other = root.WithCancel();
  root.Cancel();
  EXPECT_TRUE(other.Err().Is(ErrCanceled));
}

TEST(Context, DeadlineKeepsTheEarlierOne) {
  Context past = Context::Background().WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(past.Err().Is(ErrDeadlineExceeded));
  Context later = past.WithTimeout(std::chrono::hours(1));
  EXPECT_TRUE(later.Err().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(Context::Background().WithTimeout(std::chrono::hours(1)).Err());
}

TEST(Context, SessionTravelsWithCopies) {
  auto* fake = reinterpret_cast<_mongoc_client_session_t*>(0x1);
  Context c = Context::Background().WithCancel().WithSession(fake);
  EXPECT_EQ(c.Session(), fake);
  EXPECT_EQ(c.WithTimeout(std::chrono::seconds(5)).Session(), fake);
  EXPECT_EQ(Context::Background().Session(), nullptr);
}

TEST(Context, ValuesAreInheritedNotShared) {
  Context base = Context::Background().WithValue(ContextKeyCurrentUserID, "u1");
  Context child = base.WithCancel().WithValue("other", "x");
  EXPECT_EQ(child.Value("currentUserID"), "u1");
  EXPECT_EQ(child.Value("other"), "x");
  EXPECT_FALSE(base.Value("other"));
  EXPECT_FALSE(Context::Background().Value("currentUserID"));
}

}  // namespace
}  // namespace fendal
