#pragma once
// A streaming Store call the front serves itself, as its handler sees it
// (service/stream_call.h). Whatever thread the handler sends from, its
// messages queue here in order and go to the call's HTTP/2 stream under the
// connection's lock (at once when the lock is free, else on the connection's
// loop); the client's flow control drains them, and a handler that waits for
// room is told on the loop. A reset, a closed connection or a passed deadline
// ends the call for the handler: its context is cancelled and OnCancel's
// callback runs on the loop, without the connection's lock. A
// client-streaming call's messages are read from the stream as they arrive
// (net/grpc_stream.h holds them, one at a time, as flow control allows).
#include <google/protobuf/message_lite.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/stream_call.h"
#include "util/context.h"

namespace fendal::net {

class GrpcStream;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class DirectStream final : public service::StreamCall, public std::enable_shared_from_this<DirectStream> {
 public:
  DirectStream(std::shared_ptr<GrpcStream> stream, Context ctx, HeaderList metadata);

  const Context& ctx() const override { return ctx_; }
  std::optional<std::string_view> Metadata(std::string_view key) const override;
  Error Send(const google::protobuf::MessageLite& msg) override;
  bool Full() const override;
  void WhenRoom(std::function<void()> room) override;
  void OnCancel(std::function<void()> ended) override;
  Error Read(google::protobuf::MessageLite* msg) override;
  void Finish(::grpc::Status status) override;

  // From the stream, with the connection's lock held: `n` bytes of the
  // output went to the client; the call is over for the client.
  void Taken(size_t n);
  void Over();

 private:
  // Hands what was sent, and the status, to the stream.
  void Flush();
  void FlushLocked();
  void Post(std::function<void()> f);

  const std::shared_ptr<GrpcStream> stream_;
  const Context ctx_;
  const HeaderList metadata_;
  mutable std::mutex mu_;
  std::string pending_;                   // framed messages not yet handed on
  std::optional<::grpc::Status> status_;  // Finish's, not yet handed on
  bool flush_scheduled_ = false;
  size_t held_ = 0;  // sent and not yet taken by the client
  bool over_ = false;
  bool finished_ = false;
  std::function<void()> room_, on_cancel_;
};

}  // namespace fendal::net
