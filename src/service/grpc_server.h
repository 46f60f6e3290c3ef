#pragma once
// The gRPC server of the process: the Store service and server reflection,
// a receive limit of 104857600 bytes per message, no interceptors, and a
// thread budget for handlers that block on the stores.
//
// In the process it has no listening port: the one-port front terminates
// HTTP/2 and hands it each gRPC call through its in-process channel. Tests and
// benchmarks may give it an address of its own.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace fendal::service {

inline constexpr int kMaxReceiveMessageSize = 104857600;

// Each call in progress holds one server thread while its handler blocks on
// MongoDB or Redis, and a stream holds one for as long as it is open. The
// budget is well above the stores' own connection limits, so store calls
// queue in their pools rather than here; past it, new calls are refused with
// RESOURCE_EXHAUSTED instead of the process growing without bound. The front
// keeps the calls it lets through below it (with room for the pollers).
inline constexpr int kMaxServerThreads = 1536;
// Completion queues of the server.
inline constexpr int kMaxServerQueues = 4;
// The idle threads each queue may keep. A thread that ends a call while its
// queue already has this many idle ones exits, and a later call makes a new
// one; with this many (four queues hold one per MongoDB call the front lets
// through), calls that come and go in waves reuse their threads instead of
// making and joining one per call. Idle threads above the two every queue
// keeps leave after the queue's poll time-out (10 s without a call).
inline constexpr int kMaxIdlePollers = 64;

struct GrpcServerOptions {
  // Listen here too ("127.0.0.1:0" for a free port); none in the process.
  std::optional<std::string> listen_address;
  // Filled with the bound port when listen_address is set.
  int* selected_port = nullptr;
  int max_threads = kMaxServerThreads;
};

// Builds and starts the server over `service` (the StoreGrpcServer; tests
// and benchmarks may give another implementation of the Store service),
// which must outlive it.
Result<std::unique_ptr<::grpc::Server>> NewGrpcServer(::grpc::Service* service, GrpcServerOptions options = {});

}  // namespace fendal::service
