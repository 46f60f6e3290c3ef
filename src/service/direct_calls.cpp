/*
 * Fills the two tables that map a call path to a function running its Store method. Each entry is
 * a template instance for one handler: it parses the request where there is one, calls the
 * StoreGrpcServer method, and either returns a status with the answer appended to the reply or
 * sees to it that the StreamCall is finished. The tables are filled in the constructor and only
 * read afterwards, so the pointers that lookups give out stay valid as long as the object.
 */
#include "service/direct_calls.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <functional>

#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

const ::grpc::Status& HandlerThrew() {
  static const ::grpc::Status status(::grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
  return status;
}

template <class Request, class Response,
          ::grpc::Status (StoreGrpcServer::*Handler)(const CallInfo&, const Request&, Response*)>
::grpc::Status RunUnary(StoreGrpcServer& server, const CallInfo& call, ::grpc::ByteBuffer* request,
                        std::string* reply, Leftovers* left) {
  auto* req = new Request;
  // Handed to left before parsing, so the message is kept for the caller on every return path,
  // failures included.
  left->request.reset(req);
  // As gRPC's server parses it, with its status when it does not parse.
  ::grpc::Status status = ::grpc::SerializationTraits<Request>::Deserialize(request, req);
  if (!status.ok()) return status;
  auto* resp = new Response;
  left->response.reset(resp);
  try {
    status = (server.*Handler)(call, *req, resp);
  } catch (...) {
    // gRPC's server answers a handler that throws so.
    return HandlerThrew();
  }
  // A handler's failure returns before anything is appended, so reply stays as the caller left it.
  if (!status.ok()) return status;
  if (!resp->AppendToString(reply)) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "Failed to serialize message");
  return status;
}

::grpc::Status Guarded(const std::function<::grpc::Status()>& run) {
  try {
    return run();
  } catch (...) {
    return HandlerThrew();
  }
}

// A stream that waits starts with its request and returns at once; a
// transfer runs here while it moves bytes, and finishes its call with the
// status it answers.
template <class Request>
void Start(StoreGrpcServer& server, void (StoreGrpcServer::*handler)(std::shared_ptr<StreamCall>, const Request&),
           std::shared_ptr<StreamCall> call, const Request& req) {
  // The handler gets a copy of call, which leaves it usable in the catch below.
  try {
    (server.*handler)(call, req);
  } catch (...) {
    call->Finish(HandlerThrew());
  }
}
template <class Request>
void Start(StoreGrpcServer& server, ::grpc::Status (StoreGrpcServer::*handler)(StreamCall&, const Request&),
           std::shared_ptr<StreamCall> call, const Request& req) {
  // Picked by overload resolution for a handler that returns a status: its work is over when it
  // returns, so the call is finished here, after a throw as well.
  call->Finish(Guarded([&] { return (server.*handler)(*call, req); }));
}
template <class Request, auto Handler>
void StartServerStream(StoreGrpcServer& server, std::shared_ptr<StreamCall> call, ::grpc::ByteBuffer* request) {
  // Lives only until this function returns, so a handler that waits must copy whatever it still
  // needs afterwards.
  Request req;
  if (::grpc::Status status = ::grpc::SerializationTraits<Request>::Deserialize(request, &req); !status.ok())
    return call->Finish(std::move(status));
  Start(server, Handler, std::move(call), req);
}

template <::grpc::Status (StoreGrpcServer::*Handler)(StreamCall&)>
void StartClientStream(StoreGrpcServer& server, std::shared_ptr<StreamCall> call, ::grpc::ByteBuffer*) {
  call->Finish(Guarded([&] { return (server.*Handler)(*call); }));
}

}  // namespace

DirectCalls::DirectCalls(StoreGrpcServer* server) : server_(server) {
#define FENDAL_DIRECT_UNARY(M) \
  methods_.emplace(FENDAL_STORE_METHOD_PATH(M),                                                    \
                   Unary{&RunUnary<pb::M##Request, pb::M##Response, &StoreGrpcServer::M>,        \
                         WaitsOnOf(FENDAL_STORE_METHOD_PATH(M))});
#define FENDAL_DIRECT_SERVER_STREAM(M)                                                                     \
  streams_.emplace(FENDAL_STORE_METHOD_PATH(M), Stream{&StartServerStream<pb::M##Request, &StoreGrpcServer::M>, \
                                                       IsTransfer(&StoreGrpcServer::M), false});
#define FENDAL_DIRECT_CLIENT_STREAM(M) \
  streams_.emplace(FENDAL_STORE_METHOD_PATH(M), Stream{&StartClientStream<&StoreGrpcServer::M>, true, true});
  // Each list applies the macro to the method names it holds, so a method added to a list gets its
  // entry without a change here.
  FENDAL_STORE_UNARY_METHODS(FENDAL_DIRECT_UNARY)
  FENDAL_STORE_SERVER_STREAMS(FENDAL_DIRECT_SERVER_STREAM)
  FENDAL_STORE_CLIENT_STREAMS(FENDAL_DIRECT_CLIENT_STREAM)
#undef FENDAL_DIRECT_UNARY
#undef FENDAL_DIRECT_SERVER_STREAM
#undef FENDAL_DIRECT_CLIENT_STREAM
}

}  // namespace fendal::service
