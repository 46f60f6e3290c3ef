// The calls served by Redis: tokens, activity tracking, checkout sessions
// and the device tunnel. Each writes its entry line and hands the call, with
// the call's context, to its component.
#include "service/call_context.h"
#include "service/device_tunnel.h"
#include "service/grpc_status.h"
#include "service/grpc_stream_calls.h"
#include "service/live_store_calls.h"
#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

// The response of a component's Result, or its status.
template <class Response>
::grpc::Status Respond(Result<Response> result, Response* resp) {
  if (!result.ok()) return ToGrpcStatus(result.error());
  *resp = std::move(result).value();
  return ::grpc::Status::OK;
}

LiveStoreCalls LiveStores(const StoreDeps& d) {
  return LiveStoreCalls(d.redis_client, d.tokens_dao, d.state_dao, d.stripe_checkout_sessions_dao, d.users_dao);
}

}  // namespace

#define FENDAL_LIVE_STORE_CALL(M)                                                                               \
  ::grpc::Status StoreGrpcServer::M(::grpc::ServerContext* ctx, const pb::M##Request* req, pb::M##Response*) { \
    LogEntry(#M);                                                                                               \
    CallContext call(ctx, watcher_);                                                                            \
    return ToGrpcStatus(LiveStores(deps_).M(call.ctx(), *req));                                                 \
  }

FENDAL_LIVE_STORE_CALL(CreateTokens)
FENDAL_LIVE_STORE_CALL(FindAccessToken)
FENDAL_LIVE_STORE_CALL(FindRefreshToken)
FENDAL_LIVE_STORE_CALL(TrackActiveAccount)
FENDAL_LIVE_STORE_CALL(TrackActiveDevice)

::grpc::Status StoreGrpcServer::CreateStripeCheckoutSession(::grpc::ServerContext* ctx,
                                                            const pb::CreateStripeCheckoutSessionRequest* req,
                                                            pb::CreateStripeCheckoutSessionResponse* resp) {
  LogEntry("CreateStripeCheckoutSession");
  CallContext call(ctx, watcher_);
  return Respond(LiveStores(deps_).CreateStripeCheckoutSession(call.ctx(), *req), resp);
}

::grpc::Status StoreGrpcServer::FindStripeCheckoutSession(::grpc::ServerContext* ctx,
                                                          const pb::FindStripeCheckoutSessionRequest* req,
                                                          pb::FindStripeCheckoutSessionResponse* resp) {
  LogEntry("FindStripeCheckoutSession", *req);
  CallContext call(ctx, watcher_);
  return Respond(LiveStores(deps_).FindStripeCheckoutSession(call.ctx(), *req), resp);
}

::grpc::Status StoreGrpcServer::DeviceTunnelEnqueueToDeviceOutbox(
    ::grpc::ServerContext* ctx, const pb::DeviceTunnelEnqueueToDeviceOutboxRequest* req,
    pb::DeviceTunnelEnqueueToDeviceOutboxResponse*) {
  LogEntry("DeviceTunnelEnqueueToDeviceOutbox");
  CallContext call(ctx, watcher_);
  return ToGrpcStatus(DeviceTunnel(deps_.redis_client).EnqueueToDeviceOutbox(call.ctx(), *req));
}

void StoreGrpcServer::StreamDeviceTunnelOutbox(std::shared_ptr<StreamCall> call,
                                               const pb::StreamDeviceTunnelOutboxRequest& req) {
  LogEntry("StreamDeviceTunnelOutbox", req);
  DeviceTunnel(deps_.redis_client).StreamOutbox(std::move(call), req);
}

::grpc::Status StoreGrpcServer::StreamDeviceTunnelOutbox(
    ::grpc::ServerContext* ctx, const pb::StreamDeviceTunnelOutboxRequest* req,
    ::grpc::ServerWriter<pb::StreamDeviceTunnelOutboxResponse>* writer) {
  auto call = std::make_shared<GrpcWriterCall<pb::StreamDeviceTunnelOutboxResponse>>(ctx, writer, watcher_, true);
  StreamDeviceTunnelOutbox(call, *req);
  return call->Serve();
}

::grpc::Status StoreGrpcServer::DeviceTunnelEnqueueDeviceReply(::grpc::ServerContext* ctx,
                                                               const pb::DeviceTunnelEnqueueDeviceReplyRequest* req,
                                                               pb::DeviceTunnelEnqueueDeviceReplyResponse*) {
  LogEntry("DeviceTunnelEnqueueDeviceReply");
  CallContext call(ctx, watcher_);
  return ToGrpcStatus(DeviceTunnel(deps_.redis_client).EnqueueDeviceReply(call.ctx(), *req));
}

::grpc::Status StoreGrpcServer::DeviceTunnelReceiveReplyFromDevice(
    ::grpc::ServerContext* ctx, const pb::DeviceTunnelReceiveReplyFromDeviceRequest* req,
    pb::DeviceTunnelReceiveReplyFromDeviceResponse* resp) {
  LogEntry("DeviceTunnelReceiveReplyFromDevice");
  CallContext call(ctx, watcher_);
  return Respond(DeviceTunnel(deps_.redis_client).ReceiveReplyFromDevice(call.ctx(), *req), resp);
}

}  // namespace fendal::service
