#pragma once
// The Store service as gRPC's own server calls it: each override makes the
// call's CallInfo (or StreamCall) from its ServerContext and runs the
// handler of the same name. It serves what the front does not serve itself
// (a compressed request, a client that reaches the server on a port of its
// own), and is made from the lists of the service's methods, so every method
// of the table has its override.
#include <grpcpp/grpcpp.h>

#include "fendal/store/v1/store_service.grpc.pb.h"
#include "service/server_call_info.h"
#include "service/store_methods.h"

namespace fendal::service {

class StoreGrpcServer;

class GrpcStoreService final : public ::fendal::store::v1::Store::Service {
 public:
  // `store` must outlive this object, which must outlive the server it is
  // registered with.
  explicit GrpcStoreService(StoreGrpcServer& store) : store_(store) {}

#define FENDAL_GRPC_UNARY(M)                                                                 \
  ::grpc::Status M(::grpc::ServerContext* ctx, const ::fendal::store::v1::M##Request* req, \
                   ::fendal::store::v1::M##Response* resp) override;
#define FENDAL_GRPC_SERVER_STREAM(M)                                                         \
  ::grpc::Status M(::grpc::ServerContext* ctx, const ::fendal::store::v1::M##Request* req, \
                   ::grpc::ServerWriter<::fendal::store::v1::M##Response>* writer) override;
#define FENDAL_GRPC_CLIENT_STREAM(M)                                                                    \
  ::grpc::Status M(::grpc::ServerContext* ctx, ::grpc::ServerReader<::fendal::store::v1::M##Request>* reader, \
                   ::fendal::store::v1::M##Response* resp) override;
  FENDAL_STORE_UNARY_METHODS(FENDAL_GRPC_UNARY)
  FENDAL_STORE_SERVER_STREAMS(FENDAL_GRPC_SERVER_STREAM)
  FENDAL_STORE_CLIENT_STREAMS(FENDAL_GRPC_CLIENT_STREAM)
#undef FENDAL_GRPC_UNARY
#undef FENDAL_GRPC_SERVER_STREAM
#undef FENDAL_GRPC_CLIENT_STREAM

 private:
  StoreGrpcServer& store_;
  // Last: it stops after the handlers, which the server that runs them has
  // ended before this object goes.
  CallWatcher watcher_;
};

}  // namespace fendal::service
