#pragma once
// The one-port front: a single TCP listener that carries gRPC over HTTP/2 and
// the HTTP side over HTTP/1.1 and cleartext HTTP/2 (prior knowledge and
// "Upgrade: h2c").
//
// Each accepted connection is classified by peeking at its first bytes,
// never consuming them and never blocking the accept loop (a connection waits
// for more bytes without holding anything), so a slow or silent client
// delays nobody else:
//   - on the HTTP/2 preface the front writes an empty SETTINGS frame (clients
//     may wait for the server's before sending a request) and peeks further,
//     up to the first complete header block;
//   - an HTTP/2 connection whose first request path starts with one of the
//     gRPC prefixes is handed, socket and unread bytes alike, to the gRPC
//     server, which then owns the connection;
//   - any other HTTP/2 connection is served by the front's own HTTP/2 session
//     through the router;
//   - everything else is HTTP/1.1 through the same router; "Upgrade: h2c"
//     switches the connection to an HTTP/2 session whose stream 1 answers the
//     upgraded request.
// A gRPC path that reaches the HTTP side (over HTTP/1.1, or on an HTTP/2
// connection that began with a non-gRPC request) is refused: HTTP/1.1 gets
// 400, HTTP/2 a gRPC UNAVAILABLE status, since gRPC calls must start their
// own connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/router.h"
#include "util/error.h"

namespace grpc {
class Server;
}

namespace fendal::net {

struct FrontOptions {
  // Request paths that belong to the gRPC server.
  std::vector<std::string> grpc_prefixes = {
      "/fendal.store.v1.Store",
      "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
  };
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

  // The server that gRPC connections are handed to. Built with no listening
  // port of its own. Without one, gRPC connections are closed.
  void SetGrpcServer(grpc::Server* server);

  // Starts the accept loop on a background thread. If accepting fails it logs
  // "Failed serving http2 connections" and stops accepting.
  Error Start();

  // Graceful shutdown: stops accepting, closes idle HTTP connections and waits
  // until the HTTP requests in progress are answered or `limit` passes. Each
  // HTTP connection closes once its current request is answered. Connections
  // already handed to the gRPC server are not touched (grpc::Server::Shutdown
  // owns them). Returns true when every request finished in time.
  bool Shutdown(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Closes the listening socket (also done by Shutdown and the destructor).
  void Close();

  // Counters, for tests and the benchmark.
  struct Stats {
    uint64_t grpc_connections = 0;
    uint64_t http1_connections = 0;
    uint64_t http2_connections = 0;
    uint64_t active_requests = 0;
  };
  Stats GetStats() const;

  struct State;

 private:
  explicit Front(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace fendal::net
