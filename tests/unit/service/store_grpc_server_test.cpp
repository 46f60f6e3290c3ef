// Every method of the service table reaches its handler through gRPC's server,
// which writes its entry line first (with the request where the handler shows
// it, never with a secret). The stores are the handler tests' in-memory fakes.
#include "service/store_grpc_server.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "service/grpc_server.h"
#include "service/grpc_store_service.h"
#include "inventory_fixture.h"
#include "support/log_capture.h"

namespace fendal::service {
namespace {

using namespace std::chrono_literals;

// Calls `method` with one request message (none for the upload) and gives the
// call's status.
::grpc::Status CallGeneric(::grpc::GenericStub& stub, const google::protobuf::MethodDescriptor* m,
                           const std::string& payload, bool send_request = true) {
  ::grpc::ClientContext ctx;
  // The deadline bounds every wait on the queue below: once it passes, the pending operation
  // completes with ok false, so a handler that hangs fails its test within about 20 seconds
  // instead of blocking it.
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  ::grpc::CompletionQueue cq;
  // gRPC's path form, such as "/fendal.store.v1.Store/Noop", built from the descriptor so that no
  // generated stub is needed.
  std::string name = "/" + m->service()->full_name() + "/" + m->name();
  auto call = stub.PrepareCall(&ctx, name, &cq);
  void* tag;
  bool ok;
  // One operation is outstanding at a time, so the next event on the queue is this one's, and the
  // tags need not be compared.
  call->StartCall(reinterpret_cast<void*>(1));
  cq.Next(&tag, &ok);
  // An empty payload still sends a message: zero bytes parse as a request with every field at its
  // default. With send_request false no message goes out at all, which the server treats
  // differently.
  if (!m->client_streaming() && send_request) {
    ::grpc::Slice slice(payload);
    ::grpc::ByteBuffer buf(&slice, 1);
    call->Write(buf, reinterpret_cast<void*>(2));
    cq.Next(&tag, &ok);
  }
  call->WritesDone(reinterpret_cast<void*>(3));
  cq.Next(&tag, &ok);
  // The status comes after every response has been read.
  ::grpc::ByteBuffer response;
  // A read that completes with ok false marks the end of the responses. A successful unary call
  // therefore takes two reads, and a refused call ends at the first.
  do {
    call->Read(&response, reinterpret_cast<void*>(5));
    cq.Next(&tag, &ok);
  } while (ok);
  ::grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(4));
  cq.Next(&tag, &ok);
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

// Runs the handlers behind a real server on a loopback port, so that a call passes through the
// channel, the gRPC service and the handler, with the log sink read afterwards. The stores come
// from the inventory fixture's deps.
class StoreGrpcServerTest : public testing::InventoryTest {
 protected:
  void SetUp() override {
    store_ = std::make_unique<StoreGrpcServer>(deps);
    grpc_service_ = std::make_unique<GrpcStoreService>(*store_);
    GrpcServerOptions options;
    // Port 0 lets the system pick a free one, which arrives in port_ through selected_port; test
    // runs side by side then don't collide.
    options.listen_address = "127.0.0.1:0";
    options.selected_port = &port_;
    auto server = NewGrpcServer(grpc_service_.get(), options);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(server).value();
    ASSERT_GT(port_, 0);
    channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), ::grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // Calls still running after one second are cancelled. The server stops here, while the service
    // and the handlers it calls still exist.
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  // The trace lines of the handlers, taken from the sink.
  std::vector<std::string> TakeEntryLines() {
    std::vector<std::string> out;
    for (const auto& l : log_.Take())
      if (l.rfind("level=trace ", 0) == 0 && l.find(" component=StoreGrpcServer") != std::string::npos)
        out.push_back(l);
    return out;
  }

  // Members are destroyed in reverse order, so the server goes before the service, the service
  // before the handlers, and the log capture after them all.
  fendal::testing::LogCapture log_;
  std::unique_ptr<StoreGrpcServer> store_;
  std::unique_ptr<GrpcStoreService> grpc_service_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
  std::shared_ptr<::grpc::Channel> channel_;
};

// The handlers whose entry line carries no request: the create and update
// shapes, the token, tracking and device-tunnel calls, StoreMetrics and the
// upload. Every other handler attaches it.
bool EntryLineHasNoRequest(const std::string& m) {
  static const std::set<std::string> others = {
      "CreateTokens",       "FindAccessToken", "FindRefreshToken",
      "TrackActiveAccount", "TrackActiveDevice", "DeviceTunnelEnqueueDeviceReply",
      "DeviceTunnelEnqueueToDeviceOutbox", "DeviceTunnelReceiveReplyFromDevice", "StoreMetrics",
      "StreamUploadedFile",
  };
  return m.rfind("Create", 0) == 0 || m.rfind("Update", 0) == 0 || others.count(m) > 0;
}

bool IsMetricsMethod(const std::string& m) {
  static const std::set<std::string> metrics = {"StoreMetrics",          "StreamAccountMetrics", "StreamTeamMetrics",
                                                "StreamFacilityMetrics", "StreamChassisMetrics", "StreamDeviceMetrics"};
  return metrics.count(m) > 0;
}

// The calls served by Redis, which answer UNAVAILABLE without a Redis client.
bool IsRedisMethod(const std::string& m) {
  static const std::set<std::string> redis = {
      "CreateTokens",       "FindAccessToken",        "FindRefreshToken",
      "TrackActiveAccount", "TrackActiveDevice",      "CreateStripeCheckoutSession",
      "FindStripeCheckoutSession", "DeviceTunnelEnqueueToDeviceOutbox", "StreamDeviceTunnelOutbox",
      "DeviceTunnelEnqueueDeviceReply", "DeviceTunnelReceiveReplyFromDevice"};
  return redis.count(m) > 0;
}

// Walks the descriptor rather than a list of names, so a method added to the service is called
// here without further work.
TEST_F(StoreGrpcServerTest, EveryMethodWritesItsEntryLineFirst) {
  ::grpc::GenericStub stub(channel_);
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("fendal.store.v1.Store");
  ASSERT_NE(service, nullptr);
  // Pins the size of the service: adding or removing a method fails here until the number is
  // changed, which is the moment to check the name lists above too.
  ASSERT_EQ(service->method_count(), 156);
  for (int i = 0; i < service->method_count(); i++) {
    const auto* m = service->method(i);
    ::grpc::Status s = CallGeneric(stub, m, "");
    if (m->name() == "Noop") {
      EXPECT_TRUE(s.ok()) << s.error_message();
    } else if (IsMetricsMethod(m->name())) {
      // Built, and no metrics store is configured.
      EXPECT_EQ(s.error_code(), ::grpc::StatusCode::UNAVAILABLE) << m->name();
      EXPECT_EQ(s.error_message(), "Metrics services are unavailable") << m->name();
    } else if (IsRedisMethod(m->name())) {
      EXPECT_EQ(s.error_code(), ::grpc::StatusCode::UNAVAILABLE) << m->name();
      EXPECT_EQ(s.error_message(), "Redis is not configured") << m->name();
    } else {
      // Served by its override: gRPC answers a method without one UNIMPLEMENTED.
      EXPECT_NE(s.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << m->name() << " " << s.error_message();
    }
    auto entries = TakeEntryLines();
    // The sink is emptied after each call, so a line counted here belongs to this method alone.
    // The assertion is fatal because entries[0] is read next.
    ASSERT_EQ(entries.size(), 1u) << m->name();
    std::string want = "level=trace msg=\"" + m->name() + "()\" component=StoreGrpcServer";
    if (EntryLineHasNoRequest(m->name())) {
      // The whole line is compared, newline included, so a request attached to one of these
      // methods fails the test.
      EXPECT_EQ(entries[0], want + "\n") << m->name();
    } else {
      // An empty request shows as an empty value.
      EXPECT_EQ(entries[0], want + " req=\n") << m->name();
    }
  }
}

TEST_F(StoreGrpcServerTest, EntryLinesShowTheRequestButNeverTheApiKey) {
  ::grpc::GenericStub stub(channel_);
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* service = pool->FindServiceByName("fendal.store.v1.Store");
  ASSERT_NE(service, nullptr);

  pb::FindAccountRequest find;
  find.set_id("c6ab0jjqqnbg00000001");
  CallGeneric(stub, service->FindMethodByName("FindAccount"), find.SerializeAsString());
  auto entries = TakeEntryLines();
  ASSERT_EQ(entries.size(), 1u);
  // rfind with position 0 matches only at the start of the line. The quote after req= belongs to
  // the expected text: a request with content is logged as a quoted value.
  EXPECT_EQ(entries[0].rfind("level=trace msg=\"FindAccount()\" component=StoreGrpcServer req=\"", 0), 0u) << entries[0];
  EXPECT_NE(entries[0].find("c6ab0jjqqnbg00000001"), std::string::npos) << entries[0];

  pb::FindApiKeysRequest keys;
  // The account id sits in the same filter as the key. Finding it in the line shows that the
  // filter was logged, so the key's absence is not just that of an empty request.
  keys.mutable_filter()->set_created_by_account_id("c6ab0jjqqnbg00000002");
  keys.mutable_filter()->set_private_key("pk-live-Secret123");
  CallGeneric(stub, service->FindMethodByName("FindApiKeys"), keys.SerializeAsString());
  entries = TakeEntryLines();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("c6ab0jjqqnbg00000002"), std::string::npos) << entries[0];
  // Looks for the tail of the key only, so a line that cut or masked just its beginning would fail
  // as well.
  EXPECT_EQ(entries[0].find("Secret123"), std::string::npos) << entries[0];
}

TEST_F(StoreGrpcServerTest, CallsWithoutTheirRequestNeverReachTheHandler) {
  ::grpc::GenericStub stub(channel_);
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("fendal.store.v1.Store");
  // Two server streams and two unary calls, as both kinds expect exactly one request message.
  for (const char* name : {"StreamDeviceMetrics", "StreamDownloadedFile", "Noop", "FindDevice"}) {
    ::grpc::Status s = CallGeneric(stub, service->FindMethodByName(name), "", /*send_request=*/false);
    EXPECT_FALSE(s.ok()) << name;
    EXPECT_NE(s.error_message(), "not implemented yet") << name;
    EXPECT_TRUE(TakeEntryLines().empty()) << name;
  }
}

TEST_F(StoreGrpcServerTest, EntryLinesAreSkippedBelowTrace) {
  log::SetLevel(log::Level::Debug);
  ::grpc::GenericStub stub(channel_);
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("fendal.store.v1.Store");
  // Noop's OK shows that the call was served, so the empty sink below comes from the log level and
  // not from a call that failed early.
  ASSERT_TRUE(CallGeneric(stub, service->FindMethodByName("Noop"), "").ok());
  CallGeneric(stub, service->FindMethodByName("FindDevice"), "");
  EXPECT_TRUE(TakeEntryLines().empty());
}

}  // namespace
}  // namespace fendal::service
