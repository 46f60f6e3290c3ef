/*
 * Defines the gRPC overrides of the Store service, each of which wraps its ServerContext in a call
 * object and hands that to the handler of the same name in StoreGrpcServer. Unary and
 * client-streaming overrides do this directly, while server streams go through ServeStream, which
 * treats waiting handlers and transfers differently. The call objects share the service's one
 * watcher_.
 */
#include "service/grpc_store_service.h"

#include <memory>

#include "service/grpc_stream_calls.h"
#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

template <auto Handler, class Request, class Response>
::grpc::Status ServeStream(StoreGrpcServer& store, CallWatcher& watcher, ::grpc::ServerContext* ctx,
                           const Request& req, ::grpc::ServerWriter<Response>* writer) {
  // Decided at compile time because the two kinds of handler take different parameters, a
  // shared_ptr or a reference, and the branch not taken would not compile.
  if constexpr (!IsTransfer(Handler)) {
    // The handler sends from other threads; the server's thread for the call
    // writes what it sends.
    auto call = std::make_shared<GrpcWriterCall<Response>>(ctx, writer, watcher, true);
    (store.*Handler)(call, req);
    // gRPC ends the call when the override returns, so the thread stays in Serve although the
    // handler has already returned.
    return call->Serve();
  } else {
    // A transfer is done with the call when it returns, so the object can live on the stack.
    GrpcWriterCall<Response> call(ctx, writer, watcher, false);
    return (store.*Handler)(call, req);
  }
}

}  // namespace

#define FENDAL_GRPC_UNARY(M)                                                                                    \
  ::grpc::Status GrpcStoreService::M(::grpc::ServerContext* ctx, const ::fendal::store::v1::M##Request* req,  \
                                     ::fendal::store::v1::M##Response* resp) {                                 \
    ServerCallInfo call(ctx, watcher_);                                                                         \
    return store_.M(call, *req, resp);                                                                          \
  }
#define FENDAL_GRPC_SERVER_STREAM(M)                                                                           \
  ::grpc::Status GrpcStoreService::M(::grpc::ServerContext* ctx, const ::fendal::store::v1::M##Request* req, \
                                     ::grpc::ServerWriter<::fendal::store::v1::M##Response>* writer) {        \
    return ServeStream<&StoreGrpcServer::M>(store_, watcher_, ctx, *req, writer);                             \
  }
// The handler takes no response parameter; its status goes through Answer, which also gets resp.
#define FENDAL_GRPC_CLIENT_STREAM(M)                                                                         \
  ::grpc::Status GrpcStoreService::M(::grpc::ServerContext* ctx,                                             \
                                     ::grpc::ServerReader<::fendal::store::v1::M##Request>* reader,          \
                                     ::fendal::store::v1::M##Response* resp) {                               \
    GrpcReaderCall<::fendal::store::v1::M##Request, ::fendal::store::v1::M##Response> call(ctx, reader,    \
                                                                                             watcher_);      \
    return call.Answer(store_.M(call), resp);                                                               \
  }
FENDAL_STORE_UNARY_METHODS(FENDAL_GRPC_UNARY)
FENDAL_STORE_SERVER_STREAMS(FENDAL_GRPC_SERVER_STREAM)
FENDAL_STORE_CLIENT_STREAMS(FENDAL_GRPC_CLIENT_STREAM)

}  // namespace fendal::service
