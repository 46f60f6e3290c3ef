#pragma once
// gRPC's own server over a Store service on a loopback port, for the tests of
// what runs inside it.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fendal/store/v1/store_service.grpc.pb.h"
#include "service/grpc_server.h"

namespace fendal::testing {

// The server over `service` on a loopback port of its own, and a stub to it
// (null when the server did not start).
struct LoopbackServer {
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<::fendal::store::v1::Store::Stub> stub;

  explicit LoopbackServer(::grpc::Service* service) {
    int port = 0;
    service::GrpcServerOptions options;
    options.listen_address = "127.0.0.1:0";
    options.selected_port = &port;
    auto built = service::NewGrpcServer(service, options);
    if (!built.ok()) {
      ADD_FAILURE() << built.error().Text();
      return;
    }
    server = std::move(built).value();
    stub = ::fendal::store::v1::Store::NewStub(
        ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
  }
  ~LoopbackServer() {
    if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
};

}  // namespace fendal::testing
