// The front's gRPC calls: those it serves itself answer as those that go
// through gRPC's server, the same headers, messages and trailers, byte for
// byte, for answers and for failures, unary and streaming; the handler sees the call's
// metadata, and its context ends with the deadline or when the client resets
// the stream; a handler that blocks holds up neither its connection nor its
// event loop; a stream that waits holds no thread; a cancelled upload stores
// nothing; a slow reader holds a download back; whatever serves a call, and
// however it ends, gives back what it held.
#include "net/front.h"

#include <zlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "e2e/front/h2_client.h"
#include "net/router.h"
#include "redis/client.h"
#include "redis/options.h"
#include "redis/state_dao.h"
#include "redis/subscriber.h"
#include "redis/tokens_dao.h"
#include "service/direct_calls.h"
#include "service/device_tunnel.h"
#include "service/grpc_server.h"
#include "service/grpc_store_service.h"
#include "support/handler_fixture.h"
#include "support/redis_servers.h"
#include "util/id.h"
#include "util/url.h"

namespace fendal::service::testing {
namespace {

using namespace std::chrono_literals;
using ::fendal::testing::Fields;
using ::fendal::testing::GrpcFrame;
using ::fendal::testing::H2Client;
using ::fendal::testing::H2Response;

constexpr const char* kFindDevice = "/fendal.store.v1.Store/FindDevice";
constexpr const char* kDownload = "/fendal.store.v1.Store/StreamDownloadedFile";
constexpr const char* kUpload = "/fendal.store.v1.Store/StreamUploadedFile";
constexpr const char* kOutbox = "/fendal.store.v1.Store/StreamDeviceTunnelOutbox";

// FindDevice of "block" waits until its context is cancelled, as a store
// that does not keep to the deadline, and where nobody is told it waits (a
// library's own wait).
class BlockingDevices : public fakes::FakeDevicesDAO {
 public:
  using fakes::FakeDevicesDAO::FakeDevicesDAO;
  Result<model::Device> FindByID(const Context& ctx, const std::string& id) override {
    // "wait" waits as a store does, telling the front it will.
    if (id == "wait") {
      if (Error err = ctx.SleepFor(50ms)) return err;
      return dao::ErrNotFound;
    }
    // "stall" waits as on a store that answers nothing, until its context
    // ends.
    if (id == "stall") {
      ++stalled;
      Error err = ctx.SleepFor(60s);
      --stalled;
      return err ? err : Error::New("never ended");
    }
    // "hold" waits until the test lets it go, then finds "held".
    if (id == "hold") {
      while (!release.load() && !ctx.Err()) std::this_thread::sleep_for(1ms);
      return fakes::FakeDevicesDAO::FindByID(ctx, "held");
    }
    // "late" finds "held" once the deadline has passed, holding its thread
    // (and the loop lent to it) until then.
    if (id == "late") {
      while (ctx.Deadline() && Context::Clock::now() < *ctx.Deadline()) std::this_thread::sleep_for(100us);
      return fakes::FakeDevicesDAO::FindByID(ctx, "held");
    }
    if (id != "block") return fakes::FakeDevicesDAO::FindByID(ctx, id);
    ++waiting;
    for (auto until = Context::Clock::now() + 10s; !ctx.Err().Is(ErrCanceled) && Context::Clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    ended_at = std::chrono::steady_clock::now().time_since_epoch().count();
    ++ended;
    return ctx.Err().Is(ErrCanceled) ? ErrCanceled : Error::New("never cancelled");
  }
  std::atomic<int> waiting{0}, ended{0}, stalled{0};
  std::atomic<bool> release{false};
  std::atomic<int64_t> ended_at{0};
};

class FrontCallsTest : public HandlerTest {
 protected:
  BlockingDevices blocking{&faults};
  fakes::FakeFilesDAO files{&faults};

  void SetUp() override {
    HandlerTest::SetUp();
    deps.devices_dao = &blocking;
    deps.files_dao = &files;
    if (std::string url = redis::testing::Env("FENDAL_TEST_REDIS_URL"); !url.empty()) {
      redis_ = std::move(redis::RedisClient::New(*redis::OptionsFromURL(*util::ParseURL(url)))).value();
      deps.redis_client = redis_.get();
      tokens_ = redis::NewTokensDAO(redis_.get());
      state_ = redis::NewStateDAO(redis_.get());
      deps.tokens_dao = tokens_.get();
      deps.state_dao = state_.get();
    }
    direct_ = std::make_unique<DirectCalls>(&Store());
    grpc_service_ = std::make_unique<GrpcStoreService>(Store());
    GrpcServerOptions options;
    options.listen_address = "127.0.0.1:0";
    options.selected_port = &server_port_;
    auto server = NewGrpcServer(grpc_service_.get(), options);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(server).value();
    StartFronts({.limits = limits_});
  }
  // The front that goes through gRPC's server, then the one that serves
  // directly.
  void StartFronts(const net::FrontOptions& options) {
    fronts_.clear();
    for (bool direct : {false, true}) {
      auto front = net::Front::Listen(0, &router_, options);
      ASSERT_TRUE(front.ok()) << front.error().Text();
      (*front)->SetGrpcServer(server_.get());
      if (direct) (*front)->SetDirectCalls(direct_.get());
      ASSERT_FALSE((*front)->Start());
      fronts_.push_back(std::move(front).value());
    }
  }
  void TearDown() override {
    fronts_.clear();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
    HandlerTest::TearDown();
  }
  uint16_t Port(bool direct) const { return fronts_[direct ? 1 : 0]->Port(); }
  // The port of gRPC's own server, which the front that does not serve the
  // calls itself hands them to.
  uint16_t ServerPort() const { return static_cast<uint16_t>(server_port_); }

  net::FrontLimits limits_;
  net::Router router_;
  std::unique_ptr<redis::RedisClient> redis_;  // with FENDAL_TEST_REDIS_URL, and its stores
  std::unique_ptr<dao::TokensDAO> tokens_;
  std::unique_ptr<dao::StateDAO> state_;
  std::unique_ptr<DirectCalls> direct_;
  std::unique_ptr<GrpcStoreService> grpc_service_;
  std::unique_ptr<::grpc::Server> server_;
  int server_port_ = 0;
  std::vector<std::unique_ptr<net::Front>> fronts_;
};

// The front whose streams open at once are bounded low.
class FrontCallsFewStreamsTest : public FrontCallsTest {
 protected:
  void SetUp() override {
    limits_.max_open_streams = 3;
    FrontCallsTest::SetUp();
  }
};

// What `bytes` become with gzip.
std::string Gzip(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A gRPC message compressed with gzip.
std::string GzipFrame(const std::string& message) {
  std::string framed = GrpcFrame(Gzip(message));
  framed[0] = 1;
  return framed;
}

template <class M>
std::string Serialized(std::function<void(M&)> fill) {
  M m;
  fill(m);
  return m.SerializeAsString();
}

// The threads of this process.
int Threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

std::string FindDevice(const std::string& id) {
  pb::FindDeviceRequest req;
  req.set_id(id);
  return req.SerializeAsString();
}

// A message whose compressed flag is set, its bytes as given.
std::string CompressedFrame(const std::string& bytes) {
  std::string frame = GrpcFrame(bytes);
  frame[0] = '\x01';
  return frame;
}

// An upsert whose error text carries a reset time of `n` bytes.
std::string UpsertWithBadTime(size_t n) {
  pb::UpsertRedfishComputerSystemRequest req;
  req.set_id("d1");
  req.mutable_redfish_computer_system()->set_last_reset_time(std::string(n, 'x'));
  return GrpcFrame(req.SerializeAsString());
}

// Counts of a front's calls of one kind.
net::Front::Stats::Calls CallsOf(const net::Front& front, net::CallClass kind) {
  return front.GetStats().calls[static_cast<size_t>(kind)];
}

// A call's status and message, as "8 Too many ..." ("0 " for OK).
std::string StatusOf(H2Client& client, int32_t stream) {
  const H2Response& r = client.Response(stream);
  return r.Header("grpc-status") + " " + r.Header("grpc-message");
}

TEST_F(FrontCallsTest, AnswersAsGrpcServerDoes) {
  blocking.Add("d1");
  model::FileInfo stored;
  stored.ID = "f1";
  files.Put(stored, model::Bytes(250000, 'x'));
  const std::string download = GrpcFrame(Serialized<pb::StreamDownloadedFileRequest>([](auto& r) { r.set_id("f1"); }));
  const std::string no_info = GrpcFrame(Serialized<pb::StreamUploadedFileRequest>([](auto& r) { r.set_chunk("c"); }));
  struct Case {
    const char* name;
    std::string path;
    std::string body;  // as sent, prefixes included
    Fields headers;
    bool end;
    const char* status;  // grpc-status expected
    bool served_directly;
    // Compared with gRPC's server on its own port: through the front, its
    // streams' answers come in other frames (headers, then trailers alone).
    bool against_server = false;
  };
  const std::string block = GrpcFrame(FindDevice("block")), d1 = GrpcFrame(FindDevice("d1"));
  const char* upsert = "/fendal.store.v1.Store/UpsertRedfishComputerSystem";
  Fields large_metadata;
  for (int i = 0; i < 20; ++i) large_metadata.emplace_back("x-big-" + std::to_string(i), std::string(4000, 'v'));
  const std::vector<Case> cases = {
      {"found", kFindDevice, d1, {}, true, "0", true},
      {"not found", kFindDevice, GrpcFrame(FindDevice("nope")), {}, true, "5", true},
      {"no id", kFindDevice, GrpcFrame(""), {}, true, "5", true},
      {"message does not parse", kFindDevice, GrpcFrame("\xff\xff\xff"), {}, true, "13", true},
      {"deadline passes", kFindDevice, block, {{"grpc-timeout", "200m"}}, true, "4", true},
      {"the farthest deadline", kFindDevice, d1, {{"grpc-timeout", "99999999H"}}, true, "0", true},
      // What the front leaves to gRPC's server, or answers before any handler.
      {"empty message", "/fendal.store.v1.Store/Noop", GrpcFrame(""), {}, true, "0", true},
      {"two messages", kFindDevice, d1 + d1, {}, true, "0", false},
      {"a server stream of two messages", kDownload, download + download, {}, true, "0", false},
      {"gzip named, not compressed", kFindDevice, d1, {{"grpc-encoding", "gzip"}}, true, "0", true},
      {"compressed", kFindDevice, GzipFrame(FindDevice("d1")), {{"grpc-encoding", "gzip"}}, true, "0", true},
      // Streams: messages, then the status; failures before any message.
      {"a download", kDownload, download, {}, true, "0", true, true},
      {"a compressed request of a stream", kDownload,
       GzipFrame(Serialized<pb::StreamDownloadedFileRequest>([](auto& r) { r.set_id("f1"); })),
       {{"grpc-encoding", "gzip"}}, true, "0", true, true},
      {"a download of no file", kDownload,
       GrpcFrame(Serialized<pb::StreamDownloadedFileRequest>([](auto& r) { r.set_id("nope"); })), {}, true, "13",
       true, true},
      {"a stream request that does not parse", kDownload, GrpcFrame("\xff\xff\xff"), {}, true, "13", true, true},
      {"a metrics stream without a store", "/fendal.store.v1.Store/StreamAccountMetrics",
       GrpcFrame(Serialized<pb::StreamAccountMetricsRequest>([](auto& r) { r.set_frequency(1); })), {}, true, "14",
       true, true},
      {"an upload without its file info", kUpload, no_info, {}, true, "3", true, true},
      {"unknown method", "/fendal.store.v1.Store/Nope", GrpcFrame(""), {}, true, "12", false},
      {"oversized prefix", kFindDevice, std::string("\x00\x7f\xff\xff\xff", 5) + "xx", {}, false, "8", false},
      {"gzip that does not inflate", kFindDevice, CompressedFrame("not gzip"), {{"grpc-encoding", "gzip"}}, true, "13",
       false},
      {"unknown encoding, plain message", kFindDevice, d1, {{"grpc-encoding", "br"}}, true, "0", true},
      {"unknown encoding, compressed message", kFindDevice, CompressedFrame("x"), {{"grpc-encoding", "br"}}, true,
       "12", false},
      {"metadata past the header limit", kFindDevice, d1, large_metadata, true, "8", false},
      // Error texts of any length are answered, cut to what a client takes.
      {"error text of 1 KiB", upsert, UpsertWithBadTime(1024), {}, true, "13", true},
      {"error text of 70,000 bytes", upsert, UpsertWithBadTime(70000), {}, true, "13", true},
      {"error text of 1 MiB", upsert, UpsertWithBadTime(1 << 20), {}, true, "13", true},
  };
  for (const Case& c : cases) {
    H2Response answers[2];
    uint64_t direct_before = fronts_[1]->GetStats().direct_calls, served_directly = 0;
    for (bool direct : {false, true}) {
      H2Client client(direct || !c.against_server ? Port(direct) : ServerPort());
      ASSERT_TRUE(client.Start());
      int32_t stream = client.GrpcCall(c.path, c.body, c.headers, c.end);
      ASSERT_TRUE(client.WaitClosed(stream, 10s)) << c.name << " direct=" << direct;
      answers[direct] = client.Response(stream);
      served_directly = fronts_[1]->GetStats().direct_calls - direct_before;
      // The connection goes on.
      int32_t next = client.GrpcCall("/fendal.store.v1.Store/Noop", GrpcFrame(""));
      ASSERT_TRUE(client.WaitClosed(next)) << c.name << " direct=" << direct;
      EXPECT_EQ(client.Response(next).Header("grpc-status"), "0") << c.name << " direct=" << direct;
    }
    EXPECT_EQ(served_directly, c.served_directly ? 1u : 0u) << c.name;
    const H2Response& through = answers[0];
    const H2Response& direct = answers[1];
    EXPECT_EQ(direct.Header("grpc-status"), c.status) << c.name << ": " << direct.Header("grpc-message");
    EXPECT_EQ(direct.headers, through.headers) << c.name;
    EXPECT_EQ(direct.body, through.body) << c.name;
    EXPECT_EQ(direct.trailers, through.trailers) << c.name;
    EXPECT_EQ(direct.reset_code, through.reset_code) << c.name;
    EXPECT_LE(direct.Header("grpc-message").size(), net::kMaxStatusMessageBytes) << c.name;
  }
  // The blocked handlers were both cancelled at their deadline.
  for (int i = 0; i < 500 && blocking.ended.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(blocking.ended.load(), 2);
}

// The answers a client leaves unread hold a bounded share of memory: past
// its connection's bound a call is refused RESOURCE_EXHAUSTED, on both paths
// alike; once the client reads, the held answers arrive whole, and what they
// held comes back.
TEST_F(FrontCallsTest, UnreadAnswersAreBoundedPerConnection) {
  for (int i = 0; i < 500; ++i) blocking.Add("device-" + std::to_string(i)).Name = std::string(150, 'n');
  net::FrontOptions options;
  options.limits.connection_bytes = 256 << 10;  // room for two answers of about 100 KB
  StartFronts(options);
  const std::string list = GrpcFrame(pb::FindDevicesRequest().SerializeAsString());
  for (bool direct : {false, true}) {
    H2Client::Options unread;
    unread.window = 0;
    H2Client client(Port(direct), unread);
    ASSERT_TRUE(client.Start());
    std::vector<int32_t> calls;
    for (int i = 0; i < 6; ++i) calls.push_back(client.GrpcCall("/fendal.store.v1.Store/FindDevices", list));
    auto count = [&](auto&& pred) {
      int n = 0;
      for (int32_t id : calls) n += pred(client.Response(id)) ? 1 : 0;
      return n;
    };
    auto refused = [](const H2Response& r) { return r.closed && r.Header("grpc-status") == "8"; };
    auto held = [](const H2Response& r) { return !r.closed && r.Status() == 200; };
    ASSERT_TRUE(client.RunUntil([&] { return count(refused) == 4 && count(held) == 2; }, 30s)) << "direct=" << direct;
    EXPECT_GT(fronts_[direct]->GetStats().buffered_bytes, 180u << 10) << "direct=" << direct;
    client.SetWindow(1 << 20);
    ASSERT_TRUE(client.RunUntil([&] { return count([](const H2Response& r) { return r.closed; }) == 6; }, 30s));
    for (int32_t id : calls) {
      const H2Response& r = client.Response(id);
      if (refused(r)) continue;
      EXPECT_EQ(r.Header("grpc-status"), "0") << "direct=" << direct;
      pb::FindDevicesResponse answer;
      ASSERT_GT(r.body.size(), 5u);
      ASSERT_TRUE(answer.ParseFromString(r.body.substr(5))) << "direct=" << direct;
      EXPECT_EQ(answer.devices_size(), 500) << "direct=" << direct;
    }
    EXPECT_EQ(fronts_[direct]->GetStats().buffered_bytes, 0u) << "direct=" << direct;
    int32_t again = client.GrpcCall("/fendal.store.v1.Store/FindDevices", list);
    ASSERT_TRUE(client.WaitClosed(again, 30s));
    EXPECT_EQ(client.Response(again).Header("grpc-status"), "0") << "direct=" << direct;
  }
}

// Clients that never read hold back themselves, not the others: beyond its
// share a connection takes no room that the process keeps for the others,
// and its later calls wait until it reads, while a client that reads gets
// every answer. Once a silent client reads, its answers come, and so do
// those of the calls it held back.
TEST_F(FrontCallsTest, ClientsThatDoNotReadHoldBackOnlyThemselves) {
  for (int i = 0; i < 500; ++i) blocking.Add("device-" + std::to_string(i)).Name = std::string(150, 'n');
  net::FrontOptions options;
  // Room for about twenty answers of 100 KB, five on one connection, one of
  // them within its share; beyond their shares connections leave the last
  // two to the others.
  options.limits.buffered_bytes = 2 << 20;
  options.limits.connection_bytes = 512 << 10;
  options.limits.connection_share = 128 << 10;
  options.limits.buffered_reserve = 256 << 10;
  StartFronts(options);
  const net::Front& front = *fronts_[1];
  const std::string list = GrpcFrame(pb::FindDevicesRequest().SerializeAsString());
  constexpr const char* kFindDevices = "/fendal.store.v1.Store/FindDevices";
  std::vector<std::unique_ptr<H2Client>> silent;
  std::vector<std::vector<int32_t>> calls(4);
  for (size_t c = 0; c < calls.size(); ++c) {
    auto& client = silent.emplace_back(std::make_unique<H2Client>(Port(true), H2Client::Options{.window = 0}));
    ASSERT_TRUE(client->Start());
  }
  auto run_silent = [&](std::function<bool()> done) {
    for (auto until = std::chrono::steady_clock::now() + 20s; !done() && std::chrono::steady_clock::now() < until;)
      for (auto& client : silent) client->RunUntil([] { return false; }, 5ms);
    return done();
  };
  // Each call is answered, held unread, refused, or held back: a call that
  // comes once its connection is past its share waits to start.
  auto settled = [&] {
    size_t waiting = 0;
    for (size_t c = 0; c < silent.size(); ++c)
      for (int32_t id : calls[c])
        if (const H2Response& r = silent[c]->Response(id); !r.closed && r.Status() != 200) ++waiting;
    return waiting == front.GetStats().held_back_calls;
  };
  // One connection after the other, each settled before the next, so that
  // a busy machine cannot order them otherwise: the first three take all
  // they may, and the last still gets past its share before the room kept
  // for the others stops it.
  for (size_t c = 0; c < silent.size(); ++c) {
    for (int i = 0; i < 8; ++i) calls[c].push_back(silent[c]->GrpcCall(kFindDevices, list));
    ASSERT_TRUE(run_silent(settled)) << c;
  }
  const size_t held_back = front.GetStats().held_back_calls;
  EXPECT_LE(front.GetStats().buffered_bytes, options.limits.buffered_bytes - options.limits.buffered_reserve +
                                                  silent.size() * options.limits.connection_share);
  std::vector<int32_t> later;
  for (size_t c = 0; c < silent.size(); ++c) later.push_back(silent[c]->GrpcCall(kFindDevices, list));
  ASSERT_TRUE(run_silent([&] { return front.GetStats().held_back_calls == held_back + silent.size(); }));

  H2Client reader(Port(true));
  ASSERT_TRUE(reader.Start());
  for (int i = 0; i < 20; ++i) {
    const int32_t stream = reader.GrpcCall(kFindDevices, list);
    ASSERT_TRUE(reader.WaitClosed(stream, 10s)) << i;
    ASSERT_EQ(reader.Response(stream).Header("grpc-status"), "0") << i << ": " << StatusOf(reader, stream);
    pb::FindDevicesResponse answer;
    ASSERT_TRUE(answer.ParseFromString(reader.Response(stream).body.substr(5)));
    EXPECT_EQ(answer.devices_size(), 500);
  }

  H2Client& first = *silent[0];
  calls[0].push_back(later[0]);
  const size_t held_back_before = front.GetStats().held_back_calls;
  std::set<int32_t> first_held_back;  // later[0] among them
  for (int32_t id : calls[0])
    if (const H2Response& r = first.Response(id); !r.closed && r.Status() != 200) first_held_back.insert(id);
  ASSERT_TRUE(first_held_back.contains(later[0]));
  first.SetWindow(1 << 20);
  ASSERT_TRUE(first.RunUntil(
      [&] {
        for (int32_t id : calls[0])
          if (!first.Response(id).closed) return false;
        return true;
      },
      20s));
  int answered = 0, held_back_answered = 0;
  for (int32_t id : calls[0]) {
    const std::string status = StatusOf(first, id);
    if (status == "0 ") {
      ++answered;
      held_back_answered += first_held_back.contains(id);
    } else {
      EXPECT_EQ(status, "8 Too many answers waiting to be read; try again later");
    }
  }
  EXPECT_GE(answered, 2);
  // The calls it held back start together once it reads: those whose answers
  // find room are answered, in whatever order their handlers end.
  EXPECT_GE(held_back_answered, 1);
  EXPECT_EQ(front.GetStats().held_back_calls, held_back_before - first_held_back.size());
}

TEST_F(FrontCallsTest, HandlerSeesTheMetadataAndEndsWithTheStream) {
  // The acting account comes from the call's metadata, the first value of several.
  blocking.Add("d2");
  pb::DeleteDeviceRequest del;
  del.set_id("d2");
  H2Client client(Port(true));
  ASSERT_TRUE(client.Start());
  uint64_t direct_before = fronts_[1]->GetStats().direct_calls;
  int32_t stream = client.GrpcCall("/fendal.store.v1.Store/DeleteDevice", GrpcFrame(del.SerializeAsString()),
                                   {{"currentuserid", "u1"}, {"currentuserid", "u2"}});
  ASSERT_TRUE(client.WaitClosed(stream));
  EXPECT_EQ(client.Response(stream).Header("grpc-status"), "0") << client.Response(stream).Header("grpc-message");
  {
    std::lock_guard lock(faults.mu);
    EXPECT_EQ(blocking.calls.back(), "DeleteSoftlyByID d2 by u1");
  }
  // A reset stream cancels the handler's context at once.
  stream = client.GrpcCall(kFindDevice, GrpcFrame(FindDevice("block")));
  ASSERT_TRUE(client.RunUntil([&] { return blocking.waiting.load() == 1; }));
  auto reset_at = std::chrono::steady_clock::now();
  client.Reset(stream);
  client.RunUntil([&] { return blocking.ended.load() == 1; }, 2s);
  ASSERT_EQ(blocking.ended.load(), 1);
  // Not polled for: the cancellation reaches the handler as the reset arrives.
  EXPECT_LT(std::chrono::steady_clock::duration(blocking.ended_at.load()) - reset_at.time_since_epoch(), 30ms);
  EXPECT_EQ(fronts_[1]->GetStats().direct_calls - direct_before, 2u);
  // The connection goes on.
  stream = client.GrpcCall(kFindDevice, GrpcFrame(FindDevice("d2")));
  ASSERT_TRUE(client.WaitClosed(stream));
  EXPECT_EQ(client.Response(stream).Header("grpc-status"), "0");
}

// A burst of cancellations of calls already started (as when a store stalls
// and the calls of one client time out together) costs the client nothing:
// the call in flight through it answers, and so do the next calls on the
// same connection.
TEST_F(FrontCallsTest, CancellationBurstKeepsTheConnection) {
  blocking.Add("held");
  H2Client client(Port(true));
  ASSERT_TRUE(client.Start());
  int32_t in_flight = client.GrpcCall(kFindDevice, GrpcFrame(FindDevice("hold")));
  // About 1,500 calls in waves of the 99 other streams the connection may have open.
  int blocked = 0;
  for (int wave = 0; wave < 15; ++wave) {
    std::vector<int32_t> calls;
    for (int i = 0; i < 99; ++i) calls.push_back(client.GrpcCall(kFindDevice, GrpcFrame(FindDevice("block"))));
    blocked += 99;
    ASSERT_TRUE(client.RunUntil([&] { return blocking.waiting.load() >= blocked; }, 10s)) << "wave " << wave;
    for (int32_t id : calls) client.Reset(id);
    // Their handlers end at once, and give their slots back for the next wave.
    ASSERT_TRUE(client.RunUntil([&] { return blocking.ended.load() >= blocked; }, 10s)) << "wave " << wave;
  }
  blocking.release = true;
  ASSERT_TRUE(client.WaitClosed(in_flight));
  EXPECT_EQ(client.Response(in_flight).Header("grpc-status"), "0");
  for (const char* id : {"held", "nope"}) {
    int32_t next = client.GrpcCall(kFindDevice, GrpcFrame(FindDevice(id)));
    ASSERT_TRUE(client.WaitClosed(next)) << id;
    EXPECT_EQ(client.Response(next).Header("grpc-status"), std::string(id) == "held" ? "0" : "5") << id;
  }
  EXPECT_FALSE(client.GoawayReceived());
}

// With MongoDB stalled and a thousand calls waiting on it (its budget's
// worth running, the others in line), the calls that need only Redis, the
// metrics store or no store answer at once: each has a budget of its own.
TEST_F(FrontCallsTest, AStalledStoreHoldsUpOnlyItsOwnCalls) {
  if (!redis_) GTEST_SKIP() << "FENDAL_TEST_REDIS_URL is not set";
  constexpr int kStalled = 1000;
  const net::Front& front = *fronts_[1];
  H2Client stalled(Port(true));
  ASSERT_TRUE(stalled.Start());
  for (int i = 0; i < kStalled; ++i)
    stalled.GrpcCall(kFindDevice, GrpcFrame(FindDevice("stall")), {{"grpc-timeout", "30S"}});
  ASSERT_TRUE(stalled.RunUntil(
      [&] {
        return blocking.stalled.load() == int(net::kMaxMongoCalls) &&
               CallsOf(front, net::CallClass::Mongo).waiting == kStalled - net::kMaxMongoCalls;
      },
      20s))
      << blocking.stalled.load() << " running, " << CallsOf(front, net::CallClass::Mongo).waiting << " in line";

  const std::string token = "token-" + NewID(), device = "device-" + NewID();
  struct Case {
    const char* method;
    std::string request;
    const char* status;
  } cases[] = {
      {"Noop", "", "0"},
      {"CreateTokens", Serialized<pb::CreateTokensRequest>([&](auto& r) {
         r.set_access_token(token);
         r.set_refresh_token(token + "-refresh");
         r.mutable_token_ttl()->set_seconds(60);
         r.mutable_refresh_token_ttl()->set_seconds(60);
       }),
       "0"},
      {"FindAccessToken", Serialized<pb::FindAccessTokenRequest>([&](auto& r) { r.set_id(token); }), "0"},
      {"TrackActiveDevice", Serialized<pb::TrackActiveDeviceRequest>([&](auto& r) {
         r.set_device_id(device);
         r.set_ttl_secs(60);
       }),
       "0"},
      {"DeviceTunnelEnqueueToDeviceOutbox", Serialized<pb::DeviceTunnelEnqueueToDeviceOutboxRequest>([&](auto& r) {
         r.set_device_id(device);
         r.set_message_json("{}");
       }),
       "0"},
      {"StoreMetrics", "", "14"},  // none configured here: it says so at once
  };
  H2Client other(Port(true));
  ASSERT_TRUE(other.Start());
  for (const Case& c : cases) {
    const int32_t stream = other.GrpcCall(std::string("/fendal.store.v1.Store/") + c.method, GrpcFrame(c.request));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.WaitClosed(stream, 5s)) << c.method;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms) << c.method;
    EXPECT_EQ(other.Response(stream).Header("grpc-status"), c.status) << c.method << ": " << StatusOf(other, stream);
  }
  EXPECT_EQ(blocking.stalled.load(), int(net::kMaxMongoCalls));
  EXPECT_EQ(CallsOf(front, net::CallClass::Mongo).refused, 0u);
  EXPECT_EQ(CallsOf(front, net::CallClass::Redis).waiting, 0u);
}

// Calls past their budget wait in line for as long as their deadlines allow,
// as calls that reached a stalled store do, and end DEADLINE_EXCEEDED with
// them, not before; one whose client resets it leaves the line at once.
TEST_F(FrontCallsTest, CallsInLineWaitUntilTheirDeadline) {
  constexpr int kCalls = 1100, kReset = 50;
  const net::Front& front = *fronts_[1];
  std::vector<std::unique_ptr<H2Client>> clients;
  std::vector<std::pair<H2Client*, int32_t>> calls;
  for (int c = 0; c < 4; ++c) {
    auto& client = clients.emplace_back(std::make_unique<H2Client>(Port(true)));
    ASSERT_TRUE(client->Start());
  }
  auto run_until = [&](std::function<bool()> done, std::chrono::steady_clock::time_point until) {
    while (!done() && std::chrono::steady_clock::now() < until)
      for (auto& client : clients) client->RunUntil([] { return false; }, 5ms);
    return done();
  };
  // The calls that take the slots outlive the others' deadline, so that
  // those in line run out of time there, however late a busy machine runs
  // their timers.
  for (size_t i = 0; i < net::kMaxMongoCalls; ++i) {
    H2Client& client = *clients[i % clients.size()];
    calls.emplace_back(&client, client.GrpcCall(kFindDevice, GrpcFrame(FindDevice("stall")), {{"grpc-timeout", "4S"}}));
  }
  ASSERT_TRUE(run_until([&] { return CallsOf(front, net::CallClass::Mongo).in_progress == net::kMaxMongoCalls; },
                        std::chrono::steady_clock::now() + 10s));
  const auto sent = std::chrono::steady_clock::now();
  for (int i = net::kMaxMongoCalls; i < kCalls; ++i) {
    H2Client& client = *clients[i % clients.size()];
    calls.emplace_back(&client, client.GrpcCall(kFindDevice, GrpcFrame(FindDevice("stall")), {{"grpc-timeout", "2S"}}));
  }
  auto in_line = [&](size_t n) { return [&front, n] { return CallsOf(front, net::CallClass::Mongo).waiting == n; }; };
  ASSERT_TRUE(run_until(in_line(kCalls - net::kMaxMongoCalls), sent + 1200ms))
      << CallsOf(front, net::CallClass::Mongo).waiting << " in line";
  // Others join the line, and their clients give up on them.
  H2Client& leaving = *clients.emplace_back(std::make_unique<H2Client>(Port(true)));
  ASSERT_TRUE(leaving.Start());
  std::vector<int32_t> left;
  for (int i = 0; i < kReset; ++i) left.push_back(leaving.GrpcCall(kFindDevice, GrpcFrame(FindDevice("stall"))));
  ASSERT_TRUE(run_until(in_line(kCalls + kReset - net::kMaxMongoCalls), sent + 1500ms));
  for (int32_t stream : left) leaving.Reset(stream);
  ASSERT_TRUE(run_until(in_line(kCalls - net::kMaxMongoCalls), sent + 1700ms));
  // Nothing ends early.
  run_until([] { return false; }, sent + 1900ms);
  int closed = 0;
  for (auto& [client, stream] : calls) closed += client->Response(stream).closed ? 1 : 0;
  EXPECT_EQ(closed, 0);

  std::map<std::string, int> statuses;
  for (auto& [client, stream] : calls) {
    ASSERT_TRUE(client->WaitClosed(stream, 5s));
    ++statuses[StatusOf(*client, stream)];
  }
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"4 Deadline Exceeded", kCalls}}));
  // Those in line ran out of time there.
  EXPECT_EQ(CallsOf(front, net::CallClass::Mongo).timed_out, kCalls - net::kMaxMongoCalls);
  EXPECT_EQ(CallsOf(front, net::CallClass::Mongo).refused, 0u);
  // The slots are back for the next calls.
  blocking.Add("d1");
  const int32_t next = clients[0]->GrpcCall(kFindDevice, GrpcFrame(FindDevice("d1")));
  ASSERT_TRUE(clients[0]->WaitClosed(next));
  EXPECT_EQ(clients[0]->Response(next).Header("grpc-status"), "0");
}

// A line holds a bounded number of calls: past it a call is refused at
// once, RESOURCE_EXHAUSTED; and a call without a deadline waits for a
// bounded time, then is refused so.
TEST_F(FrontCallsTest, ALineIsBoundedInLengthAndInTime) {
  net::FrontOptions options;
  options.limits.queued_calls = 20;
  options.limits.queue_without_deadline = 700ms;
  StartFronts(options);
  const net::Front& front = *fronts_[1];
  H2Client client(Port(true));
  ASSERT_TRUE(client.Start());
  for (size_t i = 0; i < net::kMaxMongoCalls; ++i)
    client.GrpcCall(kFindDevice, GrpcFrame(FindDevice("stall")), {{"grpc-timeout", "20S"}});
  ASSERT_TRUE(client.RunUntil([&] { return blocking.stalled.load() == int(net::kMaxMongoCalls); }, 20s));
  std::vector<int32_t> in_line, refused;
  const auto queued = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) in_line.push_back(client.GrpcCall(kFindDevice, GrpcFrame(FindDevice("stall"))));
  ASSERT_TRUE(client.RunUntil([&] { return CallsOf(front, net::CallClass::Mongo).waiting == 20; }));
  const auto full = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i)
    refused.push_back(client.GrpcCall(kFindDevice, GrpcFrame(FindDevice("stall")), {{"grpc-timeout", "20S"}}));
  for (int32_t stream : refused) {
    ASSERT_TRUE(client.WaitClosed(stream));
    EXPECT_EQ(StatusOf(client, stream), "8 Too many calls in progress; try again later");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - full, 500ms);
  for (int32_t stream : in_line) {
    ASSERT_TRUE(client.WaitClosed(stream, 5s));
    EXPECT_EQ(StatusOf(client, stream), "8 Too many calls in progress; try again later");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - queued, 700ms);
  const net::Front::Stats::Calls mongo = CallsOf(front, net::CallClass::Mongo);
  EXPECT_EQ(mongo.refused, 5u);
  EXPECT_EQ(mongo.timed_out, 20u);
  EXPECT_EQ(mongo.waiting, 0u);
}

// An answer that comes once the call's deadline has passed is the
// deadline's, also when it comes before the deadline's timer has run (here
// the handler holds the loop that runs it).
TEST_F(FrontCallsTest, AnAnswerPastTheDeadlineIsDeadlineExceeded) {
  blocking.Add("held");
  H2Client client(Port(true));
  ASSERT_TRUE(client.Start());
  for (int i = 0; i < 20; ++i) {
    int32_t stream = client.GrpcCall(kFindDevice, GrpcFrame(FindDevice("late")), {{"grpc-timeout", "3m"}});
    ASSERT_TRUE(client.WaitClosed(stream));
    EXPECT_EQ(client.Response(stream).Header("grpc-status"), "4") << i;
    EXPECT_EQ(client.Response(stream).Header("grpc-message"), "Deadline Exceeded") << i;
  }
}

// At shutdown a call in progress ends as on a dropped connection, on both
// paths: UNAVAILABLE once its handler has started (which is cancelled), its
// stream refused when nothing was done for it yet; and that within the
// shutdown's limit.
TEST_F(FrontCallsTest, CallsInProgressAtShutdownEndAsOnADroppedConnection) {
  for (bool direct : {false, true}) {
    H2Client client(Port(direct));
    ASSERT_TRUE(client.Start());
    const int ended = blocking.ended.load();
    int32_t started = client.GrpcCall(kFindDevice, GrpcFrame(FindDevice("block")));
    int32_t half_open = client.GrpcCall(kFindDevice, "", {}, false);  // no message yet
    ASSERT_TRUE(client.RunUntil([&] { return blocking.waiting.load() == ended + 1; })) << "direct=" << direct;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(fronts_[direct]->Shutdown(2s)) << "direct=" << direct;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << "direct=" << direct;
    ASSERT_TRUE(client.RunUntil(
        [&] { return client.Response(started).closed && client.Response(half_open).closed; }, 2s))
        << "direct=" << direct;
    EXPECT_EQ(client.Response(started).Header("grpc-status"), "14") << "direct=" << direct;
    EXPECT_EQ(client.Response(started).reset_code, 0u) << "direct=" << direct;
    EXPECT_EQ(client.Response(half_open).reset_code, uint32_t(NGHTTP2_REFUSED_STREAM)) << "direct=" << direct;
    for (int i = 0; i < 300 && blocking.ended.load() == ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(blocking.ended.load(), ended + 1) << "direct=" << direct;
  }
}

// The thread that reads a call runs its handler, lending it the event loop:
// calls that do not wait are all served by that thread, and the loop goes to
// another thread once a handler is about to wait.
TEST_F(FrontCallsTest, QuickCallsKeepTheirLoopAndAWaitHandsItOn) {
  blocking.Add("d4");
  H2Client client(Port(true));
  ASSERT_TRUE(client.Start());
  const auto before = fronts_[1]->GetStats();
  constexpr uint64_t kCalls = 30;
  for (uint64_t i = 0; i < kCalls; ++i) {
    int32_t stream = client.GrpcCall(kFindDevice, GrpcFrame(FindDevice("d4")));
    ASSERT_TRUE(client.WaitClosed(stream));
    ASSERT_EQ(client.Response(stream).Header("grpc-status"), "0");
  }
  auto after = fronts_[1]->GetStats();
  EXPECT_EQ(after.lent_loops - before.lent_loops, kCalls);
  // Only a thread stalled for a whole watch period loses the loop.
  EXPECT_EQ(after.handed_on_loops - before.handed_on_loops, after.watched_loops - before.watched_loops);
  EXPECT_LE(after.watched_loops - before.watched_loops, 2u);

  int32_t stream = client.GrpcCall(kFindDevice, GrpcFrame(FindDevice("wait")));
  ASSERT_TRUE(client.WaitClosed(stream));
  EXPECT_EQ(client.Response(stream).Header("grpc-status"), "5");
  const auto waited = fronts_[1]->GetStats();
  EXPECT_EQ(waited.lent_loops - after.lent_loops, 1u);
  EXPECT_EQ(waited.handed_on_loops - after.handed_on_loops, 1u);
  EXPECT_EQ(waited.watched_loops - after.watched_loops, 0u);
}

// With handlers blocked where nobody is told on connections of every loop,
// every other call on them and on new connections is answered (the watch
// takes the loops from those handlers), and the front ends with handlers
// still blocked.
TEST_F(FrontCallsTest, BlockedHandlersHoldUpNoLoop) {
  blocking.Add("d3");
  constexpr int kConnections = 8;  // two on each loop and more: they are dealt out in turn
  std::vector<std::unique_ptr<H2Client>> clients;
  std::vector<int32_t> blocked;
  for (int i = 0; i < kConnections; ++i) {
    auto& client = clients.emplace_back(std::make_unique<H2Client>(Port(true)));
    ASSERT_TRUE(client->Start());
    blocked.push_back(client->GrpcCall(kFindDevice, GrpcFrame(FindDevice("block"))));
  }
  for (int i = 0; i < 100 && blocking.waiting.load() < kConnections; ++i)
    for (auto& client : clients) client->RunUntil([] { return false; }, 10ms);
  ASSERT_EQ(blocking.waiting.load(), kConnections);
  EXPECT_GT(fronts_[1]->GetStats().watched_loops, 0u);
  clients.push_back(std::make_unique<H2Client>(Port(true)));
  ASSERT_TRUE(clients.back()->Start());
  for (auto& client : clients) {
    for (const auto& [path, body] : {std::pair<std::string, std::string>{"/fendal.store.v1.Store/Noop", ""},
                                     {kFindDevice, FindDevice("d3")}}) {
      int32_t stream = client->GrpcCall(path, GrpcFrame(body));
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(client->WaitClosed(stream, 5s)) << path;
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s) << path;
      EXPECT_EQ(client->Response(stream).Header("grpc-status"), "0") << path;
    }
  }
  // Half of them end with their streams, the others with the front.
  for (int i = 0; i < kConnections / 2; ++i) clients[i]->Reset(blocked[i]);
  for (int i = 0; i < 500 && blocking.ended.load() < kConnections / 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(blocking.ended.load(), kConnections / 2);
  const auto closing = std::chrono::steady_clock::now();
  fronts_.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
  EXPECT_EQ(blocking.ended.load(), kConnections);
}

// A grpc-js cancel() of an upload ends the request stream and resets it at
// once (an empty END_STREAM, then RST_STREAM a write later); wherever in the
// upload that comes, nothing is stored, also when the reset arrives with the
// end of the stream, or a while after it from a client that has not read
// what the server sent meanwhile. An upload that ends is stored.
TEST_F(FrontCallsTest, ACancelledUploadIsNeverStored) {
  const Fields headers = {{":method", "POST"},     {":scheme", "http"},
                          {":path", kUpload},      {":authority", "x"},
                          {"content-type", "application/grpc"}, {"te", "trailers"}};
  auto message = [](const std::string& name, const std::string& chunk) {
    return GrpcFrame(Serialized<pb::StreamUploadedFileRequest>([&](auto& r) {
      if (!name.empty()) r.mutable_file_info()->set_filename(name);
      r.set_chunk(chunk);
    }));
  };
  const std::string chunk(1000, 'c');
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A connection each: every header block is made with a fresh table.
    fendal::testing::RawH2 raw(Port(true));
    const std::string name = "cancelled-" + std::to_string(round);
    std::string bytes = fendal::testing::Frame(0x1, 0x4, 1, fendal::testing::HpackBlock(headers));
    // Before any message, after the first, or after some chunks; now and
    // then the handler is given time to read what came.
    if (round > 0) bytes += fendal::testing::Frame(0x0, 0, 1, message(name, chunk));
    for (int i = 1; i < round / 2; ++i) {
      bytes += fendal::testing::Frame(0x0, 0, 1, message("", chunk));
      if (round % 3 == 0) {
        ASSERT_TRUE(raw.Send(bytes));
        bytes.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
      }
    }
    bytes += fendal::testing::Frame(0x0, 0x1, 1, "");  // the end of the stream
    if (round % 5 == 4) {
      ASSERT_TRUE(raw.Send(bytes));
      bytes.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bytes += fendal::testing::Frame(0x3, 0, 1, std::string("\0\0\0\x08", 4));  // CANCEL
    ASSERT_TRUE(raw.Send(bytes));
    for (int i = 0; i < 500 && (files.uploads_open.load() > 0 || fronts_[1]->GetStats().live_calls > 0); ++i)
      std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(files.uploads_open.load(), 0);
  EXPECT_TRUE(files.All().empty()) << files.All().front().info.Filename;

  H2Client client(Port(true));
  ASSERT_TRUE(client.Start());
  int32_t stream = client.GrpcCall(kUpload, message("kept", chunk) + message("", chunk));
  ASSERT_TRUE(client.WaitClosed(stream));
  EXPECT_EQ(client.Response(stream).Header("grpc-status"), "0") << client.Response(stream).Header("grpc-message");
  ASSERT_EQ(files.All().size(), 1u);
  EXPECT_EQ(files.All()[0].info.Filename, "kept");
  EXPECT_EQ(files.All()[0].contents.size(), 2 * chunk.size());
}

// However a call is run (its unary handler in the front, its stream handler,
// or gRPC's server behind the front) and however it ends (answered, reset by
// its client, past its deadline, its connection dropped), it gives back what
// it held: its stream, its slot, the bytes of its request and of its answer;
// and the handler serving it returns.
TEST_F(FrontCallsTest, EveryWayOfRunningACallGivesBackWhatItHeld) {
  blocking.Add("d1");
  model::FileInfo small, big;
  small.ID = "small";
  big.ID = "big";
  files.Put(small, model::Bytes(1000, 's'));
  files.Put(big, model::Bytes(4 << 20, 'b'));
  auto download = [](const std::string& id) {
    return GrpcFrame(Serialized<pb::StreamDownloadedFileRequest>([&](auto& r) { r.set_id(id); }));
  };
  const std::string upload = GrpcFrame(Serialized<pb::StreamUploadedFileRequest>([](auto& r) {
    r.mutable_file_info()->set_filename("never-stored");
    r.set_chunk(std::string(1000, 'c'));
  }));
  const std::string list_services("\x3a\x00", 2);  // a reflection request: list_services ""
  const Fields deadline = {{"grpc-timeout", "300m"}};
  const H2Client::Options unread = {.window = 65535, .manual_flow_control = true};

  enum class End { kAnswer, kReset, kDeadline, kDrop };
  struct Case {
    const char* runner;  // what serves the call
    bool direct;         // through the front that serves Store calls itself
    End end;
    std::function<int32_t(H2Client&)> call;
    // What shows that the call is under way, before its client ends it.
    std::function<bool(H2Client&, int32_t)> under_way;
    H2Client::Options options = {};
  };
  auto blocked = [&, seen = std::make_shared<int>(0)](H2Client&, int32_t) {
    if (blocking.waiting.load() <= *seen) return false;
    *seen = blocking.waiting.load();
    return true;
  };
  auto uploading = [&](H2Client&, int32_t) { return files.uploads_open.load() > 0; };
  auto sending = [](H2Client& c, int32_t s) { return c.Response(s).data_received > 0; };
  auto none = [](H2Client&, int32_t) { return true; };
  auto find = [](const std::string& id, Fields extra = {}, bool end = true) {
    return [=](H2Client& c) { return c.GrpcCall(kFindDevice, GrpcFrame(FindDevice(id)), extra, end); };
  };
  const Case cases[] = {
      {"DirectUnaryCall", true, End::kAnswer, find("d1"), none},
      {"DirectUnaryCall", true, End::kReset, find("block"), blocked},
      {"DirectUnaryCall", true, End::kDeadline, find("block", deadline), blocked},
      {"DirectUnaryCall", true, End::kDrop, find("block"), blocked},
      {"DirectStream", true, End::kAnswer, [&](H2Client& c) { return c.GrpcCall(kDownload, download("small")); }, none},
      {"DirectStream", true, End::kReset, [&](H2Client& c) { return c.GrpcCall(kDownload, download("big")); },
       sending, unread},
      {"DirectStream", true, End::kDrop, [&](H2Client& c) { return c.GrpcCall(kDownload, download("big")); },
       sending, unread},
      {"DirectStream", true, End::kReset, [&](H2Client& c) { return c.GrpcCall(kUpload, upload, {}, false); },
       uploading},
      {"DirectStream", true, End::kDeadline,
       [&](H2Client& c) { return c.GrpcCall(kUpload, upload, deadline, false); }, uploading},
      {"BridgedCall", false, End::kAnswer, find("d1"), none},
      {"BridgedCall", false, End::kReset, find("block"), blocked},
      {"BridgedCall", false, End::kDeadline, find("block", deadline), blocked},
      {"BridgedCall", false, End::kDrop, find("block"), blocked},
      {"BridgedCall", false, End::kReset, [&](H2Client& c) { return c.GrpcCall(kDownload, download("big")); },
       sending, unread},
      // A unary call whose client has not ended its side goes to gRPC's
      // server, as one with more than one message does.
      {"BridgedCall", true, End::kReset, find("block", {}, false), blocked},
      {"BridgedCall", true, End::kAnswer,
       [&](H2Client& c) {
         return c.GrpcCall("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", GrpcFrame(list_services));
       },
       none},
  };
  for (const Case& c : cases) {
    static const char* const kEnds[] = {"answered", "reset", "past its deadline", "its connection dropped"};
    const std::string name = std::string(c.runner) + (c.direct ? " (direct front), " : " (bridging front), ") +
                             kEnds[static_cast<int>(c.end)];
    SCOPED_TRACE(name);
    auto client = std::make_unique<H2Client>(Port(c.direct), c.options);
    ASSERT_TRUE(client->Start());
    const int32_t stream = c.call(*client);
    ASSERT_TRUE(client->RunUntil([&] { return c.under_way(*client, stream); }));
    switch (c.end) {
      case End::kAnswer:
        ASSERT_TRUE(client->WaitClosed(stream));
        EXPECT_EQ(client->Response(stream).Header("grpc-status"), "0")
            << client->Response(stream).Header("grpc-message");
        break;
      case End::kDeadline:
        ASSERT_TRUE(client->WaitClosed(stream, 3s));
        EXPECT_EQ(client->Response(stream).Header("grpc-status"), "4");
        break;
      case End::kReset:
        client->Reset(stream);
        client->RunUntil([] { return false; }, 20ms);
        break;
      case End::kDrop:
        client.reset();
        break;
    }
    const net::Front& front = *fronts_[c.direct ? 1 : 0];
    auto held = [&] {
      const net::Front::Stats stats = front.GetStats();
      uint64_t slots = 0;
      for (const auto& calls : stats.calls) slots += calls.in_progress;
      return std::to_string(stats.live_calls) + " streams, " + std::to_string(slots) + " slots, " +
             std::to_string(stats.buffered_bytes) + " bytes, " +
             std::to_string(blocking.waiting.load() - blocking.ended.load()) + " handlers, " +
             std::to_string(files.uploads_open.load()) + " uploads";
    };
    const std::string nothing = "0 streams, 0 slots, 0 bytes, 0 handlers, 0 uploads";
    for (int i = 0; i < 500 && held() != nothing; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(held(), nothing);
  }
  EXPECT_EQ(files.All().size(), 2u);  // the uploads stored nothing
}

// A client that does not read holds the download's handler back: it waits
// for room, rather than the front holding the file (or refusing it).
TEST_F(FrontCallsTest, ASlowReaderHoldsADownloadBack) {
  model::FileInfo stored;
  stored.ID = "big";
  model::Bytes contents(6 << 20);
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
  files.Put(stored, contents);
  H2Client client(Port(true), {.window = 65535, .manual_flow_control = true});
  ASSERT_TRUE(client.Start());
  const std::string request = Serialized<pb::StreamDownloadedFileRequest>([](auto& r) { r.set_id("big"); });
  int32_t stream = client.GrpcCall(kDownload, GrpcFrame(request));
  client.RunUntil([] { return false; }, 500ms);
  H2Response& got = client.Response(stream);
  EXPECT_FALSE(got.closed);
  EXPECT_LE(got.data_received, 65535u);
  // Read at last, all of it comes.
  size_t consumed = 0;
  ASSERT_TRUE(client.RunUntil(
      [&] {
        if (got.data_received > consumed) {
          client.Consume(stream, got.data_received - consumed);
          consumed = got.data_received;
        }
        return got.closed;
      },
      20s));
  EXPECT_EQ(got.Header("grpc-status"), "0") << got.Header("grpc-message");
  std::string joined;
  for (size_t at = 0; at + 5 <= got.body.size();) {
    const size_t len = (size_t(uint8_t(got.body[at + 1])) << 24) | (size_t(uint8_t(got.body[at + 2])) << 16) |
                       (size_t(uint8_t(got.body[at + 3])) << 8) | size_t(uint8_t(got.body[at + 4]));
    pb::StreamDownloadedFileResponse chunk;
    ASSERT_TRUE(chunk.ParseFromString(got.body.substr(at + 5, len)));
    joined += chunk.chunk();
    at += 5 + len;
  }
  EXPECT_TRUE(joined == std::string(contents.begin(), contents.end()));
}

// Streams past the process's bound (three here, answered or not) are refused
// at once, and the connection goes on: its streams and new ones once there
// is room.
TEST_F(FrontCallsFewStreamsTest, AStreamPastTheBoundIsRefusedAtOnce) {
  H2Client client(Port(true));
  ASSERT_TRUE(client.Start());
  // Streams whose request has not come.
  std::vector<int32_t> open;
  for (int i = 0; i < 3; ++i) open.push_back(client.GrpcCall(kDownload, "", {}, false));
  const int32_t refused = client.GrpcCall("/fendal.store.v1.Store/Noop", GrpcFrame(""));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.WaitClosed(refused));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms);
  EXPECT_EQ(client.Response(refused).Header("grpc-status"), "8");
  EXPECT_EQ(client.Response(refused).Header("grpc-message"), "Too many streams open; try again later");
  for (int32_t s : open) EXPECT_FALSE(client.Response(s).closed);
  client.Reset(open[0]);
  ASSERT_TRUE(client.RunUntil([&] { return fronts_[1]->GetStats().live_calls < 3; }));
  const int32_t noop = client.GrpcCall("/fendal.store.v1.Store/Noop", GrpcFrame(""));
  ASSERT_TRUE(client.WaitClosed(noop));
  EXPECT_EQ(client.Response(noop).Header("grpc-status"), "0");
  // The others still take their requests.
  model::FileInfo stored;
  stored.ID = "f";
  files.Put(stored, model::Bytes(10, 'y'));
  const std::string request = Serialized<pb::StreamDownloadedFileRequest>([](auto& r) { r.set_id("f"); });
  client.SendData(open[1], GrpcFrame(request), true);
  ASSERT_TRUE(client.WaitClosed(open[1]));
  EXPECT_EQ(client.Response(open[1]).Header("grpc-status"), "0");
}

// A thousand outbox streams on one connection hold no thread each; every
// message enqueued reaches its own stream at once, and Noop on the busy
// connection answers at once; the subscriptions go with the streams.
TEST_F(FrontCallsTest, WaitingStreamsHoldNoThread) {
  if (!redis_) GTEST_SKIP() << "FENDAL_TEST_REDIS_URL is not set";
  constexpr int kStreams = 1000;
  H2Client client(Port(true));
  ASSERT_TRUE(client.Start());
  const std::string prefix = "dev-" + NewID() + "-";
  auto outbox = [&](int i) {
    return GrpcFrame(Serialized<pb::StreamDeviceTunnelOutboxRequest>(
        [&](auto& r) { r.set_device_id(prefix + std::to_string(i)); }));
  };
  // One first, so that what every stream shares (the subscriber) is there.
  const int32_t first = client.GrpcCall(kOutbox, outbox(-1));
  ASSERT_TRUE(client.RunUntil([&] { return redis_->Listeners().GetStats().listeners == 1; }));
  const int threads = Threads();
  std::vector<int32_t> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(client.GrpcCall(kOutbox, outbox(i)));
  ASSERT_TRUE(client.RunUntil([&] { return redis_->Listeners().GetStats().listeners == kStreams + 1; }, 20s));
  EXPECT_LT(Threads() - threads, 10) << "threads for " << kStreams << " streams";
  EXPECT_LE(redis_->Listeners().GetStats().connections, 4u);

  const int32_t noop = client.GrpcCall("/fendal.store.v1.Store/Noop", GrpcFrame(""));
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.WaitClosed(noop));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  for (int i = 0; i < kStreams; i += 97) {
    const std::string channel = OutboxChannel(prefix + std::to_string(i)), message = "m" + std::to_string(i);
    auto published = redis_->Do(Context::Background(), {"PUBLISH", channel, message});
    ASSERT_TRUE(published.ok());
    EXPECT_EQ(published->integer, 1);
    sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.RunUntil([&] { return !client.Response(streams[i]).body.empty(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    pb::StreamDeviceTunnelOutboxResponse got;
    ASSERT_TRUE(got.ParseFromString(client.Response(streams[i]).body.substr(5)));
    EXPECT_EQ(got.message_json(), "m" + std::to_string(i));
    EXPECT_TRUE(client.Response(streams[i + 1 < kStreams ? i + 1 : 0]).body.empty());
  }
  // A stream that is reset ends its listening at once; the others stay.
  for (int32_t s : streams) client.Reset(s);
  ASSERT_TRUE(client.RunUntil([&] { return redis_->Listeners().GetStats().listeners == 1; }, 10s));
  EXPECT_FALSE(client.Response(first).closed);
}

}  // namespace
}  // namespace fendal::service::testing
