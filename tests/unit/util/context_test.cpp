#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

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

using namespace std::chrono_literals;
using Clock = Context::Clock;

// A hook runs on the thread that cancels, before Cancel returns, whichever
// context of the chain is cancelled; once, and never after it is gone.
TEST(Context, HooksRunWhenTheContextOrAParentIsCancelled) {
  Context root = Context::Background().WithCancel();
  Context mid = root.WithTimeout(1h);
  // Deeper than the links a hook keeps inline.
  Context deep = mid.WithCancel().WithCancel().WithCancel().WithTimeout(1h).WithCancel();
  std::atomic<int> on_mid{0}, on_deep{0}, on_gone{0};
  OnCancel mid_hook(mid, [&] { ++on_mid; });
  OnCancel deep_hook(deep, [&] { ++on_deep; });
  { OnCancel gone(deep, [&] { ++on_gone; }); }
  OnCancel root_hook(root, [] {});
  deep.Cancel();
  EXPECT_EQ(on_deep.load(), 1);
  EXPECT_EQ(on_mid.load(), 0) << "a child's cancellation stays below it";
  root.Cancel();
  EXPECT_EQ(on_mid.load(), 1) << "the parent's cancellation runs the hooks below it at once";
  EXPECT_EQ(on_deep.load(), 1) << "once";
  EXPECT_EQ(on_gone.load(), 0);
  // Registered once cancelled: runs at once, here.
  std::atomic<bool> late{false};
  OnCancel late_hook(deep, [&] { late = true; });
  EXPECT_TRUE(late.load());
  // A context that is never cancelled never runs one.
  OnCancel never(Context::Background().WithTimeout(1ms), [] { ADD_FAILURE() << "a deadline runs no hook"; });
  std::this_thread::sleep_for(2ms);
}

// A hook whose run destroys it, with the object that held it and the context
// that was cancelled: nothing is touched after (the sanitizer builds see it),
// and the hooks after it still run.
TEST(Context, AHookMayDestroyItselfAndItsContext) {
  using Hook = OnCancel<std::function<void()>>;
  struct Owner {
    Context ctx = Context::Background().WithCancel();
    std::unique_ptr<Hook> hook;
  };
  for (bool through_parent : {false, true}) {
    Context root = Context::Background().WithCancel();
    auto owner = std::make_unique<Owner>();
    if (through_parent) owner->ctx = root.WithCancel();
    std::atomic<int> ran{0};
    Hook other(owner->ctx, [&] { ++ran; });
    owner->hook = std::make_unique<Hook>(owner->ctx, [&] {
      ++ran;
      owner.reset();
    });
    // The last hook attached runs first.
    if (through_parent) root.Cancel();
    else owner->ctx.Cancel();
    EXPECT_EQ(owner, nullptr) << through_parent;
    EXPECT_EQ(ran.load(), 2) << through_parent;
  }
}

// What ends a wait, and what it answers.
TEST(Context, WaitsEndWithTheContext) {
  struct Case {
    const char* name;
    Context (*make)(const Context& canceled);  // made as the case starts
    Clock::duration sleep;
    Error want;
    Clock::duration at_least, below;
  };
  Context canceled = Context::Background().WithCancel();
  canceled.Cancel();
  const Case cases[] = {
      {"its time passes", [](const Context&) { return Context::Background().WithCancel(); }, 30ms, Error(), 30ms,
       10s},
      {"no cancellation, its time passes", [](const Context&) { return Context::Background(); }, 30ms, Error(), 30ms,
       10s},
      {"the deadline comes first", [](const Context&) { return Context::Background().WithTimeout(40ms); }, 1h,
       ErrDeadlineExceeded, 40ms, 10s},
      {"the parent's deadline comes first",
       [](const Context&) { return Context::Background().WithTimeout(40ms).WithCancel(); }, 1h, ErrDeadlineExceeded,
       40ms, 10s},
      {"already cancelled", [](const Context& c) { return c.WithTimeout(1h); }, 1h, ErrCanceled, 0ms, 1s},
      {"nothing to wait", [](const Context&) { return Context::Background().WithCancel(); }, 0ms, Error(), 0ms, 1s},
  };
  for (const Case& c : cases) {
    const Context ctx = c.make(canceled);
    const auto start = Clock::now();
    Error err = ctx.SleepFor(c.sleep);
    const auto took = Clock::now() - start;
    EXPECT_EQ(static_cast<bool>(err), static_cast<bool>(c.want)) << c.name;
    if (c.want) {
      EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.Text();
    }
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
  }
  EXPECT_TRUE(canceled.Wait().Is(ErrCanceled));
  EXPECT_TRUE(Context::Background().WithTimeout(5ms).Wait().Is(ErrDeadlineExceeded));
}

// A waiter on a derived context is woken by its parent's cancellation, not
// by a poll: it ends in a small part of its hour.
TEST(Context, CancellingAParentWakesItsWaitersAtOnce) {
  Context root = Context::Background().WithCancel();
  std::vector<std::thread> waiters;
  std::atomic<int> ended{0}, canceled{0};
  std::atomic<int64_t> latest_ns{0};
  for (int i = 0; i < 4; i++) {
    waiters.emplace_back([&, i] {
      Context ctx = i % 2 ? root.WithTimeout(1h) : root.WithCancel().WithCancel();
      Error err = i < 2 ? ctx.SleepFor(1h) : ctx.Wait();
      latest_ns = Clock::now().time_since_epoch().count();
      if (err.Is(ErrCanceled)) ++canceled;
      ++ended;
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended.load(), 0);
  const auto cancel_at = Clock::now();
  root.Cancel();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(canceled.load(), 4);
  EXPECT_LT(Clock::time_point(Clock::duration(latest_ns.load())) - cancel_at, 2s);
}

// Waiters come and go on one context while it is cancelled from another
// thread: every one ends, none later than its own time.
TEST(Context, WaitersRacingACancellationAllEnd) {
  for (int round = 0; round < 20; round++) {
    Context root = Context::Background().WithCancel();
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < 6; i++) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < 50; n++) {
          Context ctx = root.WithCancel();
          if (ctx.SleepFor(std::chrono::microseconds(50 * (i + 1)))) break;
        }
        ++done;
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    root.Cancel();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(done.load(), 6);
  }
}

}  // namespace
}  // namespace fendal
