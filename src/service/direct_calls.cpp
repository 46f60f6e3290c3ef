#include "service/direct_calls.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "service/call_context.h"
#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

template <class Request, class Response,
          ::grpc::Status (StoreGrpcServer::*Handler)(::grpc::ServerContext*, const Request*, Response*)>
::grpc::Status RunUnary(StoreGrpcServer& server, const CallInfo& call, ::grpc::ByteBuffer* request,
                        std::string* reply) {
  Request req;
  // As gRPC's server parses it, with its status when it does not parse.
  ::grpc::Status status = ::grpc::SerializationTraits<Request>::Deserialize(request, &req);
  if (!status.ok()) return status;
  Response resp;
  {
    ::grpc::ServerContext context;
    DirectCallScope scope(&context, call);
    try {
      status = (server.*Handler)(&context, &req, &resp);
    } catch (...) {
      // gRPC's server answers a handler that throws so.
      return ::grpc::Status(::grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
    }
  }
  if (!status.ok()) return status;
  if (!resp.AppendToString(reply)) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "Failed to serialize message");
  return status;
}

}  // namespace

DirectCalls::DirectCalls(StoreGrpcServer* server) : server_(server) {
#define FENDAL_DIRECT_METHOD(M) \
  methods_.emplace("/fendal.store.v1.Store/" #M, &RunUnary<pb::M##Request, pb::M##Response, &StoreGrpcServer::M>);
  FENDAL_STORE_UNARY_METHODS(FENDAL_DIRECT_METHOD)
#undef FENDAL_DIRECT_METHOD
}

}  // namespace fendal::service
