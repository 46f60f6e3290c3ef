#pragma once
// A StoreGrpcServer over in-memory fakes, its handlers called as the front
// calls them (no gRPC server in between), and the log lines the calls wrote.
// A test puts records into the fakes, calls a method through Stub() or by
// name through Call(), and looks at the answer, the fakes and the lines.
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fendal/store/v1/store_service.pb.h"
#include "log/logger.h"
#include "service/direct_calls.h"
#include "service/store_grpc_server.h"
#include "support/log_capture.h"
#include "support/memory_dao.h"

namespace fendal::service::testing {

namespace pb = ::fendal::store::v1;
using fakes::Faults;

// A call as a test makes it: a deadline 20 s away and the given
// "currentuserid" values.
class TestCall : public CallInfo {
 public:
  explicit TestCall(std::vector<std::string> current_user_ids = {})
      : ctx_(Context::Background().WithTimeout(std::chrono::seconds(20))), current_user_ids_(std::move(current_user_ids)) {}
  const Context& ctx() const override { return ctx_; }
  std::optional<std::string_view> Metadata(std::string_view key) const override {
    if (key != "currentuserid" || current_user_ids_.empty()) return std::nullopt;
    return current_user_ids_.front();
  }

 private:
  const Context ctx_;
  const std::vector<std::string> current_user_ids_;
};

// The call of a file transfer as a test holds it: the messages the client
// sent, all there before the handler runs, and those the handler sends.
class TestTransfer final : public StreamCall {
 public:
  const Context& ctx() const override { return call_.ctx(); }
  std::optional<std::string_view> Metadata(std::string_view key) const override { return call_.Metadata(key); }
  Error Send(const google::protobuf::MessageLite& msg) override {
    sent.push_back(msg.SerializeAsString());
    return {};
  }
  bool Full() const override { return false; }
  void WhenRoom(std::function<void()> room) override { room(); }
  void OnCancel(std::function<void()>) override {}
  Error Read(google::protobuf::MessageLite* msg) override {
    if (received.empty()) return ErrEOF;
    bool parsed = msg->ParseFromString(received.front());
    received.pop_front();
    return parsed ? Error() : Error::New("a message that does not parse");
  }
  void Finish(::grpc::Status) override {}

  std::deque<std::string> received;
  std::vector<std::string> sent;

 private:
  TestCall call_;
};

// The handlers as a test calls them, in the form of the generated client
// stub: the answer is written only when the call succeeds, as a client gets
// none with a failed status.
class Handlers {
 public:
  explicit Handlers(StoreGrpcServer& store) : store_(store) {}

#define FENDAL_TEST_UNARY(M)                                                                           \
  ::grpc::Status M(const TestCall* call, const pb::M##Request& req, pb::M##Response* resp) {          \
    pb::M##Response answer;                                                                            \
    ::grpc::Status status = store_.M(*call, req, &answer);                                             \
    if (status.ok()) *resp = std::move(answer);                                                       \
    return status;                                                                                     \
  }
  FENDAL_STORE_UNARY_METHODS(FENDAL_TEST_UNARY)
#undef FENDAL_TEST_UNARY

  // An upload: what the test writes is handed to the handler when it
  // finishes.
  class Upload {
   public:
    Upload(StoreGrpcServer& store, pb::StreamUploadedFileResponse* resp) : store_(store), resp_(resp) {}
    bool Write(const pb::StreamUploadedFileRequest& msg) {
      call_.received.push_back(msg.SerializeAsString());
      return true;
    }
    bool WritesDone() { return true; }
    ::grpc::Status Finish() {
      ::grpc::Status status = store_.StreamUploadedFile(call_);
      if (status.ok() && !call_.sent.empty()) resp_->ParseFromString(call_.sent.back());
      return status;
    }

   private:
    StoreGrpcServer& store_;
    pb::StreamUploadedFileResponse* resp_;
    TestTransfer call_;
  };
  std::unique_ptr<Upload> StreamUploadedFile(const TestCall*, pb::StreamUploadedFileResponse* resp) {
    return std::make_unique<Upload>(store_, resp);
  }

  // A download, run whole as it starts; the test reads what it sent.
  class Download {
   public:
    Download(StoreGrpcServer& store, const pb::StreamDownloadedFileRequest& req)
        : status_(store.StreamDownloadedFile(call_, req)) {}
    bool Read(pb::StreamDownloadedFileResponse* msg) {
      if (next_ == call_.sent.size()) return false;
      return msg->ParseFromString(call_.sent[next_++]);
    }
    ::grpc::Status Finish() { return status_; }

   private:
    TestTransfer call_;
    ::grpc::Status status_;
    size_t next_ = 0;
  };
  std::unique_ptr<Download> StreamDownloadedFile(const TestCall*, const pb::StreamDownloadedFileRequest& req) {
    return std::make_unique<Download>(store_, req);
  }

 private:
  StoreGrpcServer& store_;
};

// The fakes of every kind (support/memory_dao.h: users, teams, chasses,
// ...) are the fixture's members, all on its `faults`.
class HandlerTest : public ::testing::Test, protected fakes::FakeStores {
 protected:
  // What the service is built from: every fake; a test may change it before
  // Start().
  StoreDeps deps;

  HandlerTest() { static_cast<dao::Stores&>(deps) = Borrowed(); }

  // The handlers of a service built from `deps` as they are now.
  Handlers& Stub() {
    if (!handlers_) {
      store_ = std::make_unique<StoreGrpcServer>(deps);
      handlers_ = std::make_unique<Handlers>(*store_);
      direct_ = std::make_unique<DirectCalls>(store_.get());
    }
    return *handlers_;
  }

  // The service behind Stub(), for a test that reaches it in other ways too.
  StoreGrpcServer& Store() {
    Stub();
    return *store_;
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

  // Calls `method` by name with `req`, its request and answer serialized as
  // on the wire.
  ::grpc::Status Call(const std::string& method, const google::protobuf::Message& req,
                      const std::vector<std::string>& current_user_ids = {}) {
    Stub();
    DirectCalls::Method run = direct_->Find("/fendal.store.v1.Store/" + method);
    EXPECT_NE(run, nullptr) << method;
    if (!run) return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "");
    std::string bytes = req.SerializeAsString();
    ::grpc::Slice slice(bytes);
    ::grpc::ByteBuffer request(&slice, 1);
    std::string reply;
    Leftovers left;
    return direct_->Run(run, TestCall(current_user_ids), &request, &reply, &left);
  }

  // A call with a deadline and the given "currentuserid" values.
  static std::unique_ptr<TestCall> Ctx(const std::vector<std::string>& current_user_ids = {}) {
    return std::make_unique<TestCall>(current_user_ids);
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
  std::unique_ptr<Handlers> handlers_;
  std::unique_ptr<DirectCalls> direct_;
};

}  // namespace fendal::service::testing
