#pragma once
// The one-port front: a single TCP listener that carries gRPC over HTTP/2 and
// the HTTP side over HTTP/1.1 and cleartext HTTP/2 (prior knowledge and
// "Upgrade: h2c").
//
// Design: a fixed set of event loops serves every connection (no thread per
// connection or stream); the front's threads take turns at running them and
// the handlers of the calls the front serves itself (loop_scheduler.h), so
// that the thread that reads a store call can run its handler. A connection
// first shows what it speaks (the HTTP/2 preface or not); then nghttp2
// terminates HTTP/2, Beast parses HTTP/1.1.
// Every HTTP/2 request is routed on its own path, on any connection and in
// any order: gRPC paths go to the gRPC server through its in-process channel,
// or for the Store calls straight to their handlers (GrpcStream, and its
// runners DirectUnaryCall and DirectStream), everything else to the router, whose handlers
// run on bounded pools (those that wait on the stores on one of their own). A
// gRPC path over HTTP/1.1 is refused with 400.
//
// Bounds (limits.h): connections at once (idle ones are closed to make room
// for new ones; past the cap, or when descriptors run out, new connections
// are refused and the service goes on), time limits for the first bytes,
// request headers, whole HTTP/1.1 requests, idle connections and peers that
// do not read, concurrent streams and the decoded header size per HTTP/2
// connection, gRPC messages refused on their length prefix, buffered request
// and answer bytes per connection and in all (a connection past its share
// holds back its own calls), gRPC calls in progress and in line by kind, and
// gRPC streams open in the process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/front_stats.h"
#include "net/limits.h"
#include "net/router.h"
#include "util/error.h"

namespace grpc {
class Server;
}

namespace fendal::service {
class DirectCalls;
}

namespace fendal::net {

struct FrontCore;
class Listener;

struct FrontOptions {
  // Request paths that belong to the gRPC server.
  std::vector<std::string> grpc_prefixes = {
      "/fendal.store.v1.Store",
      "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
  };
  FrontLimits limits;
};

class Front {
 public:
  // Listens on "0.0.0.0:<port>" (port 0: the system chooses) and logs
  // "Listening for gRPC via http2 on port %d" with the bound port. Nothing is
  // accepted before Start(); connections wait in the backlog until then.
  // The router must outlive the front.
  static Result<std::unique_ptr<Front>> Listen(uint16_t port, const Router* router, FrontOptions options = {});
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  uint16_t Port() const;

  // The server that gRPC calls go to, through in-process channels; set
  // before Start(). Built with no listening port of its own. Without one,
  // gRPC calls are answered UNAVAILABLE.
  void SetGrpcServer(grpc::Server* server);
  // The Store calls the front serves itself rather than through the
  // server's channel; set before Start(), and must outlive the front.
  void SetDirectCalls(const service::DirectCalls* calls);

  // Starts the event loops and accepting. If accepting fails for good it logs
  // "Failed serving http2 connections" and stops accepting.
  Error Start();

  // Graceful shutdown: stops accepting, closes idle connections, tells HTTP/2
  // clients (GOAWAY) that no new streams will be served, and waits until the
  // HTTP requests in progress are answered or `limit` passes. gRPC calls in
  // progress are not waited for: then each ends as on a dropped connection
  // (UNAVAILABLE, or its stream refused when its handler never started), and
  // what that says is written out within the same limit (the destructor
  // waits for the handlers the front runs itself). Returns true when every
  // HTTP request finished in time.
  bool Shutdown(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Closes the listening socket (also done by Shutdown and the destructor).
  void Close();

  // Counters, for tests, the benchmark and the metrics page.
  using Stats = FrontStats;
  Stats GetStats() const;

 private:
  Front(std::shared_ptr<FrontCore> core, std::unique_ptr<Listener> listener);
  void CloseAll();

  std::shared_ptr<FrontCore> core_;
  std::unique_ptr<Listener> listener_;
  std::vector<std::shared_ptr<std::function<void()>>> sweep_tasks_;
  bool started_ = false;
};

}  // namespace fendal::net
