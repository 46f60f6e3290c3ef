#include "service/grpc_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/resource_quota.h>

#include <algorithm>
#include <thread>

namespace fendal::service {

Result<std::unique_ptr<::grpc::Server>> NewGrpcServer(::grpc::Service* service, GrpcServerOptions options) {
  // Reflection answers from the process's registry of schema descriptors.
  static const bool reflection = [] {
    ::grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    return true;
  }();
  (void)reflection;

  ::grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxReceiveMessageSize);
  builder.RegisterService(service);

  ::grpc::ResourceQuota quota("fendal-grpc-server");
  quota.SetMaxThreads(options.max_threads);
  builder.SetResourceQuota(quota);
  // A completion queue per core (up to a few), each with enough idle pollers
  // that a new call rarely waits for a thread to be made.
  int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  builder.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::NUM_CQS, std::min(cores, kMaxServerQueues));
  builder.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 2);
  builder.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxIdlePollers);

  if (options.listen_address)
    builder.AddListeningPort(*options.listen_address, ::grpc::InsecureServerCredentials(), options.selected_port);

  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server) return Error::New("failed building the gRPC server");
  return server;
}

}  // namespace fendal::service
