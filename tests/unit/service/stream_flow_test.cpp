// The back-pressure both transports of a server stream share: what the client
// has left unread, and when the handler is told of room and of the end.
#include "service/stream_flow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "util/status_code.h"

namespace fendal::service {
namespace {

using namespace std::chrono_literals;

struct Outbox {
  std::vector<size_t> messages;
  void Clear() { messages.clear(); }
};
using Flow = StreamFlow<Outbox>;

Error Send(Flow& flow, size_t bytes) {
  return flow.Send(bytes, [&](Outbox& out) { out.messages.push_back(bytes); });
}

size_t Queued(Flow& flow) {
  return flow.With([](Outbox& out, const Flow::State&) { return out.messages.size(); });
}

// A handler whose context ended before the transport saw it (the client left,
// or the deadline passed while the loop was busy) is told at once when it asks,
// as gRPC's server tells it: the call is over, a handler waiting for room goes
// on, and what it sends goes nowhere.
TEST(StreamFlow, AnEndedContextIsAnEndedCall) {
  struct Case {
    const char* name;
    Context ctx;
  };
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  const Case cases[] = {{"cancelled", cancelled},
                        {"past its deadline", Context::Background().WithDeadline(Context::Clock::now() - 1ms)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow(c.ctx);
    ASSERT_FALSE(Send(flow, kStreamShareBytes + 1));
    ASSERT_TRUE(flow.Full());
    int room = 0, ended = 0;
    flow.WhenRoom([&] { ++room; });
    EXPECT_EQ(room, 0);

    flow.OnCancel([&] { ++ended; });
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(room, 1);
    EXPECT_FALSE(flow.Full());
    EXPECT_EQ(Queued(flow), 0u);
    EXPECT_TRUE(Send(flow, 1).Is(ErrCanceled));
    // The transport's own word comes later and changes nothing.
    Flow::Ended later = flow.Over();
    EXPECT_FALSE(later.ended || later.room);
  }
}

TEST(StreamFlow, HeldBytesBoundTheStream) {
  Context ctx = Context::Background().WithCancel();
  Flow flow(ctx);
  // Full past the share; room once the client has taken enough.
  ASSERT_FALSE(Send(flow, kStreamShareBytes));
  EXPECT_FALSE(flow.Full());
  int room = 0;
  flow.WhenRoom([&] { ++room; });
  EXPECT_EQ(room, 1);  // not full: at once
  ASSERT_FALSE(Send(flow, 2));
  EXPECT_TRUE(flow.Full());
  flow.WhenRoom([&] { ++room; });
  EXPECT_FALSE(flow.Taken(1));
  auto due = flow.Taken(1);
  ASSERT_TRUE(due);
  due();
  EXPECT_EQ(room, 2);
  EXPECT_FALSE(flow.Taken(1000));  // more than held: nothing left, nothing due

  // A handler that does not wait is refused past the bound, and sends again
  // once the client has read.
  while (!Send(flow, 1 << 20)) {
  }
  const Error refused = Send(flow, 1);
  EXPECT_EQ(refused.StatusCode(), code::kResourceExhausted);
  EXPECT_EQ(refused.Text(), "The client has left more than 4194304 bytes of its stream unread");
  (void)flow.Taken(SIZE_MAX);
  EXPECT_FALSE(Send(flow, 1));

  // Over for the client: the callbacks are handed back once, what is queued
  // is dropped.
  ASSERT_FALSE(Send(flow, kStreamShareBytes));
  int ended = 0;
  flow.WhenRoom([&] { ++room; });
  flow.OnCancel([&] { ++ended; });
  Flow::Ended over = flow.Over();
  EXPECT_EQ(Queued(flow), 0u);
  over.Run();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(room, 3);
  EXPECT_FALSE(flow.Over().ended);
  EXPECT_TRUE(Send(flow, 1).Is(ErrCanceled));
}

TEST(StreamFlow, FinishDropsTheCallbacks) {
  Context ctx = Context::Background().WithCancel();
  Flow flow(ctx);
  ASSERT_FALSE(Send(flow, kStreamShareBytes + 1));
  int called = 0;
  flow.WhenRoom([&] { ++called; });
  flow.OnCancel([&] { ++called; });
  bool was_over = true;
  EXPECT_TRUE(flow.Finish([&](Outbox& out, const Flow::State& state) {
    was_over = state.over;
    EXPECT_EQ(out.messages.size(), 1u);  // sent before: still goes out
  }));
  EXPECT_FALSE(was_over);
  EXPECT_FALSE(flow.Finish([](Outbox&, const Flow::State&) { ADD_FAILURE() << "finished twice"; }));
  EXPECT_TRUE(Send(flow, 1).Is(ErrCanceled));
  flow.Over().Run();
  ctx.Cancel();
  flow.OnCancel([&] { ++called; });
  EXPECT_EQ(called, 0);
}

}  // namespace
}  // namespace fendal::service
