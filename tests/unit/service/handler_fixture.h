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
#include "fake_dao.h"

namespace fendal::service::testing {

namespace pb = ::fendal::store::v1;

class HandlerTest : public ::testing::Test {
 protected:
  Faults faults;
  FakeUsersDAO users{&faults};
  FakeApiKeysDAO api_keys{&faults};
  FakeOf<dao::RolesDAO> roles{&faults};
  FakeSshKeysDAO ssh_keys{&faults};
  FakeOf<dao::TeamsDAO> teams{&faults};
  FakeOf<dao::LinkedAccountsDAO> linked_accounts{&faults};
  FakeDAO<dao::InvitesDAO, model::Invite, dao::InviteFilter> invites{&faults};

  // What the service is built from; a test may change it before Start().
  StoreDeps deps;

  HandlerTest() {
    deps.users_dao = &users;
    deps.api_keys_dao = &api_keys;
    deps.roles_dao = &roles;
    deps.ssh_keys_dao = &ssh_keys;
    deps.teams_dao = &teams;
    deps.linked_accounts_dao = &linked_accounts;
    deps.invites_dao = &invites;
  }

  void SetUp() override {
    log::SetLevel(log::Level::Trace);
    log::SetShowTime(false);
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    log::ResetSink();
    log::SetLevel(log::Level::Info);
    log::SetShowTime(true);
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
      channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), ::grpc::InsecureChannelCredentials());
      stub_ = pb::Store::NewStub(channel_);
    }
    return *stub_;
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

  // The lines written since the last call, without their entry lines.
  std::vector<std::string> TakeLines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_)
      if (l.rfind("level=trace ", 0) != 0) out.push_back(l);
    lines_.clear();
    return out;
  }
  std::vector<std::string> TakeAllLines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = std::move(lines_);
    lines_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<StoreGrpcServer> store_;
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<pb::Store::Stub> stub_;
  int port_ = 0;
};

}  // namespace fendal::service::testing
