// The stream objects tell a client that finished sending (ErrEOF) from one
// that went away (ErrCanceled), over a real gRPC connection (the calls of
// gRPC's own server).
#include "service/streams.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fendal/store/v1/store_service.grpc.pb.h"
#include "service/grpc_stream_calls.h"

namespace fendal::service {
namespace {

using namespace std::chrono_literals;

// What the handlers saw, for the test to check.
struct Seen {
  std::mutex mu;
  // A promise takes one value, and a second set_value throws, so a test that uploads more than
  // once must put a new promise here for each call.
  std::promise<std::pair<int, Error>> upload;  // messages received, then the Recv error
  std::promise<Error> download;                // the Send error that ended the stream
  std::atomic<int> received{0};                // messages the upload handler has taken so far
};

// Handlers that do nothing but drive the stream objects over gRPC's synchronous reader and writer,
// and report through Seen the error that ended each stream.
class StreamingService final : public pb::Store::Service {
 public:
  explicit StreamingService(Seen* seen) : seen_(seen) {}

  ::grpc::Status StreamUploadedFile(::grpc::ServerContext* ctx, ::grpc::ServerReader<pb::StreamUploadedFileRequest>* reader,
                                    pb::StreamUploadedFileResponse* resp) override {
    GrpcReaderCall<pb::StreamUploadedFileRequest, pb::StreamUploadedFileResponse> call(ctx, reader, watcher_);
    Store_StreamUploadedFileServer stream(call);
    int n = 0;
    for (;;) {
      auto msg = stream.Recv();
      if (!msg.ok()) {
        // Reported for either ending and before the handler returns, so a test whose client is
        // already gone still learns how Recv ended.
        seen_->upload.set_value({n, msg.error()});
        if (msg.error().Is(ErrEOF)) {
          EXPECT_FALSE(stream.SendAndClose(pb::StreamUploadedFileResponse()));
          return call.Answer(::grpc::Status::OK, resp);
        }
        return ::grpc::Status::CANCELLED;
      }
      n++;
      seen_->received++;
    }
  }

  ::grpc::Status StreamDeviceMetrics(::grpc::ServerContext* ctx, const pb::StreamDeviceMetricsRequest*,
                                     ::grpc::ServerWriter<pb::StreamDeviceMetricsResponse>* writer) override {
    GrpcWriterCall<pb::StreamDeviceMetricsResponse> call(ctx, writer, watcher_, false);
    Store_StreamDeviceMetricsServer stream(call);
    // With the pause below, the loop lasts at least 50 seconds (10000 times 5 ms), far beyond the
    // 10 seconds the test waits, so running out of messages cannot pass for a cancellation.
    for (int i = 0; i < 10000; i++) {
      if (Error err = stream.Send(pb::StreamDeviceMetricsResponse())) {
        seen_->download.set_value(err);
        return ::grpc::Status::CANCELLED;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Reached only when no Send failed; the empty error then fails the test's check for
    // ErrCanceled.
    seen_->download.set_value({});
    return ::grpc::Status::OK;
  }

 private:
  // Not owned: it must outlive the server, whose threads write to it.
  Seen* seen_;
  CallWatcher watcher_;
};

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<StreamingService>(&seen_);
    ::grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_GT(port, 0);
    stub_ = pb::Store::NewStub(
        ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
  }
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  // Waits for the upload handler's report. A future can be taken only once from a promise, so this
  // is called once per upload.
  std::pair<int, Error> Upload() {
    auto f = seen_.upload.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }

  // Declared first, hence destroyed last, after the server and the service that point to it.
  Seen seen_;
  std::unique_ptr<StreamingService> service_;
  std::unique_ptr<::grpc::Server> server_;
  std::unique_ptr<pb::Store::Stub> stub_;
};

TEST_F(StreamsTest, RecvGivesEndOfInputAfterTheLastMessage) {
  ::grpc::ClientContext ctx;
  pb::StreamUploadedFileResponse resp;
  auto writer = stub_->StreamUploadedFile(&ctx, &resp);
  ASSERT_TRUE(writer->Write(pb::StreamUploadedFileRequest()));
  ASSERT_TRUE(writer->Write(pb::StreamUploadedFileRequest()));
  // Closes only the client's sending side, which the handler sees as the end of input; the call
  // itself stays open for the response.
  writer->WritesDone();
  EXPECT_TRUE(writer->Finish().ok());
  auto [n, err] = Upload();
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(err.Is(ErrEOF)) << err.Text();
}

TEST_F(StreamsTest, RecvGivesEndOfInputAtOnceWhenNothingWasSent) {
  ::grpc::ClientContext ctx;
  pb::StreamUploadedFileResponse resp;
  auto writer = stub_->StreamUploadedFile(&ctx, &resp);
  writer->WritesDone();
  EXPECT_TRUE(writer->Finish().ok());
  auto [n, err] = Upload();
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err.Is(ErrEOF)) << err.Text();
}

TEST_F(StreamsTest, RecvGivesCancellationWhenTheClientGoesAway) {
  for (int round = 0; round < 5; round++) {
    // The previous round used up its promise and left the counter at 1. Without the reset, Upload
    // would throw and the wait below would end before this round's message was in.
    seen_.upload = {};
    seen_.received = 0;
    ::grpc::ClientContext ctx;
    pb::StreamUploadedFileResponse resp;
    auto writer = stub_->StreamUploadedFile(&ctx, &resp);
    ASSERT_TRUE(writer->Write(pb::StreamUploadedFileRequest()));
    // Cancel only once the message is in, however slow the machine.
    for (int i = 0; i < 500 && seen_.received == 0; i++) std::this_thread::sleep_for(10ms);
    // Sent without WritesDone, so the handler is still waiting for a second message and can't have
    // seen the end of input.
    ctx.TryCancel();
    auto [n, err] = Upload();
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(err.Is(ErrCanceled)) << round << ": " << err.Text();
  }
}

TEST_F(StreamsTest, RecvGivesCancellationWhenTheDeadlinePasses) {
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 200ms);
  pb::StreamUploadedFileResponse resp;
  auto writer = stub_->StreamUploadedFile(&ctx, &resp);
  // The client neither writes nor closes its side, so only the 200 ms deadline can end Recv. On
  // the server this shows as ErrCanceled, not as ErrDeadlineExceeded.
  auto [n, err] = Upload();
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.Text();
}

TEST_F(StreamsTest, SendFailsWithCancellationOnceTheClientIsGone) {
  ::grpc::ClientContext ctx;
  auto reader = stub_->StreamDeviceMetrics(&ctx, pb::StreamDeviceMetricsRequest());
  pb::StreamDeviceMetricsResponse msg;
  // A first message read proves that the handler is running and sending before the call is
  // cancelled.
  ASSERT_TRUE(reader->Read(&msg));
  ctx.TryCancel();
  // Taking the future after the handler may have reported is fine, as the promise keeps the value.
  auto f = seen_.download.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  Error err = f.get();
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.Text();
}

}  // namespace
}  // namespace fendal::service
