#include "util/context.h"

#include <gtest/gtest.h>

#include <memory>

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

TEST(Context, ValuesAreInheritedNotShared) {
  struct OtherKey {
    std::string_view text;
  };
  const OtherKey other{"other"};
  Context base = Context::Background().WithValue(ContextKeyCurrentUserID, "u1");
  Context child = base.WithCancel().WithValue(other, "x");
  EXPECT_EQ(child.Value(ContextKeyCurrentUserID), "u1");
  EXPECT_EQ(child.Value(other), "x");
  EXPECT_FALSE(base.Value(other));
  EXPECT_FALSE(Context::Background().Value(ContextKeyCurrentUserID));
  // The value follows the copies and the derived contexts.
  EXPECT_EQ(child.WithTimeout(std::chrono::seconds(5)).Value(ContextKeyCurrentUserID), "u1");
}

// A key is its type and its text: the same text under another key type is
// another value, so no component can read or shadow the acting account by
// picking the same name.
TEST(Context, KeysOfOtherTypesNeverMeet) {
  struct Impostor {
    std::string_view text;
  };
  const Impostor same_text{"currentUserID"};
  Context c = Context::Background().WithValue(same_text, "mallory");
  EXPECT_FALSE(c.Value(ContextKeyCurrentUserID));
  c = c.WithValue(ContextKeyCurrentUserID, "u1");
  EXPECT_EQ(c.Value(ContextKeyCurrentUserID), "u1");
  EXPECT_EQ(c.Value(same_text), "mallory");
}

// An object travels with every copy and derived context, shared, under a key
// of its own type only.
TEST(Context, ObjectsAreSharedByCopiesUnderTheirOwnKeyType) {
  struct Tally {
    int n = 0;
  };
  struct TallyKey {
    std::string_view text;
    using Object = Tally;
  };
  struct OtherKey {
    std::string_view text;
    using Object = Tally;
  };
  auto tally = std::make_shared<Tally>();
  const Context c = Context::Background().WithObject(TallyKey{"tally"}, tally);
  const Context derived = c.WithTimeout(std::chrono::seconds(5)).WithValue(ContextKeyCurrentUserID, "u1");
  ASSERT_EQ(derived.Object(TallyKey{"tally"}), tally.get());
  derived.Object(TallyKey{"tally"})->n++;
  EXPECT_EQ(tally->n, 1);
  EXPECT_EQ(c.Object(OtherKey{"tally"}), nullptr);
  EXPECT_EQ(c.Object(TallyKey{"other"}), nullptr);
  EXPECT_EQ(Context::Background().Object(TallyKey{"tally"}), nullptr);
}

}  // namespace
}  // namespace fendal
