// A gRPC call's stream on a host of the test's own: how it tells the shape
// of its call, and its way from its headers to its start: refused at its
// headers, started only once a whole message is here, held back while its
// client leaves answers unread, in line for a slot until its deadline, and
// out of line once its stream closes. With no gRPC server behind the host,
// a call that starts is answered UNAVAILABLE at once, which shows it started.
#include "net/grpc_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "net/front_core.h"

namespace fendal::net {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoop = "/fendal.store.v1.Store/Noop";
const std::string kEmptyMessage(5, '\0');
constexpr const char* kStarted = "14 no gRPC server behind this port";

TEST(GrpcStream, ShapesComeFromTheDescriptors) {
  struct Case {
    const char* path;
    CallShape shape;
  } cases[] = {
      {"/fendal.store.v1.Store/Noop", CallShape::Unary},
      {"/fendal.store.v1.Store/StreamDeviceMetrics", CallShape::ServerStreaming},
      {"/fendal.store.v1.Store/StreamUploadedFile", CallShape::ClientStreaming},
      {"/fendal.store.v1.Store/Bogus", CallShape::Unknown},
      {"/no.such.Service/Noop", CallShape::Unknown},
      {"/fendal.store.v1.Store", CallShape::Unknown},
      {"", CallShape::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ShapeOf(c.path), c.shape) << c.path;
}

class TestHost : public GrpcStreamHost {
 public:
  explicit TestHost(FrontLimits limits) : core(nullptr, {"/"}, limits, 1) {}
  bool Reserve(size_t n, bool) override {
    reserved += n;
    return true;
  }
  void Unreserve(size_t n, bool) override { reserved -= n; }
  bool HoldsBack() const override { return holds_back; }
  void HoldBack(std::weak_ptr<GrpcStream> stream) override { held.push_back(std::move(stream)); }
  std::unique_lock<std::mutex> Lock() override { return std::unique_lock<std::mutex>(mu); }
  void Pump() override {}
  FrontCore& Core() override { return core; }
  IoThread& Io() override { return io; }
  Connection& Conn() override {
    ADD_FAILURE() << "no runner here reaches the connection";
    std::abort();
  }

  FrontCore core;
  IoThread io;
  std::mutex mu;
  size_t reserved = 0;
  bool holds_back = false;
  std::vector<std::weak_ptr<GrpcStream>> held;
};

// The answer as the session would send it: its status and message, or its
// HTTP status.
class TestSink : public StreamSink {
 public:
  void Consume(int32_t, size_t) override {}
  void SubmitResponse(int32_t, const HeaderList& headers, bool) override {
    std::string status, grpc_status, message;
    for (const auto& [name, value] : headers) {
      if (name == ":status") status = value;
      else if (name == "grpc-status") grpc_status = value;
      else if (name == "grpc-message") message = value;
    }
    answer = grpc_status.empty() ? status : grpc_status + " " + message;
  }
  void ResumeData(int32_t) override {}
  void SubmitTrailers(int32_t, const HeaderList&) override {}
  void ConfirmEnd(int32_t) override {}

  std::string answer;  // empty while none went
};

class GrpcStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limits_.queue_without_deadline = 50ms;
    host_ = std::make_shared<TestHost>(limits_);
  }
  void TearDown() override {
    for (auto& s : streams_) s->OnClosed();
    streams_.clear();
    Run(0ms);
  }
  std::shared_ptr<GrpcStream> Open(TestSink& sink, HeaderList headers = {}, std::string_view method = "POST",
                                   const char* path = kNoop) {
    headers.emplace_back("content-type", "application/grpc");
    auto s = GrpcStream::New(host_, &sink, 1, path, method, headers);
    streams_.push_back(s);
    return s;
  }
  static void Send(GrpcStream& s, const std::string& bytes) {
    s.OnData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    s.OnBatchEnd();
  }
  // Runs the loop's events for `d` (those due now when zero).
  void Run(std::chrono::milliseconds d) {
    auto& io = host_->io.io;
    io.restart();
    if (d == 0ms) io.poll();
    else io.run_for(d);
  }
  // Takes every slot of Noop's budget.
  void TakeAllSlots() {
    while (host_->core.calls->TryTake(CallClass::Noop)) slots_.push_back(host_->core.calls->Hold(CallClass::Noop));
  }
  CallSlots::Counts Noop() const { return host_->core.calls->CountsOf(CallClass::Noop); }

  FrontLimits limits_;
  std::shared_ptr<TestHost> host_;
  std::vector<std::shared_ptr<GrpcStream>> streams_;
  std::vector<std::shared_ptr<void>> slots_;
};

TEST_F(GrpcStreamTest, RefusedAtItsHeaders) {
  struct Case {
    const char* name;
    std::string_view method;
    HeaderList headers;
    size_t max_open_streams;
    const char* answer;
  } cases[] = {
      {"not a POST", "GET", {}, 100, "405"},
      {"not gRPC's content type", "POST", {{"content-type", "text/plain"}}, 100, "415"},
      {"past the streams open at once", "POST", {}, 0, "8 Too many streams open; try again later"},
  };
  for (const Case& c : cases) {
    limits_.max_open_streams = c.max_open_streams;
    host_ = std::make_shared<TestHost>(limits_);
    TestSink sink;
    HeaderList headers = c.headers;
    if (headers.empty()) headers.emplace_back("content-type", "application/grpc");
    auto s = GrpcStream::New(host_, &sink, 1, kNoop, c.method, headers);
    EXPECT_EQ(sink.answer, c.answer) << c.name;
    EXPECT_TRUE(s->Begun()) << c.name;
    // Nothing it is sent starts it.
    sink.answer.clear();
    Send(*s, kEmptyMessage);
    s->OnRemoteClose();
    s->OnBatchEnd();
    EXPECT_EQ(sink.answer, "") << c.name;
    EXPECT_EQ(Noop().in_use, 0u) << c.name;
  }
}

TEST_F(GrpcStreamTest, StartsOnceAWholeMessageIsHere) {
  TestSink sink;
  auto s = Open(sink);
  Send(*s, kEmptyMessage.substr(0, 3));
  EXPECT_EQ(sink.answer, "");
  EXPECT_FALSE(s->Begun());
  EXPECT_EQ(Noop().in_use, 0u);  // a half-open stream costs no slot
  Send(*s, kEmptyMessage.substr(3));
  EXPECT_EQ(sink.answer, kStarted);
  EXPECT_EQ(Noop().in_use, 0u);  // given back by the runner that could not run it
  EXPECT_EQ(host_->reserved, 0u);
}

TEST_F(GrpcStreamTest, HeldBackWhileItsClientLeavesAnswersUnread) {
  struct Case {
    const char* name;
    HeaderList headers;
    bool room;  // the client reads before the wait is over
    const char* answer;
  } cases[] = {
      {"the client reads", {}, true, kStarted},
      {"no deadline: it waits a while", {}, false, "8 Too many answers waiting to be read; try again later"},
      {"its deadline passes", {{"grpc-timeout", "20m"}}, false, "4 Deadline Exceeded"},
  };
  for (const Case& c : cases) {
    host_->holds_back = true;
    host_->held.clear();
    TestSink sink;
    auto s = Open(sink, c.headers);
    Send(*s, kEmptyMessage);
    EXPECT_EQ(sink.answer, "") << c.name;
    EXPECT_EQ(host_->core.stats.held_back_calls.Get(), 1u) << c.name;
    ASSERT_EQ(host_->held.size(), 1u) << c.name;
    EXPECT_TRUE(s->Queued()) << c.name;
    // Not in line for a slot, nor holding one.
    EXPECT_EQ(Noop().waiting, 0u) << c.name;
    EXPECT_EQ(Noop().in_use, 0u) << c.name;
    if (c.room) {
      host_->holds_back = false;
      if (auto held = host_->held[0].lock()) held->OnRoom();
    } else {
      Run(200ms);
    }
    EXPECT_EQ(sink.answer, c.answer) << c.name;
    EXPECT_EQ(host_->core.stats.held_back_calls.Get(), 0u) << c.name;
  }
}

TEST_F(GrpcStreamTest, WaitsInLineForASlot) {
  struct Case {
    const char* name;
    HeaderList headers;
    bool slot_freed;
    const char* answer;
  } cases[] = {
      {"a slot comes free", {}, true, kStarted},
      {"no deadline: it waits a while", {}, false, "8 Too many calls in progress; try again later"},
      {"its deadline passes", {{"grpc-timeout", "20m"}}, false, "4 Deadline Exceeded"},
  };
  for (const Case& c : cases) {
    TakeAllSlots();
    TestSink sink;
    auto s = Open(sink, c.headers);
    Send(*s, kEmptyMessage);
    EXPECT_EQ(sink.answer, "") << c.name;
    EXPECT_TRUE(s->Queued()) << c.name;
    EXPECT_EQ(Noop().waiting, 1u) << c.name;
    if (c.slot_freed) {
      slots_.pop_back();
      Run(0ms);  // the slot's grant comes through the loop
    } else {
      Run(200ms);
    }
    EXPECT_EQ(sink.answer, c.answer) << c.name;
    EXPECT_EQ(Noop().waiting, 0u) << c.name;
    slots_.clear();
    EXPECT_EQ(Noop().in_use, 0u) << c.name;
  }
}

// A call whose stream closes while it waits in line leaves the line at once:
// the next slot goes to the call behind it.
TEST_F(GrpcStreamTest, AClosedStreamLeavesTheLineAtOnce) {
  TakeAllSlots();
  TestSink first_sink, second_sink;
  auto first = Open(first_sink);
  auto second = Open(second_sink);
  Send(*first, kEmptyMessage);
  Send(*second, kEmptyMessage);
  ASSERT_EQ(Noop().waiting, 2u);
  first->OnClosed();
  EXPECT_EQ(Noop().waiting, 1u);
  slots_.pop_back();
  Run(0ms);
  EXPECT_EQ(first_sink.answer, "");
  EXPECT_EQ(second_sink.answer, kStarted);
}

}  // namespace
}  // namespace fendal::net
