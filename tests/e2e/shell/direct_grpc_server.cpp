// The process's gRPC server on a port of its own, without the front: the
// tests run the same gRPC checks against it and against fendal-api, so a
// failure shows which side it belongs to. Prints
// "Listening for gRPC via http2 on port N" and "Fendal Store service started"
// like fendal-api, and serves until killed. It holds no stores: the tests
// call it only with methods that reach none.
#include <csignal>
#include <string>

#include "log/library_logging.h"
#include "log/logger.h"
#include "service/grpc_server.h"
#include "service/grpc_store_service.h"
#include "service/store_grpc_server.h"

int main() {
  using namespace fendal;
  log::RouteGrpcLogging();
  auto store = std::make_unique<service::StoreGrpcServer>(service::StoreDeps{});
  int port = 0;
  service::GrpcServerOptions options;
  options.listen_address = "127.0.0.1:0";
  options.selected_port = &port;
  service::GrpcStoreService grpc_service(*store);
  auto server = service::NewGrpcServer(&grpc_service, options);
  if (!server.ok() || port == 0) log::Root().Fatal("Failed listening");
  log::Root().Info("Listening for gRPC via http2 on port " + std::to_string(port));
  log::Root().Info("Fendal Store service started");
  (*server)->Wait();
}
