// The real front in-process, with a real gRPC server behind it (a test
// service and reflection), driven by curl, the gRPC C++ client and a small
// HTTP/2 client of the tests' own.
#include "net/front.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "fendal/store/v1/store_service.grpc.pb.h"
#include "front_helpers.h"
#include "h2_client.h"
#include "log/logger.h"
#include "net/router.h"
#include "rest/endpoint.h"
#include "support/log_capture.h"

namespace fendal {
namespace {

using namespace std::chrono_literals;
using testing::Fields;
using testing::GrpcFrame;
using testing::H2Client;
namespace pb = fendal::store::v1;

const char* kNoop = "/fendal.store.v1.Store/Noop";
const char* kDownload = "/fendal.store.v1.Store/StreamDownloadedFile";
// A v1alpha reflection request: list_services "".
const std::string kListServices("\x3a\x00", 2);

// The test service: Noop echoes what it was given (with "x-trailer-bytes",
// trailers of that size; with "x-fail", a failure; with "x-hold", it waits
// until the call ends); StreamDownloadedFile
// streams "COUNT:SIZE[:PAUSE_MS]" chunks or, for "wait", waits until the call
// ends; StreamUploadedFile counts what it receives.
class TestStore : public pb::Store::Service {
 public:
  grpc::Status Noop(grpc::ServerContext* ctx, const pb::NoopRequest*, pb::NoopResponse*) override {
    if (ctx->client_metadata().count("x-hold")) {
      ++holding;
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
      --holding;
      return grpc::Status::OK;
    }
    ++calls;
    std::lock_guard<std::mutex> lock(mu);
    metadata.clear();
    for (const auto& [k, v] : ctx->client_metadata()) metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    deadline = ctx->deadline();
    ctx->AddInitialMetadata("x-init", "a");
    ctx->AddTrailingMetadata("x-trail-bin", std::string("\x01\x02", 2));
    if (auto big = metadata.find("x-trailer-bytes"); big != metadata.end())
      ctx->AddTrailingMetadata("x-big", std::string(std::stoul(big->second), 't'));
    if (metadata.count("x-fail"))
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "why: \xc3\xbc", std::string("\x08\x09", 2));
    return grpc::Status::OK;
  }

  grpc::Status StreamDownloadedFile(grpc::ServerContext* ctx, const pb::StreamDownloadedFileRequest* req,
                                    grpc::ServerWriter<pb::StreamDownloadedFileResponse>* writer) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      streaming_deadline = ctx->deadline();
    }
    if (req->id() == "wait") {
      waiting = true;
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
      cancelled_at = std::chrono::steady_clock::now();
      ++cancelled;
      return grpc::Status::CANCELLED;
    }
    int count = 0, size = 0, pause = 0;
    std::sscanf(req->id().c_str(), "%d:%d:%d", &count, &size, &pause);
    pb::StreamDownloadedFileResponse msg;
    for (int i = 0; i < count; ++i) {
      msg.set_chunk(std::string(size, static_cast<char>('a' + i % 26)));
      if (!writer->Write(msg)) return grpc::Status::CANCELLED;
      ++written;
      if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    return grpc::Status::OK;
  }

  grpc::Status StreamUploadedFile(grpc::ServerContext*, grpc::ServerReader<pb::StreamUploadedFileRequest>* reader,
                                  pb::StreamUploadedFileResponse* resp) override {
    pb::StreamUploadedFileRequest msg;
    while (reader->Read(&msg)) {
      ++uploaded_messages;
      uploaded_bytes += msg.chunk().size();
    }
    resp->mutable_file_info()->set_id("stored");
    return grpc::Status::OK;
  }

  std::atomic<int> calls{0}, written{0}, cancelled{0}, uploaded_messages{0}, holding{0};
  std::atomic<size_t> uploaded_bytes{0};
  std::atomic<bool> waiting{false};
  std::mutex mu;
  std::multimap<std::string, std::string> metadata;
  std::chrono::system_clock::time_point deadline, streaming_deadline;
  std::chrono::steady_clock::time_point cancelled_at;
};

class NoRedisTags : public rest::MongoProbe {
 public:
  Error Reachable(const Context&) override { return {}; }
};

std::string DownloadRequest(const std::string& id) {
  pb::StreamDownloadedFileRequest req;
  req.set_id(id);
  return req.SerializeAsString();
}

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override { StartFront({}); }
  void StartFront(net::FrontOptions options) {
    endpoint_ = rest::RestEndpoint::New(nullptr, &router_, &tags_);
    router_.Handle("/slow", [](net::Request& req, net::Response& resp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.QueryParam("ms"))));
      resp.body = "slow done";
    });
    router_.Handle("/big", [](net::Request&, net::Response& resp) { resp.body = std::string(16 << 20, 'b'); });
    auto front = net::Front::Listen(0, &router_, std::move(options));
    ASSERT_TRUE(front.ok()) << front.error().Text();
    front_ = std::move(front.value());
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::ServerBuilder builder;
    builder.SetMaxReceiveMessageSize(104857600);
    builder.RegisterService(&store_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    front_->SetGrpcServer(server_.get());
    ASSERT_FALSE(front_->Start());
    port_ = front_->Port();
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (front_) front_->Shutdown(1s);
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
    front_.reset();
  }

  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  grpc::Status Noop(std::shared_ptr<grpc::Channel> channel = nullptr) {
    return testing::NoopAt(port_, std::move(channel));
  }
  std::vector<std::string> Lines() { return log_.Lines(); }
  // Waits until `n` HTTP requests are being answered.
  bool WaitForActive(uint64_t n) {
    for (int i = 0; i < 500; ++i) {
      if (front_->GetStats().active_requests == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fendal::testing::LogCapture log_{log::Level::Info};
  net::Router router_;
  NoRedisTags tags_;
  std::unique_ptr<rest::RestEndpoint> endpoint_;
  TestStore store_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<net::Front> front_;
  uint16_t port_ = 0;
  std::string url_;
};

TEST_F(FrontTest, LogsTheChosenPort) {
  ASSERT_NE(port_, 0);
  bool found = false;
  for (const auto& l : Lines())
    if (l.find("msg=\"Listening for gRPC via http2 on port " + std::to_string(port_) + "\"") != std::string::npos)
      found = true;
  EXPECT_TRUE(found);
}

TEST_F(FrontTest, SameAnswersOverEveryHttpFlavour) {
  testing::ExpectSameAnswersOverEveryFlavour(url_, 200);
  auto stats = front_->GetStats();
  EXPECT_GE(stats.http1_connections, 8u);
  EXPECT_GE(stats.http2_connections, 8u);
  EXPECT_EQ(stats.grpc_calls, 0u);
}

TEST_F(FrontTest, GrpcCallsGoThroughOnOneChannel) {
  auto channel = Channel();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Noop(channel).ok());
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int j = 0; j < 10; ++j) ok += Noop(channel).ok();
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(store_.calls.load(), 100);
  EXPECT_EQ(front_->GetStats().http2_connections, 1u);
  // A method outside the service table is the gRPC server's answer, not the router's.
  EXPECT_EQ(testing::CallRaw(channel, "/fendal.store.v1.Store/NoSuchMethod", "").error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(FrontTest, GrpcPathOverHttp1IsRefused) {
  testing::ExpectGrpcPathOverHttp1Refused(url_);
  EXPECT_EQ(store_.calls.load(), 0);
}

// Every request of one HTTP/2 connection goes where its own path says, in
// any order, with prior knowledge and after an upgrade.
TEST_F(FrontTest, EveryStreamRoutedOnItsOwnPath) {
  for (bool upgrade : {false, true}) {
    H2Client c(port_);
    if (upgrade) {
      ASSERT_TRUE(c.StartWithUpgrade("/v1/health"));
      ASSERT_TRUE(c.WaitClosed(1));
      EXPECT_EQ(c.Response(1).Status(), 200);
    } else {
      ASSERT_TRUE(c.Start());
    }
    struct Step {
      const char* path;
      bool grpc;
      std::string message;
      int status;
      const char* grpc_status;  // null: no gRPC status
    } steps[] = {
        {kNoop, true, "", 200, "0"},
        {"/v1/health", false, "", 200, nullptr},
        {"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", true, kListServices, 404, nullptr},
        {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", true, kListServices, 200, "0"},
        {"/nothing", false, "", 404, nullptr},
        {kNoop, true, "", 200, "0"},
        {"/v1/metrics", false, "", 200, nullptr},
    };
    // One after the other, then all at once.
    for (bool together : {false, true}) {
      std::vector<int32_t> ids;
      for (const Step& s : steps) {
        ids.push_back(s.grpc ? c.GrpcCall(s.path, GrpcFrame(s.message)) : c.Get(s.path));
        if (!together) { ASSERT_TRUE(c.WaitClosed(ids.back())) << s.path; }
      }
      for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE(c.WaitClosed(ids[i])) << steps[i].path;
        const auto& r = c.Response(ids[i]);
        EXPECT_EQ(r.Status(), steps[i].status) << steps[i].path << " upgrade=" << upgrade;
        EXPECT_EQ(r.Header("grpc-status"), steps[i].grpc_status ? steps[i].grpc_status : "") << steps[i].path;
      }
      // The reflection answer names the service.
      EXPECT_NE(c.Response(ids[3]).body.find("fendal.store.v1.Store"), std::string::npos);
    }
  }
  EXPECT_EQ(store_.calls.load(), 8);
}

TEST_F(FrontTest, StreamAndHttpRequestsInterleaveOnOneConnection) {
  H2Client c(port_);
  ASSERT_TRUE(c.Start());
  int32_t stream = c.GrpcCall(kDownload, GrpcFrame(DownloadRequest("300:100:2")));
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(stream).data_received > 0; }));
  int32_t health = c.Get("/v1/health");
  ASSERT_TRUE(c.WaitClosed(health));
  EXPECT_EQ(c.Response(health).Status(), 200);
  EXPECT_FALSE(c.Response(stream).closed);  // still streaming
  int32_t noop = c.GrpcCall(kNoop, "");
  ASSERT_TRUE(c.WaitClosed(noop));
  EXPECT_EQ(c.Response(noop).Header("grpc-status"), "0");
  ASSERT_TRUE(c.WaitClosed(stream, 10s));
  EXPECT_EQ(c.Response(stream).Header("grpc-status"), "0");
  EXPECT_EQ(c.Response(stream).body.size(), 300u * (5 + 2 + 100));  // prefix, field tag and length, chunk
}

// A stream of small messages and many unary calls at once on one
// connection: the events of all of them, taken on whichever thread completes
// them and written out together, lose and reorder nothing.
TEST_F(FrontTest, SmallMessagesAndCallsShareOneConnection) {
  H2Client c(port_);
  ASSERT_TRUE(c.Start());
  const int count = 3000, size = 10;
  int32_t stream = c.GrpcCall(kDownload, GrpcFrame(DownloadRequest(std::to_string(count) + ":" + std::to_string(size))));
  std::vector<int32_t> calls;
  for (int i = 0; i < 64; ++i) calls.push_back(c.GrpcCall(kNoop, ""));
  ASSERT_TRUE(c.WaitClosed(stream, 20s));
  for (int32_t id : calls) {
    ASSERT_TRUE(c.WaitClosed(id));
    EXPECT_EQ(c.Response(id).Header("grpc-status"), "0");
  }
  const auto& r = c.Response(stream);
  EXPECT_EQ(r.Header("grpc-status"), "0");
  // Each message: its prefix, the chunk's field tag and length, the chunk.
  const size_t frame = 5 + 2 + size;
  ASSERT_EQ(r.body.size(), count * frame);
  for (int i = 0; i < count; ++i) {
    std::string_view m(r.body.data() + i * frame, frame);
    ASSERT_EQ(m.substr(0, 7), std::string("\0\0\0\0\x0c\x0a\x0a", 7)) << "message " << i;
    ASSERT_EQ(m.substr(7), std::string(size, static_cast<char>('a' + i % 26))) << "message " << i;
  }
}

// A slow request holds up no other stream of its connection.
TEST_F(FrontTest, SlowRequestHoldsUpNoOtherStream) {
  if (!testing::HaveNode()) GTEST_SKIP() << "node is not installed";
  std::string order =
      testing::RunCommand("node " FENDAL_FRONT_TEST_DIR "/mixed_client.js " + std::to_string(port_) + " parallel");
  EXPECT_EQ(order, "[[\"/v1/health\",200],[\"/slow?ms=1500\",200]]\n");
  EXPECT_EQ(front_->GetStats().http2_connections, 1u);
}

// A reader that takes nothing holds the server's writer back; once it
// reads, everything arrives.
TEST_F(FrontTest, SlowReaderHoldsTheWriterBack) {
  H2Client::Options options;
  options.window = 65535;
  options.manual_flow_control = true;
  H2Client c(port_, options);
  ASSERT_TRUE(c.Start());
  const int count = 2000, size = 16384;  // 32 MiB in all
  int32_t stream = c.GrpcCall(kDownload, GrpcFrame(DownloadRequest(std::to_string(count) + ":" + std::to_string(size))));
  c.RunUntil([] { return false; }, 1s);
  int held = store_.written.load();
  EXPECT_LT(static_cast<size_t>(held) * size, 4u << 20) << held << " messages written to a reader that read none";
  // Now read, acknowledging as it comes.
  size_t acked = 0;
  ASSERT_TRUE(c.RunUntil(
      [&] {
        auto& r = c.Response(stream);
        if (r.data_received > acked) {
          c.Consume(stream, r.data_received - acked);
          acked = r.data_received;
        }
        return r.closed;
      },
      30s));
  EXPECT_EQ(c.Response(stream).Header("grpc-status"), "0");
  EXPECT_EQ(store_.written.load(), count);
  EXPECT_EQ(c.Response(stream).body.size(), static_cast<size_t>(count) * (5 + 4 + size));
}

TEST_F(FrontTest, DeadlinesAndCancellationReachTheHandler) {
  auto channel = Channel();
  // A deadline: the handler sees it, and is cancelled when it passes.
  {
    pb::Store::Stub stub(channel);
    grpc::ClientContext ctx;
    auto deadline = std::chrono::system_clock::now() + 400ms;
    ctx.set_deadline(deadline);
    pb::StreamDownloadedFileRequest req;
    req.set_id("wait");
    auto reader = stub.StreamDownloadedFile(&ctx, req);
    pb::StreamDownloadedFileResponse msg;
    EXPECT_FALSE(reader->Read(&msg));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    for (int i = 0; i < 200 && store_.cancelled.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(store_.cancelled.load(), 1);
    // Timeouts travel rounded up to a few digits.
    std::lock_guard<std::mutex> lock(store_.mu);
    EXPECT_LT(std::chrono::abs(store_.streaming_deadline - deadline), 300ms);
  }
  // A unary call's deadline.
  {
    pb::Store::Stub stub(channel);
    grpc::ClientContext ctx;
    auto deadline = std::chrono::system_clock::now() + 30s;
    ctx.set_deadline(deadline);
    pb::NoopResponse resp;
    ASSERT_TRUE(stub.Noop(&ctx, pb::NoopRequest(), &resp).ok());
    std::lock_guard<std::mutex> lock(store_.mu);  // the handler wrote it under the lock
    EXPECT_LT(std::chrono::abs(store_.deadline - deadline), 300ms);
  }
  // A stream reset by the client: the handler is cancelled.
  H2Client c(port_);
  ASSERT_TRUE(c.Start());
  store_.waiting = false;
  int32_t stream = c.GrpcCall(kDownload, GrpcFrame(DownloadRequest("wait")));
  for (int i = 0; i < 200 && !store_.waiting; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(store_.waiting);
  auto reset_at = std::chrono::steady_clock::now();
  c.Reset(stream);
  for (int i = 0; i < 200 && store_.cancelled.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(store_.cancelled.load(), 2);
  EXPECT_LT(store_.cancelled_at - reset_at, 500ms);
  // And one whose connection goes away.
  store_.waiting = false;
  {
    H2Client gone(port_);
    ASSERT_TRUE(gone.Start());
    gone.GrpcCall(kDownload, GrpcFrame(DownloadRequest("wait")));
    for (int i = 0; i < 200 && !store_.waiting; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(store_.waiting);
  }
  for (int i = 0; i < 200 && store_.cancelled.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(store_.cancelled.load(), 3);
}

TEST_F(FrontTest, MetadataStatusAndTrailersPassBothWays) {
  pb::Store::Stub stub(Channel());
  for (bool fail : {false, true}) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("currentuserid", "u1");
    ctx.AddMetadata("x-data-bin", std::string("\x00\xff", 2));
    if (fail) ctx.AddMetadata("x-fail", "1");
    pb::NoopResponse resp;
    grpc::Status s = stub.Noop(&ctx, pb::NoopRequest(), &resp);
    {
      std::lock_guard<std::mutex> lock(store_.mu);
      EXPECT_EQ(store_.metadata.find("currentuserid")->second, "u1");
      EXPECT_EQ(store_.metadata.find("x-data-bin")->second, std::string("\x00\xff", 2));
    }
    if (fail) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_EQ(s.error_message(), "why: \xc3\xbc");
      EXPECT_EQ(s.error_details(), std::string("\x08\x09", 2));
    } else {
      EXPECT_TRUE(s.ok()) << s.error_message();
    }
    auto init = ctx.GetServerInitialMetadata();
    auto trail = ctx.GetServerTrailingMetadata();
    ASSERT_EQ(init.count("x-init"), 1u) << fail;
    EXPECT_EQ(std::string(init.find("x-init")->second.data(), init.find("x-init")->second.size()), "a");
    ASSERT_EQ(trail.count("x-trail-bin"), 1u) << fail;
    auto t = trail.find("x-trail-bin")->second;
    EXPECT_EQ(std::string(t.data(), t.size()), std::string("\x01\x02", 2));
  }
}

// Trailers too large to send still end their stream: it is reset, and the
// connection goes on.
TEST_F(FrontTest, AnswerThatCannotBeSentResetsItsStream) {
  H2Client c(port_);
  ASSERT_TRUE(c.Start());
  int32_t id = c.GrpcCall(kNoop, "", {{"x-trailer-bytes", "100000"}});
  ASSERT_TRUE(c.WaitClosed(id, 2s));
  EXPECT_EQ(c.Response(id).reset_code, uint32_t(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(c.Response(id).Header("grpc-status"), "");
  int32_t next = c.GrpcCall(kNoop, "");
  ASSERT_TRUE(c.WaitClosed(next));
  EXPECT_EQ(c.Response(next).Header("grpc-status"), "0");
}

TEST_F(FrontTest, ClientStreamingAndCompressedMessages) {
  pb::Store::Stub stub(Channel());
  for (auto algorithm : {GRPC_COMPRESS_NONE, GRPC_COMPRESS_GZIP, GRPC_COMPRESS_DEFLATE}) {
    store_.uploaded_messages = 0;
    store_.uploaded_bytes = 0;
    grpc::ClientContext ctx;
    ctx.set_compression_algorithm(algorithm);
    pb::StreamUploadedFileResponse resp;
    auto writer = stub.StreamUploadedFile(&ctx, &resp);
    pb::StreamUploadedFileRequest msg;
    msg.set_chunk(std::string(100000, 'z'));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(writer->Write(msg));
    ASSERT_TRUE(writer->WritesDone());
    grpc::Status s = writer->Finish();
    ASSERT_TRUE(s.ok()) << algorithm << ": " << s.error_message();
    EXPECT_EQ(resp.file_info().id(), "stored");
    EXPECT_EQ(store_.uploaded_messages.load(), 50);
    EXPECT_EQ(store_.uploaded_bytes.load(), 5000000u);
  }
  EXPECT_EQ(front_->GetStats().buffered_bytes, 0u);
}

// A message whose length prefix passes the receive limit is refused at once,
// and nothing of it is kept.
TEST_F(FrontTest, OversizedLengthPrefixIsRefusedAtOnce) {
  H2Client c(port_);
  ASSERT_TRUE(c.Start());
  std::string prefix("\x00\x7f\xff\xff\xff", 5);
  int32_t stream = c.GrpcCall(kNoop, prefix + std::string(1 << 20, 'x'), {}, false);
  ASSERT_TRUE(c.WaitClosed(stream, 2s));
  EXPECT_EQ(c.Response(stream).Header("grpc-status"), "8");
  EXPECT_NE(c.Response(stream).Header("grpc-message").find("larger than max"), std::string::npos);
  EXPECT_EQ(front_->GetStats().buffered_bytes, 0u);
  EXPECT_EQ(store_.calls.load(), 0);
  // The connection goes on.
  int32_t noop = c.GrpcCall(kNoop, "");
  ASSERT_TRUE(c.WaitClosed(noop));
  EXPECT_EQ(c.Response(noop).Header("grpc-status"), "0");
}

TEST_F(FrontTest, OversizedHeaderBlockIsAnswered431) {
  testing::RawH2 c(port_);
  Fields headers = {{":method", "GET"}, {":scheme", "http"}, {":path", "/v1/health"}, {":authority", "x"}};
  for (int i = 0; i < 20; ++i) headers.emplace_back("x-big-" + std::to_string(i), std::string(4000, 'v'));
  std::string block = testing::HpackBlock(headers);
  ASSERT_GT(block.size(), 16384u);
  std::string frames = testing::Frame(0x1, 0x1, 1, block.substr(0, 16384));  // HEADERS, END_STREAM
  for (size_t at = 16384; at < block.size(); at += 16384)
    frames += testing::Frame(0x9, at + 16384 >= block.size() ? 0x4 : 0, 1, block.substr(at, 16384));
  ASSERT_TRUE(c.Send(frames));
  std::string status;
  ASSERT_TRUE(c.ReadUntil([&](const testing::RawFrame& f) {
    for (const auto& [n, v] : f.headers)
      if (f.stream == 1 && n == ":status") status = v;
    return !status.empty();
  }));
  EXPECT_EQ(status, "431");
  // The connection goes on.
  ASSERT_TRUE(c.Send(testing::Frame(0x1, 0x5, 3, testing::HpackBlock({{":method", "GET"}, {":scheme", "http"},
                                                                      {":path", "/v1/health"}, {":authority", "x"}}))));
  status.clear();
  ASSERT_TRUE(c.ReadUntil([&](const testing::RawFrame& f) {
    for (const auto& [n, v] : f.headers)
      if (f.stream == 3 && n == ":status") status = v;
    return !status.empty();
  }));
  EXPECT_EQ(status, "200");
}

// The header fields of a gRPC call to `path`, and `extra`.
Fields GrpcHeaders(const std::string& path, const Fields& extra = {}) {
  Fields f = {{":method", "POST"},           {":scheme", "http"}, {":path", path}, {":authority", "x"},
              {"content-type", "application/grpc"}, {"te", "trailers"}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

// What the server said last on a stream of a raw connection: its reset's
// code, its grpc-status.
struct RawOutcome {
  uint32_t reset = 0;
  std::string grpc_status;
  bool goaway = false;
};
void Note(const testing::RawFrame& f, std::map<uint32_t, RawOutcome>& seen) {
  if (f.type == 0x7) seen[0].goaway = true;
  if (f.type == 0x3 && f.payload.size() == 4)
    seen[f.stream].reset = (uint32_t(uint8_t(f.payload[0])) << 24) | (uint32_t(uint8_t(f.payload[1])) << 16) |
                           (uint32_t(uint8_t(f.payload[2])) << 8) | uint8_t(f.payload[3]);
  for (const auto& [name, value] : f.headers)
    if (name == "grpc-status") seen[f.stream].grpc_status = value;
}

// A client that opens more streams than it was told it may (SETTINGS): those
// past the limit are refused, each alone (REFUSED_STREAM); the connection and
// the streams it has open go on.
TEST_F(FrontTest, StreamsPastTheLimitAreRefusedAlone) {
  testing::RawH2 c(port_);
  uint32_t announced = 0;
  ASSERT_TRUE(c.ReadUntil([&](const testing::RawFrame& f) {
    if (f.type != 0x4 || (f.flags & 0x1)) return false;
    for (size_t e = 0; e + 6 <= f.payload.size(); e += 6)
      if (f.payload[e] == 0 && f.payload[e + 1] == 0x3)
        announced = (uint32_t(uint8_t(f.payload[e + 2])) << 24) | (uint32_t(uint8_t(f.payload[e + 3])) << 16) |
                    (uint32_t(uint8_t(f.payload[e + 4])) << 8) | uint8_t(f.payload[e + 5]);
    return true;
  }));
  ASSERT_EQ(announced, 20000u);
  const std::string block = testing::HpackBlock(GrpcHeaders(kNoop));
  std::string burst = testing::Frame(0x4, 0x1, 0, "");  // the settings acknowledged: the limit holds
  const uint32_t opened = 25000;
  for (uint32_t i = 0; i < opened; ++i) burst += testing::Frame(0x1, 0x4, 2 * i + 1, block);
  ASSERT_TRUE(c.Send(burst));
  std::map<uint32_t, RawOutcome> seen;
  size_t refused = 0;
  ASSERT_TRUE(c.ReadUntil(
      [&](const testing::RawFrame& f) {
        Note(f, seen);
        if (f.type == 0x3 && seen[f.stream].reset == NGHTTP2_REFUSED_STREAM) ++refused;
        return refused == opened - 20000 || seen[0].goaway;
      },
      20s));
  EXPECT_FALSE(seen[0].goaway);
  EXPECT_EQ(refused, opened - 20000u);
  for (const auto& [id, outcome] : seen)
    if (id) { EXPECT_GT(id, 2 * 20000u) << "a stream within the limit was refused"; }
  // The first stream and the last within the limit are served; once one
  // has ended, a new stream is taken.
  ASSERT_TRUE(c.Send(testing::Frame(0x0, 0x1, 1, GrpcFrame("")) + testing::Frame(0x0, 0x1, 39999, GrpcFrame(""))));
  ASSERT_TRUE(c.ReadUntil([&](const testing::RawFrame& f) {
    Note(f, seen);
    return !seen[1].grpc_status.empty() && !seen[39999].grpc_status.empty();
  }));
  EXPECT_EQ(seen[1].grpc_status, "0");
  EXPECT_EQ(seen[39999].grpc_status, "0");
  const uint32_t next = 2 * opened + 1;
  ASSERT_TRUE(c.Send(testing::Frame(0x1, 0x4, next, block) + testing::Frame(0x0, 0x1, next, GrpcFrame(""))));
  ASSERT_TRUE(c.ReadUntil([&](const testing::RawFrame& f) {
    Note(f, seen);
    return !seen[next].grpc_status.empty() || seen[next].reset;
  }));
  EXPECT_EQ(seen[next].grpc_status, "0");
  EXPECT_FALSE(c.Closed());
}

// Resets that are cancellations: of streams near their deadline
// (grpc-timeout) or past it, as by a client whose headers waited on the way,
// which the server read late; and of calls that waited in line for a slot.
// A burst of them keeps the connection. The same burst far from the streams'
// deadlines is still a flood of premature resets.
TEST_F(FrontTest, ResetsThatAreCancellationsKeepTheConnection) {
  const std::string cancel("\0\0\0\x08", 4);
  struct Case {
    const char* name;
    Fields extra;
    bool slots_taken;  // every Noop slot held first, so that the burst waits for one
    bool goaway;
  } cases[] = {
      {"near their deadline", {{"grpc-timeout", "1S"}}, false, false},
      {"waiting for a slot", {}, true, false},
      {"far from their deadline", {{"grpc-timeout", "10S"}}, false, true},
  };
  for (const Case& k : cases) {
    testing::RawH2 c(port_);
    std::map<uint32_t, RawOutcome> seen;
    uint32_t id = 1;
    std::string holders;
    if (k.slots_taken) {
      const std::string hold = testing::HpackBlock(GrpcHeaders(kNoop, {{"x-hold", "1"}}));
      for (size_t i = 0; i < net::kMaxNoopCalls; ++i, id += 2) {
        ASSERT_TRUE(c.Send(testing::Frame(0x1, 0x4, id, hold) + testing::Frame(0x0, 0x1, id, GrpcFrame(""))));
        holders += testing::Frame(0x3, 0, id, cancel);
      }
      for (int i = 0; i < 500 && store_.holding < int(net::kMaxNoopCalls); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(store_.holding.load(), int(net::kMaxNoopCalls)) << k.name;
    }
    const std::string block = testing::HpackBlock(GrpcHeaders(kNoop, k.extra));
    std::string opens, resets;
    for (uint32_t i = 0; i < 1500; ++i, id += 2) {
      opens += testing::Frame(0x1, 0x4, id, block);
      if (k.slots_taken) opens += testing::Frame(0x0, 0x1, id, GrpcFrame(""));
      resets += testing::Frame(0x3, 0, id, cancel);
    }
    ASSERT_TRUE(c.Send(opens));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.Send(resets + holders));
    ASSERT_TRUE(c.Send(testing::Frame(0x1, 0x4, id, block) + testing::Frame(0x0, 0x1, id, GrpcFrame(""))));
    c.ReadUntil([&](const testing::RawFrame& f) {
      Note(f, seen);
      return !seen[id].grpc_status.empty() || seen[id].reset || seen[0].goaway;
    });
    EXPECT_EQ(seen[0].goaway, k.goaway) << k.name;
    if (!k.goaway) { EXPECT_EQ(seen[id].grpc_status, "0") << k.name; }
    for (int i = 0; i < 500 && store_.holding > 0; ++i) std::this_thread::sleep_for(10ms);
  }
}

TEST_F(FrontTest, SmugglingShapedRequestsAreRefusedAndClosed) {
  struct Case {
    const char* name;
    std::string head;
    int status;  // of the first answer; a second one only when the request is sound
  } cases[] = {
      {"last coding not chunked", "Transfer-Encoding: gzip\r\n", 400},
      {"chunked then another", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"two lines, last not chunked", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
      {"with a length beside", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", 400},
      {"sound chunked body", "Transfer-Encoding: chunked\r\n", 405},
  };
  for (const auto& c : cases) {
    int fd = testing::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    std::string req = "POST /v1/health HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n0\r\n\r\n" +
                      "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    std::string got = testing::ReadAll(fd, 5s);
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.name << "\n" << got;
    size_t answers = 0;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++answers;
    EXPECT_EQ(answers, c.status == 400 ? 1u : 2u) << c.name << "\n" << got;
  }
}

TEST_F(FrontTest, WaitingConnectionsCostNoThread) {
  int before = testing::ThreadCount(::getpid());
  std::vector<int> fds;
  std::vector<std::unique_ptr<H2Client>> h2;
  for (int i = 0; i < 300; ++i) {
    int fd = testing::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    if (i % 3 == 1) ::send(fd, "GET /v1/he", 10, MSG_NOSIGNAL);
    if (i % 3 == 2) ::send(fd, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  for (int i = 0; i < 50; ++i) {  // and HTTP/2 connections with a request in progress
    h2.push_back(std::make_unique<H2Client>(port_));
    ASSERT_TRUE(h2.back()->Start());
    h2.back()->GrpcCall(kNoop, "", {}, false);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(testing::ThreadCount(::getpid()), before + 10);
  EXPECT_TRUE(Noop().ok());
  EXPECT_EQ(testing::Curl("--http1.1 " + url_ + "/v1/health").code, 200);
  EXPECT_GE(front_->GetStats().open_connections, 350u);
  for (int fd : fds) ::close(fd);
}

// Shutdown waits for the HTTP/1.1 requests in progress; what HTTP/2
// connections carry is not waited for (it ends with the process).
TEST_F(FrontTest, ShutdownFinishesRequestsInProgress) {
  // An open gRPC channel does not hold the front's shutdown.
  auto channel = Channel();
  ASSERT_TRUE(Noop(channel).ok());
  int idle = testing::ConnectLoopback(port_);  // an idle HTTP/1.1 connection is closed
  const char* get = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(idle, get, std::strlen(get), 0), ssize_t(std::strlen(get)));
  std::this_thread::sleep_for(100ms);
  auto h1 = std::async(std::launch::async, [&] { return testing::Curl("--http1.1 '" + url_ + "/slow?ms=1000'"); });
  ASSERT_TRUE(WaitForActive(1));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(front_->Shutdown(5s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, 100ms);  // it waited for the request
  EXPECT_LT(took, 4s);
  auto r1 = h1.get();
  EXPECT_EQ(r1.code, 200);
  EXPECT_EQ(r1.body, "slow done");
  // The idle connection got its answer and was then closed.
  std::string got = testing::ReadAll(idle, 5s);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  ::close(idle);
  // No new connections once shut down.
  EXPECT_EQ(testing::ConnectLoopback(port_), -1);
}

TEST_F(FrontTest, ShutdownGivesUpAtItsLimit) {
  auto slow = std::async(std::launch::async, [&] { return testing::Curl("--http1.1 '" + url_ + "/slow?ms=3000'"); });
  ASSERT_TRUE(WaitForActive(1));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(front_->Shutdown(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);  // well before the request ends
  slow.get();
}

// HTTP requests over HTTP/2 are not waited for: a slow one, and one whose
// client grants no flow-control window (it gets the answer's headers but not
// its body), leave the shutdown at once.
TEST_F(FrontTest, ShutdownDoesNotWaitForHttp2Requests) {
  auto slow = std::async(std::launch::async,
                         [&] { return testing::Curl("--http2-prior-knowledge '" + url_ + "/slow?ms=2000'"); });
  H2Client::Options options;
  options.window = 0;
  H2Client c(port_, options);
  ASSERT_TRUE(c.Start());
  int32_t id = c.Get("/slow?ms=1");
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(id).Status() == 200; }));
  ASSERT_TRUE(WaitForActive(2));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(front_->Shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  c.Reset(id);
  slow.get();
}

// A client that leaves ends its CPU profile: the next one can start at once.
TEST_F(FrontTest, ProfileEndsWhenItsClientLeaves) {
  for (const char* mode : {"--http1.1", "--http2-prior-knowledge"}) {
    auto gone = testing::Curl(std::string(mode) + " --max-time 0.3 '" + url_ + "/debug/pprof/profile?seconds=30'");
    EXPECT_EQ(gone.code, 0) << mode;  // curl gave up
    auto start = std::chrono::steady_clock::now();
    testing::CurlResult next;
    do {
      next = testing::Curl(std::string(mode) + " '" + url_ + "/debug/pprof/profile?seconds=1'");
    } while (next.code == 500 && std::chrono::steady_clock::now() - start < 3s);
    EXPECT_EQ(next.code, 200) << mode << " " << next.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << mode;
  }
}

TEST_F(FrontTest, LogLinesCutLongPaths) {
  testing::Curl("--http1.1 '" + url_ + "/v1/" + std::string(20000, 'p') + "'");
  size_t found = 0;
  for (const auto& l : Lines()) {
    if (l.find("Request for unsupported route") == std::string::npos) continue;
    ++found;
    EXPECT_LT(l.size(), 600u);
  }
  EXPECT_EQ(found, 1u);
}

TEST_F(FrontTest, ExpectContinueIsAnswered) {
  int fd = testing::ConnectLoopback(port_);
  std::string head =
      "POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd, "0x0", 3, 0), 3);
  std::string got = testing::ReadAll(fd, 5s);
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("num_symbols: 1"), std::string::npos) << got;
}

TEST_F(FrontTest, AbsoluteFormTarget) {
  int fd = testing::ConnectLoopback(port_);
  const char* get = "GET http://example.com/v1/health HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, get, std::strlen(get), 0), ssize_t(std::strlen(get)));
  std::string got = testing::ReadAll(fd, 5s);
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
}

// The time limits, shortened: silent, slow and idle connections are closed,
// and so is one that does not read its answer.
class FrontLimitsTest : public FrontTest {
 protected:
  void SetUp() override {
    net::FrontOptions options;
    options.limits.header_timeout = 300ms;
    options.limits.request_timeout = 600ms;
    options.limits.idle_timeout = 500ms;
    options.limits.write_timeout = 400ms;
    options.limits.sweep_interval = 20ms;
    StartFront(std::move(options));
  }
};

TEST_F(FrontLimitsTest, SilentSlowIdleAndNonReadingPeersAreClosed) {
  auto closed_within = [](int fd, std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    testing::ReadAll(fd, limit + 2s);
    return std::chrono::steady_clock::now() - start < limit;
  };
  int silent = testing::ConnectLoopback(port_);
  int preface = testing::ConnectLoopback(port_);
  ::send(preface, "PRI * HT", 8, MSG_NOSIGNAL);
  EXPECT_TRUE(closed_within(silent, 1s));
  EXPECT_TRUE(closed_within(preface, 1s));
  // Headers one byte at a time, too slowly.
  int slow = testing::ConnectLoopback(port_);
  std::thread dribble([&] {
    for (char ch : std::string("GET /v1/health HTTP/1.1\r\nHost: x\r\n")) {
      if (::send(slow, &ch, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(closed_within(slow, 1500ms));
  dribble.join();
  // Keep-alive HTTP/1.1 after its answer, and HTTP/2 without streams.
  int keep = testing::ConnectLoopback(port_);
  const char* get = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(keep, get, std::strlen(get), MSG_NOSIGNAL);
  std::string got = testing::ReadAll(keep, 3s);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
  H2Client idle(port_);
  ASSERT_TRUE(idle.Start());
  EXPECT_TRUE(idle.RunUntil([&] { return idle.PeerClosed(); }, 2s));
  EXPECT_TRUE(idle.GoawayReceived());
  // A big answer to a client that never reads it.
  int deaf = testing::ConnectLoopback(port_);
  int small = 4096;
  ::setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const char* big = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(deaf, big, std::strlen(big), MSG_NOSIGNAL);
  // Closed by its write limit; on a loaded machine the sweep may come late, so
  // wait for it within a bound instead of sleeping a fixed time.
  auto deadline = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < deadline &&
         (front_->GetStats().timed_out_connections < 5 || front_->GetStats().active_requests != 0)) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(front_->GetStats().timed_out_connections, 5u);
  EXPECT_EQ(front_->GetStats().active_requests, 0u);
  for (int fd : {silent, preface, slow, keep, deaf}) ::close(fd);
  EXPECT_TRUE(Noop().ok());
}

// A client that keeps a stream's window shut past the write limit loses the
// stream, and what the stream held is let go: the download's handler ends,
// the HTTP answer is dropped. One that reads, however slowly, keeps it.
TEST_F(FrontLimitsTest, StreamsWhoseWindowStaysShutAreReset) {
  H2Client::Options shut;
  shut.window = 0;
  H2Client c(port_, shut);
  ASSERT_TRUE(c.Start());
  int32_t download = c.GrpcCall(kDownload, GrpcFrame(DownloadRequest("50:100000")));
  int32_t big = c.Get("/big");
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(download).closed && c.Response(big).closed; }, 3s));
  EXPECT_EQ(c.Response(download).reset_code, uint32_t(NGHTTP2_CANCEL));
  EXPECT_EQ(c.Response(big).reset_code, uint32_t(NGHTTP2_CANCEL));
  EXPECT_EQ(c.Response(big).Status(), 200);
  for (int i = 0; i < 200 && (front_->GetStats().live_calls || front_->GetStats().active_requests); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(front_->GetStats().live_calls, 0u);
  EXPECT_EQ(front_->GetStats().active_requests, 0u);
  EXPECT_LT(store_.written.load(), 50);
  EXPECT_FALSE(c.PeerClosed());

  H2Client::Options slow;
  slow.window = 65535;
  slow.manual_flow_control = true;
  H2Client reader(port_, slow);
  ASSERT_TRUE(reader.Start());
  store_.written = 0;
  int32_t stream = reader.GrpcCall(kDownload, GrpcFrame(DownloadRequest("10:100000")));
  size_t acked = 0;
  ASSERT_TRUE(reader.RunUntil(
      [&] {
        auto& r = reader.Response(stream);
        if (r.data_received > acked) {  // a frame at a time, every 50 ms
          std::this_thread::sleep_for(50ms);
          reader.Consume(stream, r.data_received - acked);
          acked = r.data_received;
        }
        return r.closed;
      },
      60s));
  EXPECT_EQ(reader.Response(stream).reset_code, 0u);
  EXPECT_EQ(reader.Response(stream).Header("grpc-status"), "0");
  EXPECT_EQ(store_.written.load(), 10);
}

// However a header block ends (refused by nghttp2 in its first frame or in a
// CONTINUATION, refused once whole, too large, far too large, reset by its
// client as it ends, in trailers, past the stream limit), nothing of it is
// left behind: past the header time limit the connection, and a stream it
// carries all along, go on.
TEST_F(FrontLimitsTest, HeaderBlocksThatEndBadlyLeaveNothingBehind) {
  testing::RawH2 c(port_);
  store_.waiting = false;
  ASSERT_TRUE(c.Send(testing::HeaderFrames(1, {testing::HpackBlock(GrpcHeaders(kDownload))}, false) +
                     testing::Frame(0x0, 0x1, 1, GrpcFrame(DownloadRequest("wait")))));
  for (int i = 0; i < 200 && !store_.waiting; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(store_.waiting);
  using testing::HpackBlock;
  const Fields noop = GrpcHeaders(kNoop);
  // A literal added to the table, then references to it: past four times the
  // decoded limit in a few hundred bytes.
  const std::string entry = std::string(1, '\x40') + '\x03' + "x-a" + "\x7f\xa1\x1e" + std::string(4000, 'v');
  const std::string cancel("\0\0\0\x08", 4);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool end_stream;
    // What follows the block on its stream, given the stream's id.
    std::function<std::string(uint32_t)> after;
    uint32_t reset;            // the stream's reset, when it is reset
    const char* grpc_status;   // or its status
  } cases[] = {
      {"upper-case name", {HpackBlock(GrpcHeaders(kNoop, {{"X-Upper", "v"}}))}, true, nullptr, NGHTTP2_PROTOCOL_ERROR, ""},
      {"0x01 in a value", {HpackBlock(GrpcHeaders(kNoop, {{"x-v", std::string("a\x01z")}}))}, true, nullptr,
       NGHTTP2_PROTOCOL_ERROR, ""},
      {"connection header", {HpackBlock(GrpcHeaders(kNoop, {{"connection", "close"}}))}, true, nullptr,
       NGHTTP2_PROTOCOL_ERROR, ""},
      {"refused in its first frame, CONTINUATION after",
       {HpackBlock(GrpcHeaders(kNoop, {{"X-Upper", "v"}})), HpackBlock({{"x-more", "v"}}), HpackBlock({{"x-last", "v"}})},
       true, nullptr, NGHTTP2_PROTOCOL_ERROR, ""},
      {"refused in a CONTINUATION", {HpackBlock(noop), HpackBlock({{"X-Upper", "v"}})}, true, nullptr,
       NGHTTP2_PROTOCOL_ERROR, ""},
      {"refused once whole (no :path)", {HpackBlock({{":method", "POST"}, {":scheme", "http"}, {":authority", "x"}})},
       true, nullptr, NGHTTP2_PROTOCOL_ERROR, ""},
      {"too large", testing::Pieces(HpackBlock(GrpcHeaders(kNoop, {{"x-large", std::string(70 * 1024, 'h')}}))), true,
       nullptr, 0, "8"},
      {"far too large", testing::Pieces(HpackBlock(noop) + entry + std::string(200, '\xbe'), 1000), true, nullptr,
       NGHTTP2_ENHANCE_YOUR_CALM, ""},
      {"reset by its client as it ends", {HpackBlock(noop)}, false,
       [&](uint32_t id) { return testing::Frame(0x3, 0, id, cancel); }, 0, ""},
      {"refused trailers", {HpackBlock(noop)}, false,
       [&](uint32_t id) {
         return testing::Frame(0x0, 0, id, GrpcFrame("")) + testing::HeaderFrames(id, {HpackBlock({{"X-Upper", "v"}})}, true);
       },
       NGHTTP2_PROTOCOL_ERROR, ""},
  };
  std::map<uint32_t, RawOutcome> seen;
  uint32_t id = 3;
  for (const Case& k : cases) {
    std::string frames = testing::HeaderFrames(id, k.pieces, k.end_stream);
    if (k.after) frames += k.after(id);
    ASSERT_TRUE(c.Send(frames)) << k.name;
    if (k.reset || *k.grpc_status) {
      c.ReadUntil([&](const testing::RawFrame& f) {
        Note(f, seen);
        return seen[id].reset || !seen[id].grpc_status.empty();
      });
      EXPECT_EQ(seen[id].reset, k.reset) << k.name;
      EXPECT_EQ(seen[id].grpc_status, k.grpc_status) << k.name;
    }
    id += 2;
  }
  // Past the header time limit (300 ms), nothing has gone away.
  c.ReadUntil([&](const testing::RawFrame& f) {
    Note(f, seen);
    return seen[0].goaway;
  }, 1s);
  EXPECT_FALSE(seen[0].goaway);
  EXPECT_FALSE(c.Closed());
  EXPECT_EQ(front_->GetStats().calmed_connections, 0u);
  ASSERT_TRUE(c.Send(testing::HeaderFrames(id, {HpackBlock(noop)}, false) + testing::Frame(0x0, 0x1, id, GrpcFrame(""))));
  ASSERT_TRUE(c.ReadUntil([&](const testing::RawFrame& f) {
    Note(f, seen);
    return !seen[id].grpc_status.empty();
  }));
  EXPECT_EQ(seen[id].grpc_status, "0");
  EXPECT_EQ(store_.cancelled.load(), 0);
  EXPECT_FALSE(seen[1].reset);
  EXPECT_EQ(front_->GetStats().active_requests, 0u);
}

// Calls whose metadata is far past the limit, from a stock grpc-js channel:
// each is refused alone, RESOURCE_EXHAUSTED, at every size, and a stream
// open on the same channel lives on.
TEST_F(FrontTest, HugeMetadataRefusesItsCallAlone) {
  if (!testing::HaveNode()) GTEST_SKIP() << "node is not installed";
  std::string hex;
  for (unsigned char ch : DownloadRequest("wait")) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", ch);
    hex += two;
  }
  std::string out = testing::RunCommand("node " FENDAL_FRONT_TEST_DIR "/metadata_sizes.js " +
                                        std::to_string(port_) + " " + kDownload + " " + hex + " 64 240 1024 4096");
  EXPECT_EQ(out, R"({"first":0,"64 KiB":8,"240 KiB":8,"1024 KiB":8,"4096 KiB":8,"after":0,"stream":"open"})"
                 "\n");
  EXPECT_EQ(front_->GetStats().http2_connections, 1u);
}

TEST(FrontListen, NothingIsServedBeforeStart) {
  fendal::testing::LogCapture quiet(log::Level::Info);
  net::Router router;
  router.Handle("/x", [](net::Request&, net::Response& resp) { resp.body = "x"; });
  auto front = net::Front::Listen(0, &router);
  ASSERT_TRUE(front.ok());
  int fd = testing::ConnectLoopback((*front)->Port());  // waits in the backlog
  ASSERT_GE(fd, 0);
  const char* get = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, get, std::strlen(get), 0), ssize_t(std::strlen(get)));
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  EXPECT_LT(::recv(fd, buf, sizeof buf, 0), 0);  // nothing yet
  ASSERT_FALSE((*front)->Start());
  std::string got = testing::ReadAll(fd, 5s);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
  ::close(fd);
  // A second listener on the same port fails.
  auto again = net::Front::Listen((*front)->Port(), &router);
  EXPECT_FALSE(again.ok());
}

}  // namespace
}  // namespace fendal
