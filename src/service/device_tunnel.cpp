#include "service/device_tunnel.h"

#include <algorithm>

#include "redis/client.h"
#include "service/pb_duration.h"
#include "service/server_logger.h"
#include "util/status_code.h"

namespace fendal::service {
namespace {

using Clock = Context::Clock;

bool CallEnded(const Error& err) { return err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded); }

// The status a tunnel call ends with for `err`.
Error TunnelStatus(const Error& err) {
  if (err.Is(ErrCanceled)) return Error::Status(code::kCancelled, err.Text());
  if (err.Is(ErrDeadlineExceeded)) return Error::Status(code::kDeadlineExceeded, err.Text());
  if (err.IsStatus()) return err;
  return Error::Status(code::kUnknown, err.Text());
}

// `now + d`, held at the clock's limits.
Clock::time_point SaturatingAdd(Clock::time_point now, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds(0)) return now;
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  if (d >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

void LogStreamEnd(const Error& err, const char* text) {
  const log::Logger logger = ServerLogger().WithError(err);
  if (CallEnded(err)) logger.Debug(text);
  else logger.Error(text);
}

}  // namespace

std::string OutboxChannel(std::string_view device_id) {
  std::string channel = "d:tunnelOutbox:";
  channel.append(device_id);
  return channel;
}

std::string InboxKey(std::string_view device_id, uint64_t reply_id) {
  std::string key = "d:tunnelInbox:";
  key.append(device_id);
  key += ':';
  key += std::to_string(reply_id);
  return key;
}

Error DeviceTunnel::EnqueueToDeviceOutbox(const Context& ctx, const pb::DeviceTunnelEnqueueToDeviceOutboxRequest& req) {
  if (!redis_) return redis::NoRedisError();
  auto published = redis_->Do(ctx, {"PUBLISH", OutboxChannel(req.device_id()), req.message_json()});
  return published.ok() ? Error() : TunnelStatus(published.error());
}

Error DeviceTunnel::StreamOutbox(const Context& ctx, const pb::StreamDeviceTunnelOutboxRequest& req,
                                 metrics::ReplyWriter<pb::StreamDeviceTunnelOutboxResponse>& out) {
  if (!redis_) return redis::NoRedisError();
  // Held for the life of the stream; its connection closes on every way out.
  auto subscription = redis_->Subscribe(ctx, OutboxChannel(req.device_id()));
  if (!subscription.ok()) return TunnelStatus(subscription.error());
  pb::StreamDeviceTunnelOutboxResponse resp;
  for (;;) {
    auto message = (*subscription)->Receive(ctx);
    if (!message.ok()) {
      LogStreamEnd(message.error(), "Failed reading message from Redis subscription; terminating subscription");
      return TunnelStatus(message.error());
    }
    resp.set_message_json(std::move(message->payload));
    if (Error err = out.Send(resp)) {
      LogStreamEnd(err, "Failed delivering message to stream; terminating subscription");
      return TunnelStatus(err);
    }
  }
}

Error DeviceTunnel::EnqueueDeviceReply(const Context& ctx, const pb::DeviceTunnelEnqueueDeviceReplyRequest& req) {
  if (!redis_) return redis::NoRedisError();
  const std::string lifetime = std::to_string(kReplyLifetimeSeconds);
  auto stored =
      redis_->Do(ctx, {"SET", InboxKey(req.device_id(), req.reply_to_id()), req.message_json(), "EX", lifetime});
  if (stored.ok()) return {};
  ServerLogger().WithError(stored.error()).Error("Failed delivering agent response to Redis");
  return TunnelStatus(stored.error());
}

Result<pb::DeviceTunnelReceiveReplyFromDeviceResponse> DeviceTunnel::ReceiveReplyFromDevice(
    const Context& ctx, const pb::DeviceTunnelReceiveReplyFromDeviceRequest& req) {
  if (!redis_) return redis::NoRedisError();
  const Clock::time_point deadline = SaturatingAdd(Clock::now(), DurationFromPB(req.timeout()));
  const std::string key = InboxKey(req.device_id(), req.id());
  while (Clock::now() < deadline) {
    if (Error err = ctx.Err()) return TunnelStatus(err);
    auto reply = redis_->Do(ctx, {"GET", key});
    if (!reply.ok()) {
      if (Error ended = ctx.Err()) return TunnelStatus(ended);
      ServerLogger().WithError(reply.error()).Error("Failed checking Redis for agent response");
      return TunnelStatus(reply.error());
    }
    if (!reply->IsNil()) {
      pb::DeviceTunnelReceiveReplyFromDeviceResponse resp;
      resp.set_message_json(std::move(reply->str));
      return resp;
    }
    if (Error err = ctx.WaitUntil(std::min(deadline, Clock::now() + kPollInterval))) return TunnelStatus(err);
  }
  return Error::Status(code::kDeadlineExceeded, "Failed to receive a response from device");
}

}  // namespace fendal::service
