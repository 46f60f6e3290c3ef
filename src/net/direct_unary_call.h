#pragma once
// A unary Store call the front serves itself, as its handler sees it
// (service/call_info.h), and the running of it once its one message is here.
// It hands itself to its loop's scheduler (net/loop_scheduler.h), which runs
// its handler on the thread that read the call, the loop lent on, or on a
// thread of its own; Noop, which touches no store, runs at once on the loop. The handler keeps the call's slot and its request
// bytes until it returns, whenever the call ends for its client; its context
// ends with the call (a reset, a closed connection, the deadline). The answer
// goes to the stream under the connection's lock: at once when the lock is
// free, else on the connection's loop.
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/grpc_request_reader.h"
#include "net/grpc_stream.h"
#include "net/grpc_wire.h"
#include "net/loop_scheduler.h"
#include "service/call_info.h"
#include "service/direct_calls.h"
#include "util/context.h"

namespace fendal::net {

class DirectUnaryCall final : public service::CallInfo,
                              public CallRunner,
                              public ScheduledCall,
                              public std::enable_shared_from_this<DirectUnaryCall> {
 public:
  DirectUnaryCall(std::shared_ptr<GrpcStream> stream, service::DirectCalls::Method method,
                  GrpcRequestReader::Message request, HeaderList metadata);
  ~DirectUnaryCall();
  DirectUnaryCall(const DirectUnaryCall&) = delete;
  DirectUnaryCall& operator=(const DirectUnaryCall&) = delete;

  const Context& ctx() const override { return ctx_; }
  std::optional<std::string_view> Metadata(std::string_view key) const override {
    return FirstMetadata(metadata_, key);
  }

  // With the connection's lock: hands the call to its loop's scheduler.
  void Start();
  // With the lock: runs the handler here, and answers.
  void RunHere();
  void Run() override;
  void Refused() override;

  void Cancel() override;

 private:
  // With the lock: the handler has returned.
  void Answer(grpc::Status status, std::string reply);
  // The same, with the lock given, or (handed to the loop) taken here.
  void OnAnswer(grpc::Status status, std::string reply, std::unique_lock<std::mutex> lock);
  // With the lock: no thread could take the handler.
  void Refuse();
  // The handler's run, into `reply` (its prefix left to fill in).
  grpc::Status Handle(std::string* reply, service::Leftovers* left);
  // With the lock: the handler is done with its request, whose bytes go.
  void Returned();

  const std::shared_ptr<GrpcStream> stream_;
  const service::DirectCalls::Method method_;
  const HeaderList metadata_;
  const Context cancel_;  // cancelled with the call
  Context ctx_;           // the handler's: cancel_, with the call's deadline
  // Given to the handler's thread: the request, and the slot it keeps until
  // it returns.
  grpc::ByteBuffer request_;
  size_t request_reserved_;
  std::shared_ptr<void> slot_;
  bool returned_ = false;  // with the lock: the handler has returned
};

}  // namespace fendal::net
