#pragma once
// One streaming call as its handler sees it, whatever carries it: the front's
// HTTP/2 stream (net/direct_stream.h), or gRPC's own server
// (service/grpc_stream_calls.h). A handler that waits for something (the next
// message of a Redis subscription, its next period) keeps no thread while it
// waits: Send queues a message and Full says when the client is behind,
// WhenRoom when it has caught up, OnCancel when the call ended for the client,
// and Finish ends the call. Every method may be called from any thread.
#include <google/protobuf/message_lite.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <functional>

#include "service/call_info.h"
#include "util/error.h"

namespace fendal::service {

class StreamCall : public CallInfo {
 public:
  // Queues the next message to the client. ErrCanceled once the call is over
  // for the client; RESOURCE_EXHAUSTED when the client has left the stream's
  // bound unread (a handler that cannot hold its messages back ends then).
  virtual Error Send(const google::protobuf::MessageLite& msg) = 0;
  // More waits for the client than the stream's share: a handler that can
  // hold its next message back waits for WhenRoom first.
  virtual bool Full() const = 0;
  // Runs `room` once, when the stream is no longer full or the call is over;
  // at once, on this thread, when it is so already.
  virtual void WhenRoom(std::function<void()> room) = 0;
  // Runs `ended` once, when the call ends for the client (it left, or its
  // deadline passed) before the handler finished it; at once, on this thread,
  // when it has, also when only the call's context says so yet. Never on a
  // thread that holds a lock of the transport.
  virtual void OnCancel(std::function<void()> ended) = 0;
  // The next message of a client-streaming call, parsed into `msg`: waits
  // for it. ErrEOF once the client has ended its side (and sent everything
  // before), ErrCanceled once the call is over.
  virtual Error Read(google::protobuf::MessageLite* msg) = 0;
  // Ends the call with `status`, after the messages sent; the callbacks are
  // dropped. Only the first counts.
  virtual void Finish(::grpc::Status status) = 0;
};

// What the messages a client has not read yet may hold of a stream before
// its handler is told to wait (Full), and before a handler that cannot wait
// is refused (Send gives RESOURCE_EXHAUSTED). The same for every transport.
inline constexpr size_t kStreamShareBytes = 256 * 1024;
inline constexpr size_t kMaxStreamHeldBytes = 4 << 20;

Error StreamHeldTooLong();

// Waits until `call` is not full; ErrCanceled when the call ends first.
Error WaitForRoom(StreamCall& call);

}  // namespace fendal::service
