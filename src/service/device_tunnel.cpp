/*
 * Moves messages to devices and their replies back through Redis. Outward, a PUBLISH on the
 * device's channel reaches an OutboxStream, which passes each payload to its StreamCall; inward, a
 * reply is stored under a key that ReceiveReplyFromDevice polls. Writer and reader build the
 * channel or key with the same function, so they meet by device id, and for replies by reply id
 * too. An OutboxStream can be ended by its call, its subscription or a failed send, and the first
 * of these settles the status.
 */
#include "service/device_tunnel.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "redis/client.h"
#include "redis/subscriber.h"
#include "service/grpc_status.h"
#include "service/pb_duration.h"
#include "service/server_logger.h"
#include "util/status_code.h"

namespace fendal::service {
namespace {

using Clock = Context::Clock;

bool CallEnded(const Error& err) { return err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded); }

// The status a tunnel call ends with for `err`.
Error TunnelStatus(const Error& err) {
  // Cancellation and deadline are tested before IsStatus, so an error that matches either gets
  // that code even if it carries a status of its own.
  if (err.Is(ErrCanceled)) return Error::Status(code::kCancelled, err.Text());
  if (err.Is(ErrDeadlineExceeded)) return Error::Status(code::kDeadlineExceeded, err.Text());
  if (err.IsStatus()) return err;
  return Error::Status(code::kUnknown, err.Text());
}

// `now + d`, held at the clock's limits.
Clock::time_point SaturatingAdd(Clock::time_point now, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds(0)) return now;
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  // Compared with the room left before adding, as the sum itself could overflow: with 10 s left, a
  // d of 12 s gives the clock's maximum.
  if (d >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

void LogStreamEnd(const Error& err, const char* text) {
  const log::Logger logger = ServerLogger().WithError(err);
  if (CallEnded(err)) logger.Debug(text);
  else logger.Error(text);
}

constexpr const char* kReadFailed = "Failed reading message from Redis subscription; terminating subscription";

// One outbox stream: a listener of its device's channel that sends every
// message on, until the call ends, a send fails or the subscription does.
class OutboxStream final : public redis::Subscriber::Listener, public std::enable_shared_from_this<OutboxStream> {
 public:
  explicit OutboxStream(std::shared_ptr<StreamCall> call) : call_(std::move(call)) {}

  static void Start(redis::RedisClient& redis, std::shared_ptr<StreamCall> call, std::string channel) {
    auto stream = std::make_shared<OutboxStream>(call);
    // The end of the call ends the listening as a failed wait would.
    call->OnCancel([stream] {
      // ErrCanceled stands in when the context reports no error, so that End does not get an empty
      // one from here.
      Error ended = stream->call_->ctx().Err();
      stream->End(ended ? ended : ErrCanceled, kReadFailed);
    });
    auto listening = redis.Listeners().Listen(std::move(channel), stream);
    // The stream may already have ended while Listen ran. The handle is then not stored, and goes
    // when Start returns, after the lock, which is declared later, has been released.
    std::lock_guard lock(stream->mu_);
    if (!stream->ended_) stream->listening_ = std::move(listening);
  }

  void OnMessage(std::string payload) override {
    pb::StreamDeviceTunnelOutboxResponse resp;
    resp.set_message_json(std::move(payload));
    if (Error err = call_->Send(resp)) End(err, "Failed delivering message to stream; terminating subscription");
  }
  // A SUBSCRIBE that failed ends the stream without a line, as one refused
  // before the stream began.
  void OnEnd(const Error& err, bool listened) override { End(err, listened ? kReadFailed : nullptr); }

 private:
  void End(const Error& err, const char* line) {
    std::unique_ptr<redis::Subscriber::Listening> listening;  // released last, outside the lock
    {
      std::lock_guard lock(mu_);
      // Later ends stop here, so Finish runs once per stream.
      if (ended_) return;
      ended_ = true;
      listening = std::move(listening_);
    }
    if (line) LogStreamEnd(err, line);
    call_->Finish(ToGrpcStatus(TunnelStatus(err)));
  }

  const std::shared_ptr<StreamCall> call_;
  std::mutex mu_;
  bool ended_ = false;
  std::unique_ptr<redis::Subscriber::Listening> listening_;
};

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
  // PUBLISH answers with its number of receivers, which is not looked at, so zero receivers still
  // counts as success.
  auto published = redis_->Do(ctx, {"PUBLISH", OutboxChannel(req.device_id()), req.message_json()});
  return published.ok() ? Error() : TunnelStatus(published.error());
}

void DeviceTunnel::StreamOutbox(std::shared_ptr<StreamCall> call, const pb::StreamDeviceTunnelOutboxRequest& req) {
  if (!redis_) return call->Finish(ToGrpcStatus(redis::NoRedisError()));
  OutboxStream::Start(*redis_, std::move(call), OutboxChannel(req.device_id()));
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
      // A GET can also fail because the call ended; that is reported as the end of the call and
      // not logged as a Redis failure.
      if (Error ended = ctx.Err()) return TunnelStatus(ended);
      ServerLogger().WithError(reply.error()).Error("Failed checking Redis for agent response");
      return TunnelStatus(reply.error());
    }
    // Nil means no reply yet, while an empty string counts as one. GET leaves the key in place, so
    // another receive with the same id can read the same reply until it expires.
    if (!reply->IsNil()) {
      pb::DeviceTunnelReceiveReplyFromDeviceResponse resp;
      resp.set_message_json(std::move(reply->str));
      return resp;
    }
    // The last wait is cut to the deadline: with a timeout of 500 ms the GETs start at about 0,
    // 200 and 400 ms, then 100 ms pass and the loop ends without another GET.
    if (Error err = ctx.WaitUntil(std::min(deadline, Clock::now() + kPollInterval))) return TunnelStatus(err);
  }
  return Error::Status(code::kDeadlineExceeded, "Failed to receive a response from device");
}

}  // namespace fendal::service
