#pragma once
// What a gRPC call's stream (net/grpc_stream.h) needs of the connection that
// carries it: the bytes it holds there, whether its client reads its answers,
// and the lock and output of the connection for the events of its loop (a
// slot it waited for, a timer). The connection is the host; a test gives one
// of its own, so that a stream's way from its headers to its start is seen
// without a socket.
#include <cstddef>
#include <memory>
#include <mutex>

namespace fendal::net {

class Connection;
class GrpcStream;
struct FrontCore;
struct IoThread;

class GrpcStreamHost {
 public:
  // Bytes held on the connection; all or nothing. `answer`: of an answer
  // not yet read.
  virtual bool Reserve(size_t n, bool answer) = 0;
  virtual void Unreserve(size_t n, bool answer) = 0;
  // Whether its client leaves more answers unread than its share: a stream
  // ready to start waits (HoldBack) until it has room (GrpcStream::OnRoom).
  virtual bool HoldsBack() const = 0;
  virtual void HoldBack(std::weak_ptr<GrpcStream> stream) = 0;
  // Taken by an event of the loop before it touches the stream; Pump after,
  // which sends what the stream has to say.
  virtual std::unique_lock<std::mutex> Lock() = 0;
  virtual void Pump() = 0;
  virtual FrontCore& Core() = 0;
  // The loop whose thread runs the stream's events.
  virtual IoThread& Io() = 0;
  // The connection itself, for the runners that serve a started call.
  virtual Connection& Conn() = 0;

 protected:
  ~GrpcStreamHost() = default;
};

}  // namespace fendal::net
