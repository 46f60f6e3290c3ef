#include "service/direct_calls.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <functional>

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

const ::grpc::Status& HandlerThrew() {
  static const ::grpc::Status status(::grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
  return status;
}

template <class Request, void (StoreGrpcServer::*Handler)(std::shared_ptr<StreamCall>, const Request&)>
void StartWaiting(StoreGrpcServer& server, std::shared_ptr<StreamCall> call, ::grpc::ByteBuffer* request) {
  Request req;
  if (::grpc::Status status = ::grpc::SerializationTraits<Request>::Deserialize(request, &req); !status.ok())
    return call->Finish(std::move(status));
  try {
    (server.*Handler)(call, req);
  } catch (...) {
    call->Finish(HandlerThrew());
  }
}

::grpc::Status Guarded(const std::function<::grpc::Status()>& run) {
  try {
    return run();
  } catch (...) {
    return HandlerThrew();
  }
}

void RunDownload(StoreGrpcServer& server, std::shared_ptr<StreamCall> call, ::grpc::ByteBuffer* request) {
  pb::StreamDownloadedFileRequest req;
  ::grpc::Status status = ::grpc::SerializationTraits<pb::StreamDownloadedFileRequest>::Deserialize(request, &req);
  if (status.ok()) status = Guarded([&] { return server.StreamDownloadedFile(*call, req); });
  call->Finish(std::move(status));
}

void RunUpload(StoreGrpcServer& server, std::shared_ptr<StreamCall> call, ::grpc::ByteBuffer*) {
  call->Finish(Guarded([&] { return server.StreamUploadedFile(*call); }));
}

}  // namespace

DirectCalls::DirectCalls(StoreGrpcServer* server) : server_(server) {
#define FENDAL_DIRECT_METHOD(M) \
  methods_.emplace("/fendal.store.v1.Store/" #M, &RunUnary<pb::M##Request, pb::M##Response, &StoreGrpcServer::M>);
  FENDAL_STORE_UNARY_METHODS(FENDAL_DIRECT_METHOD)
#undef FENDAL_DIRECT_METHOD
#define FENDAL_WAITING_STREAM(M)                                                                              \
  streams_.emplace("/fendal.store.v1.Store/" #M,                                                              \
                   Stream{&StartWaiting<pb::M##Request, &StoreGrpcServer::M>, false, false});
  FENDAL_WAITING_STREAM(StreamAccountMetrics)
  FENDAL_WAITING_STREAM(StreamChassisMetrics)
  FENDAL_WAITING_STREAM(StreamDeviceMetrics)
  FENDAL_WAITING_STREAM(StreamDeviceTunnelOutbox)
  FENDAL_WAITING_STREAM(StreamFacilityMetrics)
  FENDAL_WAITING_STREAM(StreamTeamMetrics)
#undef FENDAL_WAITING_STREAM
  streams_.emplace("/fendal.store.v1.Store/StreamDownloadedFile", Stream{&RunDownload, true, false});
  streams_.emplace("/fendal.store.v1.Store/StreamUploadedFile", Stream{&RunUpload, true, true});
}

}  // namespace fendal::service
