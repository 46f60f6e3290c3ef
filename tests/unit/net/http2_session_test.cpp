// The HTTP/2 session fed with real frames from an nghttp2 client, in memory
// (support/h2_session_peer.h): what the session answers itself, cheap to see
// only at frame level. A header block the library refuses, a stream past the
// announced limit and a header block past its limit each end their stream
// alone; an answer whose client keeps its window shut is reset once the write
// limit passes, on the test's clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/h2_session_peer.h"

namespace fendal::net {
namespace {

using namespace std::chrono_literals;
using Peer = fendal::testing::H2SessionPeer;
using fendal::testing::Fields;

constexpr const char* kTooLargeText = "431 Request Header Fields Too Large\n";

Peer::Options Options(uint32_t window = 1 << 20) {
  Peer::Options options;
  options.limits.header_timeout = 1s;
  options.limits.idle_timeout = 1h;
  options.limits.write_timeout = 400ms;
  options.window = window;
  return options;
}

// The session's time limit is the idle one, not the header one.
bool AtIdleLimit(const Session& s) { return s.Deadline() > Clock::now() + 30min; }

// `fields`, then fields of 16 KiB each until the block holds `bytes` more.
Fields Padded(Fields fields, size_t bytes) {
  for (size_t i = 0; i * 16 * 1024 < bytes; ++i)
    fields.emplace_back("x-pad-" + std::to_string(i), std::string(16 * 1024, 'p'));
  return fields;
}

const Fields kGet = {{":method", "GET"}, {":path", "/x"}};
const Fields kUpload = {{":method", "POST"}, {":path", "/upload"}};

TEST(Http2Session, AHeaderBlockTheLibraryRefusesLeavesNoHeaderLimit) {
  struct Case {
    const char* name;
    Fields fields;
    uint32_t reset_code;
  } cases[] = {
      {"a field HTTP/2 forbids", {{":method", "GET"}, {":path", "/x"}, {"connection", "close"}}, NGHTTP2_PROTOCOL_ERROR},
      {"far past the header limit", Padded(kGet, 5 * kMaxHeaderListBytes), NGHTTP2_ENHANCE_YOUR_CALM},
  };
  for (const Case& c : cases) {
    Peer peer(Options());
    peer.Exchange();
    ASSERT_TRUE(AtIdleLimit(peer.Server())) << c.name;
    const int32_t id = peer.Request(c.fields);
    const std::string bytes = peer.ClientOutput();
    ASSERT_EQ(bytes[3], NGHTTP2_HEADERS) << c.name;
    // The block has begun: the header limit runs.
    peer.ToServer(bytes.substr(0, 10));
    EXPECT_FALSE(AtIdleLimit(peer.Server())) << c.name;
    peer.ToServer(bytes.substr(10));
    peer.Exchange();
    EXPECT_TRUE(peer.Seen(id).reset) << c.name;
    EXPECT_EQ(peer.Seen(id).reset_code, c.reset_code) << c.name;
    EXPECT_TRUE(peer.Server().Idle()) << c.name;
    EXPECT_TRUE(AtIdleLimit(peer.Server())) << c.name;
    EXPECT_FALSE(peer.GoawaySeen()) << c.name;
  }
}

// The client is told the limit; a stream past it is refused alone, which
// tells the client nothing was done for it, and once a stream has ended a
// new one is taken.
TEST(Http2Session, AStreamPastTheAnnouncedLimitIsRefusedAlone) {
  Peer peer(Options());
  std::vector<int32_t> ids;
  for (uint32_t i = 0; i <= kMaxConcurrentStreams; ++i) ids.push_back(peer.Request(kUpload, false));
  peer.Exchange();
  EXPECT_EQ(peer.ServerSetting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), kMaxConcurrentStreams);
  size_t ended = 0;
  for (size_t i = 0; i + 1 < ids.size(); ++i) ended += peer.Seen(ids[i]).closed || peer.Seen(ids[i]).reset;
  EXPECT_EQ(ended, 0u);
  EXPECT_TRUE(peer.Seen(ids.back()).reset);
  EXPECT_EQ(peer.Seen(ids.back()).reset_code, uint32_t(NGHTTP2_REFUSED_STREAM));
  EXPECT_FALSE(peer.GoawaySeen());

  peer.Reset(ids.front());
  const int32_t next = peer.Request(Padded(kGet, kMaxHeaderListBytes));
  peer.Exchange();
  EXPECT_FALSE(peer.Seen(next).reset);
  EXPECT_EQ(peer.Seen(next).Header(":status"), "431");
  EXPECT_FALSE(peer.GoawaySeen());
  EXPECT_FALSE(peer.Server().Done());
}

// Past the limit the request is answered without its headers, as its path
// asks; far past it its stream is reset at once. Either way its neighbour and
// the connection go on, and the next block is read as well.
TEST(Http2Session, AHeaderBlockPastTheLimitIsRefusedAlone) {
  struct Case {
    const char* name;
    Fields fields;
    const char* status;       // of the answer, none for a reset
    const char* grpc_status;  // of a gRPC answer
    uint32_t reset_code;
  } cases[] = {
      {"on an HTTP path", Padded(kGet, kMaxHeaderListBytes), "431", "", 0},
      {"on a gRPC path",
       Padded({{":method", "POST"}, {":path", "/fendal.store.v1.Store/Noop"}, {"content-type", "application/grpc"}},
              kMaxHeaderListBytes),
       "200", "8", 0},
      {"far past the limit", Padded(kGet, 5 * kMaxHeaderListBytes), "", "", NGHTTP2_ENHANCE_YOUR_CALM},
  };
  for (const Case& c : cases) {
    Peer peer(Options());
    const int32_t neighbour = peer.Request(kUpload, false);
    peer.Exchange();
    for (int round = 0; round < 2; ++round) {
      const int32_t id = peer.Request(c.fields);
      peer.Exchange();
      const Peer::Stream& seen = peer.Seen(id);
      EXPECT_EQ(seen.Header(":status"), c.status) << c.name << " " << round;
      EXPECT_EQ(seen.Header("grpc-status"), c.grpc_status) << c.name << " " << round;
      if (std::string(c.status) == "431") {
        EXPECT_EQ(seen.body, kTooLargeText) << c.name;
      }
      EXPECT_EQ(seen.reset_code, c.reset_code) << c.name << " " << round;
      EXPECT_TRUE(seen.closed) << c.name << " " << round;
    }
    EXPECT_FALSE(peer.Seen(neighbour).closed) << c.name;
    EXPECT_FALSE(peer.GoawaySeen()) << c.name;
    EXPECT_FALSE(peer.Server().Done()) << c.name;
  }
}

// An answer whose client keeps the stream's window shut is reset once it has
// waited the write limit since the last frame it could send.
TEST(Http2Session, TheSweepResetsAnAnswerWhoseWindowStaysShut) {
  const Clock::duration limit = Options().limits.write_timeout;
  struct Case {
    const char* name;
    int32_t opens;  // what the client grants after the first sweep
    std::vector<std::pair<Clock::duration, bool>> sweeps;  // since the first, and whether it resets
    size_t body;
    bool reset;
  } cases[] = {
      {"its window stays shut", 0, {{limit - 1ms, false}, {limit, true}}, 0, true},
      {"its window opens", 1 << 16, {{limit, false}, {3 * limit, false}}, std::string(kTooLargeText).size(), false},
      {"its window opens a little: it moves, then stalls again",
       10,
       {{limit, false}, {2 * limit, false}, {3 * limit, true}},
       10,
       true},
  };
  for (const Case& c : cases) {
    Peer peer(Options(0));
    const int32_t id = peer.Request(Padded(kGet, kMaxHeaderListBytes));
    peer.Exchange();
    ASSERT_EQ(peer.Seen(id).Header(":status"), "431") << c.name;
    const Clock::time_point start = Clock::now() + 1h;
    EXPECT_FALSE(peer.Server().Sweep(start)) << c.name;
    if (c.opens) {
      peer.OpenWindow(id, c.opens);
      peer.Exchange();
    }
    for (const auto& [at, resets] : c.sweeps) {
      EXPECT_EQ(peer.Server().Sweep(start + at), resets) << c.name;
      peer.Exchange();
    }
    const Peer::Stream& seen = peer.Seen(id);
    EXPECT_EQ(seen.body.size(), c.body) << c.name;
    EXPECT_EQ(seen.reset_code, c.reset ? uint32_t(NGHTTP2_CANCEL) : 0u) << c.name;
    EXPECT_TRUE(seen.closed) << c.name;
    EXPECT_TRUE(peer.Server().Idle()) << c.name;
  }
}

}  // namespace
}  // namespace fendal::net
