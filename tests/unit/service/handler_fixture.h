#pragma once
// A StoreGrpcServer on loopback over in-memory fakes, a client of it, and the
// log lines the calls wrote. A test puts records into the fakes, calls a
// method through `stub`, and looks at the answer, the fakes and the lines.
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fendal/store/v1/store_service.grpc.pb.h"
#include "log/logger.h"
#include "service/grpc_server.h"
#include "service/store_grpc_server.h"
#include "support/log_capture.h"
#include "support/memory_dao.h"
#include "support/ordered_channel.h"

namespace fendal::service::testing {

namespace pb = ::fendal::store::v1;
using fakes::Faults;

// The fakes of every kind (support/memory_dao.h: users, teams, chasses,
// ...) are the fixture's members, all on its `faults`.
class HandlerTest : public ::testing::Test, protected fakes::FakeStores {
 protected:
  // What the service is built from: every fake; a test may change it before
  // Start().
  StoreDeps deps;

  HandlerTest() { static_cast<dao::Stores&>(deps) = Borrowed(); }

  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }

  // The stub of a server built from `deps` as they are now.
  pb::Store::Stub& Stub() {
    if (!stub_) {
      store_ = std::make_unique<StoreGrpcServer>(deps);
      GrpcServerOptions options;
      options.listen_address = "127.0.0.1:0";
      options.selected_port = &port_;
      auto server = NewGrpcServer(store_.get(), options);
      EXPECT_TRUE(server.ok()) << server.error().Text();
      server_ = std::move(server).value();
      channel_ = fakes::OrderedChannel("127.0.0.1:" + std::to_string(port_), &faults.mu);
      stub_ = pb::Store::NewStub(channel_);
    }
    return *stub_;
  }

  // The server behind Stub(), for a test that reaches it in other ways too.
  StoreGrpcServer& Store() {
    Stub();
    return *store_;
  }
  ::grpc::Server& Server() {
    Stub();
    return *server_;
  }
  // The port that server listens on.
  uint16_t ServerPort() {
    Stub();
    return static_cast<uint16_t>(port_);
  }

  // A request of `method` in which every "id" is `id`: the request's own, or
  // that of its resource message (the first field) when it has one.
  static std::unique_ptr<google::protobuf::Message> RequestFor(const std::string& method, const std::string& id) {
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("fendal.store.v1.Store");
    const auto* m = service->FindMethodByName(method);
    EXPECT_NE(m, nullptr) << method;
    std::unique_ptr<google::protobuf::Message> req(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->input_type())->New());
    SetID(req.get(), id);
    return req;
  }
  static void SetID(google::protobuf::Message* msg, const std::string& id) {
    const auto* d = msg->GetDescriptor();
    if (const auto* f = d->FindFieldByName("id"); f && f->type() == google::protobuf::FieldDescriptor::TYPE_STRING)
      msg->GetReflection()->SetString(msg, f, id);
    else if (d->field_count() > 0 && d->field(0)->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE &&
             !d->field(0)->is_repeated() && d->field(0)->message_type()->FindFieldByName("id"))
      SetID(msg->GetReflection()->MutableMessage(msg, d->field(0)), id);
  }

  // Calls `method` by name with `req`; the answer's bytes go to `resp` when given.
  ::grpc::Status Call(const std::string& method, const google::protobuf::Message& req,
                      const std::vector<std::string>& current_user_ids = {}) {
    Stub();
    ::grpc::GenericStub generic(channel_);
    auto ctx = Ctx(current_user_ids);
    ::grpc::CompletionQueue cq;
    std::string bytes = req.SerializeAsString();
    ::grpc::Slice slice(bytes);
    ::grpc::ByteBuffer send(&slice, 1);
    auto call = generic.PrepareUnaryCall(ctx.get(), "/fendal.store.v1.Store/" + method, send, &cq);
    call->StartCall();
    ::grpc::ByteBuffer received;
    ::grpc::Status status;
    call->Finish(&received, &status, reinterpret_cast<void*>(1));
    void* tag;
    bool ok;
    cq.Next(&tag, &ok);
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return status;
  }

  // A client context with a deadline and the given "currentuserid" values.
  static std::unique_ptr<::grpc::ClientContext> Ctx(const std::vector<std::string>& current_user_ids = {}) {
    auto ctx = std::make_unique<::grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    for (const auto& id : current_user_ids) ctx->AddMetadata("currentuserid", id);
    return ctx;
  }

  // A failure of the store operation `failing` (on whichever fake the method
  // calls) is answered with the store's error and logged once, under `text`.
  struct FailureCase {
    const char* method;
    const char* failing;
    const char* text;
  };
  void ExpectFailureTexts(const std::vector<FailureCase>& cases) {
    StoreEverywhere("r1");
    for (const auto& c : cases) {
      faults.next[c.failing] = Error::New("store down");
      auto req = RequestFor(c.method, "r1");
      ::grpc::Status s = Call(c.method, *req);
      EXPECT_EQ(s.error_code(), ::grpc::StatusCode::INTERNAL) << c.method;
      EXPECT_EQ(s.error_message(), "store down") << c.method;
      auto lines = TakeLines();
      ASSERT_EQ(lines.size(), 1u) << c.method;
      EXPECT_EQ(lines[0],
                std::string("level=error msg=\"") + c.text + "\" component=StoreGrpcServer error=\"store down\"\n")
          << c.method;
      faults.next.clear();
    }
  }

  // Each method called with an unknown id answers NOT_FOUND with `text` and
  // logs nothing.
  void ExpectNotFound(const std::vector<std::pair<const char*, const char*>>& cases) {
    for (const auto& [method, text] : cases) {
      auto req = RequestFor(method, "nope");
      ::grpc::Status s = Call(method, *req);
      EXPECT_EQ(s.error_code(), ::grpc::StatusCode::NOT_FOUND) << method;
      EXPECT_EQ(s.error_message(), text) << method;
      EXPECT_TRUE(TakeLines().empty()) << method;
    }
  }

  // Each create or update called without its resource message answers
  // INVALID_ARGUMENT and calls no store.
  void ExpectMissingMessageRefused(const std::vector<const char*>& methods) {
    for (const char* method : methods) {
      auto req = RequestFor(method, "");
      req->Clear();
      int before = faults.operations;
      ::grpc::Status s = Call(method, *req);
      EXPECT_EQ(s.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT) << method;
      EXPECT_EQ(faults.operations, before) << method;
    }
  }

  // The lines written since the last call, without their entry lines.
  std::vector<std::string> TakeLines() {
    std::vector<std::string> out;
    for (auto& l : log_.Take())
      if (l.rfind("level=trace ", 0) != 0) out.push_back(std::move(l));
    return out;
  }
  std::vector<std::string> TakeAllLines() { return log_.Take(); }

 private:
  fendal::testing::LogCapture log_;
  std::unique_ptr<StoreGrpcServer> store_;
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<pb::Store::Stub> stub_;
  int port_ = 0;
};

}  // namespace fendal::service::testing
