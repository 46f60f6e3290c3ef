// The calls served by Redis: tokens, activity tracking, checkout sessions
// and the device tunnel. Each writes its entry line and hands the call, with
// the call's context, to its component.
#include "service/call_info.h"
#include "service/device_tunnel.h"
#include "service/grpc_status.h"
#include "service/live_store_calls.h"
#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

// The response of a component's Result, or its status.
template <class Response>
::grpc::Status Respond(Result<Response> result, Response* resp) {
  // The two exits are exclusive: a failed result leaves *resp as it was, and the value is moved
  // into it only on success, so a client never gets a partly filled answer with an error.
  if (!result.ok()) return ToGrpcStatus(result.error());
  *resp = std::move(result).value();
  return ::grpc::Status::OK;
}

// Built anew for each call from the pointers in StoreDeps and dropped when the handler's return
// statement ends, so it is no place to keep state between calls.
LiveStoreCalls LiveStores(const StoreDeps& d) {
  return LiveStoreCalls(d.redis_client, d.tokens_dao, d.state_dao, d.stripe_checkout_sessions_dao, d.users_dao);
}

}  // namespace

// M serves as handler name, log text and LiveStoreCalls member, so the three must be spelled
// alike. For methods that answer with a status alone: resp is not written, and the request is left
// out of the entry line.
#define FENDAL_LIVE_STORE_CALL(M)                                                                               \
  FENDAL_HANDLER(M) {                                                                                            \
    LogEntry(#M);                                                                                               \
    return ToGrpcStatus(LiveStores(deps_).M(call.ctx(), req));                                                 \
  }

FENDAL_LIVE_STORE_CALL(CreateTokens)
FENDAL_LIVE_STORE_CALL(FindAccessToken)
FENDAL_LIVE_STORE_CALL(FindRefreshToken)
FENDAL_LIVE_STORE_CALL(TrackActiveAccount)
FENDAL_LIVE_STORE_CALL(TrackActiveDevice)

FENDAL_HANDLER(CreateStripeCheckoutSession) {
  LogEntry("CreateStripeCheckoutSession");
  // Respond deduces one Response type from both the Result and resp, so a component that returns
  // another message type does not compile here.
  return Respond(LiveStores(deps_).CreateStripeCheckoutSession(call.ctx(), req), resp);
}

FENDAL_HANDLER(FindStripeCheckoutSession) {
  LogEntry("FindStripeCheckoutSession", req);
  return Respond(LiveStores(deps_).FindStripeCheckoutSession(call.ctx(), req), resp);
}

FENDAL_HANDLER(DeviceTunnelEnqueueToDeviceOutbox) {
  LogEntry("DeviceTunnelEnqueueToDeviceOutbox");
  return ToGrpcStatus(DeviceTunnel(deps_.redis_client).EnqueueToDeviceOutbox(call.ctx(), req));
}

void StoreGrpcServer::StreamDeviceTunnelOutbox(std::shared_ptr<StreamCall> call,
                                               const pb::StreamDeviceTunnelOutboxRequest& req) {
  LogEntry("StreamDeviceTunnelOutbox", req);
  // The DeviceTunnel is a temporary that dies when this statement ends, so streaming that goes on
  // after StreamOutbox returns must not lean on it. The call is moved away and must not be used
  // below.
  DeviceTunnel(deps_.redis_client).StreamOutbox(std::move(call), req);
}

FENDAL_HANDLER(DeviceTunnelEnqueueDeviceReply) {
  LogEntry("DeviceTunnelEnqueueDeviceReply");
  return ToGrpcStatus(DeviceTunnel(deps_.redis_client).EnqueueDeviceReply(call.ctx(), req));
}

FENDAL_HANDLER(DeviceTunnelReceiveReplyFromDevice) {
  LogEntry("DeviceTunnelReceiveReplyFromDevice");
  return Respond(DeviceTunnel(deps_.redis_client).ReceiveReplyFromDevice(call.ctx(), req), resp);
}

}  // namespace fendal::service
