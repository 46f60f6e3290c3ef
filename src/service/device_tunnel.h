#pragma once
// The device tunnel: messages to a device go out on its outbox channel
// (PUBLISH, streamed by whoever holds the device's agent connection, through
// the Redis client's subscriber, which carries the subscriptions of all
// streams over a few connections); replies come back under short-lived inbox
// keys that the waiting caller polls. Payloads pass unchanged. Without a Redis client
// every call answers UNAVAILABLE. The errors returned are the statuses the
// calls end with: a Redis failure is UNKNOWN with its text, a call that ended
// for its caller CANCELLED or DEADLINE_EXCEEDED.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fendal/store/v1/device_tunnel_ops.pb.h"
#include "service/stream_call.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::redis {
class RedisClient;
}

namespace fendal::service {

namespace pb = ::fendal::store::v1;

// "d:tunnelOutbox:<device id>", the id exactly as given.
std::string OutboxChannel(std::string_view device_id);
// "d:tunnelInbox:<device id>:<reply id>".
std::string InboxKey(std::string_view device_id, uint64_t reply_id);

class DeviceTunnel {
 public:
  // How long a reply waits for its poller, from its latest write.
  static constexpr int kReplyLifetimeSeconds = 3600;
  // How often a waiting receive asks for the reply.
  static constexpr auto kPollInterval = std::chrono::milliseconds(200);

  explicit DeviceTunnel(redis::RedisClient* redis) : redis_(redis) {}

  // A message published while no stream of the device listens is lost.
  Error EnqueueToDeviceOutbox(const Context& ctx, const pb::DeviceTunnelEnqueueToDeviceOutboxRequest& req);
  // One reply per message published on the device's channel, in order, until
  // the caller leaves (its listening ends then), a send fails or Redis fails.
  // Returns at once; the stream finishes `call` itself.
  void StreamOutbox(std::shared_ptr<StreamCall> call, const pb::StreamDeviceTunnelOutboxRequest& req);
  Error EnqueueDeviceReply(const Context& ctx, const pb::DeviceTunnelEnqueueDeviceReplyRequest& req);
  // The reply, once it is there, polled until the request's timeout has
  // passed (DEADLINE_EXCEEDED "Failed to receive a response from device"; at
  // once for no timeout or one of zero or less) or the call ends.
  Result<pb::DeviceTunnelReceiveReplyFromDeviceResponse> ReceiveReplyFromDevice(
      const Context& ctx, const pb::DeviceTunnelReceiveReplyFromDeviceRequest& req);

 private:
  redis::RedisClient* redis_;
};

}  // namespace fendal::service
