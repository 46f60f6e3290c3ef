// The front beside a stock gRPC server: gRPC C++ (the version built here)
// serving the same handlers, from the same generated code, on a port of its
// own. The same request, byte for byte, gets the same status, text and
// messages from both, for every call shape the front serves and for the
// requests it refuses itself; where the stock server answers otherwise, both
// answers are written down. An upgrade of gRPC that changes an answer fails
// here.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fendal/store/v1/store_service.grpc.pb.h"
#include "h2_client.h"
#include "net/front.h"
#include "net/router.h"
#include "service/direct_calls.h"
#include "service/grpc_server.h"
#include "service/grpc_store_service.h"
#include "service/store_grpc_server.h"
#include "support/memory_dao.h"

namespace fendal {
namespace {

using testing::Fields;
using testing::GrpcFrame;
using testing::H2Client;
namespace pb = fendal::store::v1;

// An answer as a client reads it.
struct Answer {
  int http_status = 0;
  std::string grpc_status;
  std::string grpc_message;
  std::string body;
  uint32_t reset_code = 0;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "http " << a.http_status << ", grpc-status " << a.grpc_status << " \"" << a.grpc_message << "\", "
            << a.body.size() << " body bytes, reset " << a.reset_code;
}

// What sets an answer apart: its status and text, or the stream's reset.
std::string Outcome(const Answer& a) {
  if (a.grpc_status.empty() && a.reset_code) return "reset " + std::to_string(a.reset_code);
  return a.grpc_status + " " + a.grpc_message;
}

std::string Gzip(const std::string& bytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(bytes.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// A message with the compressed flag.
std::string CompressedFrame(const std::string& bytes) {
  std::string framed = GrpcFrame(bytes);
  framed[0] = 1;
  return framed;
}

std::string Serialized(const google::protobuf::Message& m) { return m.SerializeAsString(); }

const char* kNoop = "/fendal.store.v1.Store/Noop";
const char* kDownload = "/fendal.store.v1.Store/StreamDownloadedFile";
const char* kUpload = "/fendal.store.v1.Store/StreamUploadedFile";
const char* kDeviceMetrics = "/fendal.store.v1.Store/StreamDeviceMetrics";
const char* kReflection = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

class WireDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model::FileInfo info;
    info.ID = "stored";
    info.Filename = "f.bin";
    std::string contents(300 * 1024, 'c');
    files_.Put(info, model::Bytes(contents.begin(), contents.end()));
    deps_.files_dao = &files_;
    store_ = std::make_unique<service::StoreGrpcServer>(deps_);
    int port = 0;
    service::GrpcServerOptions options;
    options.listen_address = "127.0.0.1:0";
    options.selected_port = &port;
    grpc_service_ = std::make_unique<service::GrpcStoreService>(*store_);
    auto server = service::NewGrpcServer(grpc_service_.get(), options);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(server).value();
    stock_port_ = static_cast<uint16_t>(port);
    direct_ = std::make_unique<service::DirectCalls>(store_.get());
    auto front = net::Front::Listen(0, &router_);
    ASSERT_TRUE(front.ok()) << front.error().Text();
    front_ = std::move(front).value();
    front_->SetGrpcServer(server_.get());
    front_->SetDirectCalls(direct_.get());
    ASSERT_FALSE(front_->Start());
  }
  void TearDown() override {
    if (front_) front_->Shutdown(std::chrono::seconds(1));
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    front_.reset();
  }

  // Sends `body` on a new stream (its headers those of a gRPC call plus
  // `extra`, or `headers` in full) and reads the answer.
  Answer Ask(uint16_t port, const std::string& path, const Fields& extra, const std::string& body) {
    H2Client client(port);
    EXPECT_TRUE(client.Start());
    Fields headers = {{":method", "POST"},      {":scheme", "http"},          {":path", path},
                      {":authority", "x"},      {"content-type", "application/grpc"}, {"te", "trailers"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    int32_t id = client.Request(headers, body, true);
    EXPECT_TRUE(client.WaitClosed(id, std::chrono::seconds(10))) << path;
    const auto& r = client.Response(id);
    return {r.Status(), r.Header("grpc-status"), r.Header("grpc-message"), r.body, r.reset_code};
  }

  fakes::Faults faults_;
  fakes::FakeFilesDAO files_{&faults_};
  service::StoreDeps deps_;
  std::unique_ptr<service::StoreGrpcServer> store_;
  std::unique_ptr<service::GrpcStoreService> grpc_service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<service::DirectCalls> direct_;
  net::Router router_;
  std::unique_ptr<net::Front> front_;
  uint16_t stock_port_ = 0;
};

TEST_F(WireDifferentialTest, SameAnswersAsTheStockServer) {
  pb::StreamDownloadedFileRequest download;
  download.set_id("stored");
  pb::StreamUploadedFileRequest chunk_only;
  chunk_only.set_chunk("abc");
  pb::StreamDeviceMetricsRequest metrics;
  metrics.set_device_id("d");
  metrics.set_frequency(1);
  const std::string list_services("\x3a\x00", 2);
  std::string large_header(70 * 1024, 'h');

  // `want`: the front's answer. `stock`: the stock server's, where it
  // differs; the front keeps its own.
  struct Case {
    const char* name;
    std::string path;
    Fields extra;
    std::string body;
    std::string want;
    std::string stock = {};
  } cases[] = {
      {"unary", kNoop, {}, GrpcFrame(""), "0 "},
      {"unary with metadata", kNoop, {{"x-text", "a b"}, {"x-data-bin", "AAEC"}, {"grpc-timeout", "5S"}}, GrpcFrame(""),
       "0 "},
      {"unary gzip", kNoop, {{"grpc-encoding", "gzip"}}, CompressedFrame(Gzip("")), "0 "},
      {"server stream", kDownload, {}, GrpcFrame(Serialized(download)), "0 "},
      {"server stream that waits", kDeviceMetrics, {}, GrpcFrame(Serialized(metrics)),
       "14 Metrics services are unavailable"},
      {"client stream", kUpload, {}, GrpcFrame(Serialized(chunk_only)) + GrpcFrame(Serialized(chunk_only)),
       "3 Expected first message to contain a FileInfo"},
      {"client stream without messages", kUpload, {}, "", "8 EOF"},
      {"reflection", kReflection, {}, GrpcFrame(list_services), "0 "},
      {"two messages", kNoop, {}, GrpcFrame("") + GrpcFrame(""), "0 "},
      {"no message", kNoop, {}, "", "13 Couldn't initialize byte buffer reader"},
      {"bad timeout", kNoop, {{"grpc-timeout", "10x"}}, GrpcFrame(""), "0 "},
      // The stock server reads only the low bit of the flags.
      {"bad prefix", kNoop, {}, std::string("\x02\x00\x00\x00\x00", 5), "13 invalid message flags", "0 "},
      {"ends inside a message", kNoop, {}, std::string("\x00\x00\x00\x00\x09zz", 7),
       "13 the request ended inside a message", "13 Couldn't initialize byte buffer reader"},
      // The front refuses on the length alone; the stock server waits for
      // the bytes, which never come (the whole message: GrpcTest.ReceiveLimitIs100MiB).
      {"oversize", kNoop, {}, std::string("\x00\x06\x40\x00\x01", 5),
       "8 Received message larger than max (104857601 vs. 104857600)", "13 Couldn't initialize byte buffer reader"},
      {"bad gzip", kNoop, {{"grpc-encoding", "gzip"}}, CompressedFrame("not gzip"), "13 Compressed message does not inflate",
       "reset 2"},
      {"unknown encoding", kNoop, {{"grpc-encoding", "snappy"}}, CompressedFrame("zz"),
       "12 Compression algorithm 'snappy' is not supported", "13 "},
      {"compressed without encoding", kNoop, {}, CompressedFrame(""), "13 compressed message without grpc-encoding",
       "0 "},
      // The stock server takes the block; the front answers past 64 KiB.
      {"metadata too large", kNoop, {{"x-large", large_header}}, GrpcFrame(""),
       "8 Received metadata larger than max (72014 vs. 65536)", "0 "},
  };
  for (const Case& c : cases) {
    Answer front = Ask(front_->Port(), c.path, c.extra, c.body);
    Answer stock = Ask(stock_port_, c.path, c.extra, c.body);
    EXPECT_EQ(Outcome(front), c.want) << c.name << ": " << front;
    EXPECT_EQ(Outcome(stock), c.stock.empty() ? c.want : c.stock) << c.name << ": " << stock;
    if (c.stock.empty()) {
      EXPECT_EQ(front.http_status, stock.http_status) << c.name;
      EXPECT_EQ(front.body, stock.body) << c.name;
    } else {
      EXPECT_EQ(front.http_status, 200) << c.name;
      EXPECT_EQ(front.body, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace fendal
