#pragma once
// The front's channel to the process's own gRPC server: an in-process
// channel driven through gRPC's core call API, whose completions arrive as
// callbacks run by whichever thread completes them. That thread is, as a
// rule, the server's handler thread as it answers or writes a message: the
// answer of a call goes on to the client from there, instead of waking a
// completion-queue thread for every event, so a unary call costs one thread
// hand-off, not two, and a stream of small messages none per message.
//
// A completion can also run inside one of the front's own batch starts
// (when the server had already answered, or a cancellation ends what was
// pending), on a thread that holds the connection's lock: CallStart marks
// those starts, and such completions are handed to the I/O thread instead,
// as are those that find the lock taken (many calls ending at once on one
// connection are then written out together rather than each thread waiting
// its turn).
#include <grpc/grpc.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "util/handle.h"

namespace grpc {
class Server;
}

namespace fendal::net {

using CallHandle = Handle<grpc_call, grpc_call_unref>;
using ByteBufferHandle = Handle<grpc_byte_buffer, grpc_byte_buffer_destroy>;

class CallChannel {
 public:
  static std::unique_ptr<CallChannel> New(grpc::Server* server);
  // No new calls: the completion queue shuts down once the calls in
  // progress end.
  void Shutdown();
  // Waits (within a bound) for that.
  ~CallChannel();
  CallChannel(const CallChannel&) = delete;
  CallChannel& operator=(const CallChannel&) = delete;

  // A call of `method` with its deadline; no timeout when absent.
  CallHandle NewCall(const std::string& method, const std::chrono::nanoseconds* timeout);

 private:
  CallChannel() = default;
  static void OnShutdown(grpc_completion_queue_functor* f, int);

  struct ShutdownTag : grpc_completion_queue_functor {
    CallChannel* channel;
  };
  grpc_channel* channel_ = nullptr;
  grpc_completion_queue* cq_ = nullptr;
  ShutdownTag shutdown_tag_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  bool shut_down_ = false;
};

// Marks, on this thread, a stretch in which the front itself starts or
// cancels a call's operations.
class CallStart {
 public:
  CallStart() { ++depth_; }
  ~CallStart() { --depth_; }
  CallStart(const CallStart&) = delete;
  CallStart& operator=(const CallStart&) = delete;
  static bool Active() { return depth_ > 0; }

 private:
  static thread_local int depth_;
};

}  // namespace fendal::net
