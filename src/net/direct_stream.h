#pragma once
// A streaming Store call the front serves itself, as its handler sees it
// (service/stream_call.h), and the running of it. A stream that waits (a
// metrics stream, a device outbox) starts on the loop and holds no thread; a
// transfer (a file's download or upload) gets a thread of its own, and keeps
// its slot until its handler returns. Whatever thread the handler sends
// from, its messages queue here in order and go to the call's answer under
// the connection's lock (at once when the lock is free, else on the
// connection's loop); the client's flow control drains them, and a handler
// that waits for room is told on the loop. A reset, a closed connection or a
// passed deadline ends the call for the handler: its context is cancelled
// and OnCancel's callback runs on the loop, without the connection's lock (at
// once, when the handler asks after its context ended; the held bytes, room
// and cancel callbacks are service/stream_flow.h's, as gRPC's server's). A
// client-streaming call's messages are read from the stream's request as
// they arrive, one at a time, as flow control allows.
#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/grpc_stream.h"
#include "net/grpc_wire.h"
#include "service/direct_calls.h"
#include "service/stream_call.h"
#include "service/stream_flow.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::net {

class DirectStream final : public service::StreamCall,
                           public CallRunner,
                           public std::enable_shared_from_this<DirectStream> {
 public:
  // With the connection's lock: starts the handler of `method` for
  // `stream`, whose request is here (a client stream's as it comes); null,
  // the stream refused, when no thread can take a transfer.
  static std::shared_ptr<DirectStream> Start(const std::shared_ptr<GrpcStream>& stream,
                                             const service::DirectCalls::Stream& method, HeaderList metadata);
  DirectStream(std::shared_ptr<GrpcStream> stream, Context cancel, Context ctx, HeaderList metadata);

  const Context& ctx() const override { return ctx_; }
  std::optional<std::string_view> Metadata(std::string_view key) const override {
    return FirstMetadata(metadata_, key);
  }
  Error Send(const google::protobuf::MessageLite& msg) override;
  bool Full() const override;
  void WhenRoom(std::function<void()> room) override;
  void OnCancel(std::function<void()> ended) override;
  Error Read(google::protobuf::MessageLite* msg) override;
  void Finish(::grpc::Status status) override;

  // From the stream, with the connection's lock held.
  void OnRequest() override { read_cv_.notify_all(); }
  void OnTaken(size_t n) override;
  void Cancel() override;

 private:
  // Hands what was sent, and the status, to the stream.
  void Flush();
  void FlushLocked();
  // With the connection's lock: messages for the client; the status.
  void Deliver(std::string framed);
  void End(::grpc::Status status);
  // Without the lock: the next message of a client stream, waited for;
  // ErrEOF once the client ended its side, ErrCanceled once the call is over.
  Result<::grpc::ByteBuffer> NextMessage();
  // The call is over for the client.
  void Over();
  void Post(std::function<void()> f);

  const std::shared_ptr<GrpcStream> stream_;
  const Context cancel_;  // cancelled with the call
  const Context ctx_;     // the handler's: cancel_, with the call's deadline
  const HeaderList metadata_;

  // With the connection's lock: the wait of a client stream's reader, and
  // whether the handler's status has reached the stream.
  std::condition_variable read_cv_;
  bool ended_ = false;

  // Between the handler and the stream: the framed messages not yet handed
  // on, and Finish's status.
  struct Outbox {
    std::string pending;
    std::optional<::grpc::Status> status;
    bool flush_scheduled = false;
    void Clear() { pending.clear(); }
  };
  using Flow = service::StreamFlow<Outbox>;
  Flow flow_;
};

}  // namespace fendal::net
