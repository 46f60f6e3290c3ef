/*
 * Records daily activity in Redis sets and device presence in a sorted set scored by expiry time,
 * and reads related keys back. The recording methods queue commands in a Pipeline and pass it to
 * Write, which checks for the client, executes and logs a failure. The reading methods call Do
 * directly and make those checks themselves.
 */
#include "redis/state_dao.h"

#include <ctime>


namespace fendal::redis {

// The day follows the process's time zone, so processes set to different zones can put the same
// instant under different day keys. localtime_r fills the caller's tm, where localtime would share
// one static buffer between threads.
std::string LocalDay(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

RedisStateDAO::RedisStateDAO(RedisClient* redis_client, Now now)
    : logger_(log::Component("RedisStateDAO")), redis_client_(redis_client),
      now_(std::move(now)) {}

std::unique_ptr<RedisStateDAO> NewStateDAO(RedisClient* redis_client) {
  return std::make_unique<RedisStateDAO>(redis_client, [] { return std::chrono::system_clock::now(); });
}

// Without a client this returns NoRedisError() and logs nothing. An execution error is logged with
// the operation's fields and also returned, so the caller still has to handle it.
Error RedisStateDAO::Write(const Context& ctx, Pipeline& pipeline, const LoggerFor& logger, const char* failure) {
  if (!redis_client_) return NoRedisError();
  Error err = redis_client_->Exec(ctx, pipeline);
  if (err) logger().WithError(err).Error(failure);
  return err;
}

void RedisStateDAO::Trace(const LoggerFor& logger, const char* name) const {
  if (logger_.Enabled(log::Level::Trace)) logger().Trace(name);
}

Error RedisStateDAO::TrackActiveAccount(const Context& ctx, const std::string& account_id) {
  const LoggerFor logger = [&] { return logger_.WithField("account", account_id); };
  Trace(logger, "TrackActiveAccount()");
  const std::string key = "s:dau:" + LocalDay(now_());
  Pipeline pipeline;
  pipeline.Add({"SADD", key, account_id});
  return Write(ctx, pipeline, logger, "Failed storing daily active user");
}

Error RedisStateDAO::TrackActiveTeamMember(const Context& ctx, const std::string& account_id,
                                           const std::vector<std::string>& team_ids) {
  const LoggerFor logger = [&] { return logger_.WithField("account", account_id); };
  Trace(logger, "TrackActiveTeamMember()");
  // The day is taken once, before the loop, so a call that runs across midnight still puts all its
  // teams under one day.
  const std::string prefix = "s:datm:" + LocalDay(now_()) + ":";
  Pipeline pipeline;
  for (const std::string& team : team_ids) {
    const std::string key = prefix + team;
    pipeline.Add({"SADD", key, account_id});
  }
  return Write(ctx, pipeline, logger, "Failed storing daily active team member");
}

Error RedisStateDAO::TrackActiveDevice(const Context& ctx, const std::string& connection_id,
                                       const std::string& device_id, uint32_t ttl_secs) {
  const LoggerFor logger = [&] { return logger_.WithField("conn", connection_id).WithField("device", device_id); };
  Trace(logger, "TrackActiveDevice()");
  // One reading of the clock serves both the score and the day key.
  const auto now = now_();
  // The score is the Unix second at which the entry lapses: at 1700000000 with a ttl of 60 it is
  // "1700000060". Another ZADD for the same device replaces its score, which moves the expiry.
  const std::string score =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() +
                     static_cast<int64_t>(ttl_secs));
  Pipeline pipeline;
  pipeline.Add({"ZADD", "s:cd", score, device_id});
  if (!connection_id.empty()) {
    const std::string key = "s:c2cd:" + connection_id;
    pipeline.Add({"ZADD", key, score, device_id});
  }
  const std::string day_key = "s:dad:" + LocalDay(now);
  pipeline.Add({"SADD", day_key, device_id});
  return Write(ctx, pipeline, logger, "Failed storing connected agents");
}

Error RedisStateDAO::TrackDailyProvisionedServiceInstances(const Context& ctx, const std::vector<std::string>& ids) {
  const LoggerFor logger = [this] { return logger_; };
  Trace(logger, "TrackDailyProvisionedServiceInstances()");
  const std::string key = "s:psi:" + LocalDay(now_());
  // argv holds views into key and ids, so both must stay alive and unchanged while it is in use.
  std::vector<std::string_view> argv{"SADD", key};
  argv.insert(argv.end(), ids.begin(), ids.end());
  Pipeline pipeline;
  pipeline.Add(argv);
  return Write(ctx, pipeline, logger, "Failed storing daily provisioned service instance");
}

Result<std::vector<std::string>> RedisStateDAO::GetDailyProvisionedServiceInstances(
    const Context& ctx, std::chrono::system_clock::time_point when) {
  logger_.Trace("GetDailyProvisionedServiceInstances()");
  if (!redis_client_) return NoRedisError();
  // Redis answers SMEMBERS on a missing key with an empty array, so a day without entries is not
  // an error.
  auto reply = redis_client_->Do(ctx, {"SMEMBERS", "s:psi:" + LocalDay(when)});
  if (!reply.ok()) {
    logger_.WithError(reply.error()).Error("Failed looking up daily provisioned service instance");
    return reply.error();
  }
  return reply->Strings();
}

Result<std::vector<std::string>> RedisStateDAO::GetOnlineAgentIDs(const Context& ctx) {
  logger_.Trace("GetOnlineAgentIDs()");
  if (!redis_client_) return NoRedisError();
  const std::string now =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count());
  // Both bounds are inclusive: an agent whose score equals the current second still counts as
  // online. The range only filters out lapsed members; it does not remove them.
  auto reply = redis_client_->Do(ctx, {"ZRANGEBYSCORE", "s:ca", now, "+inf"});
  if (!reply.ok()) {
    logger_.WithError(reply.error()).Error("Failed looking up connected agent ids");
    return reply.error();
  }
  return reply->Strings();
}

Result<std::string> RedisStateDAO::GetOnlineAgentIDByConnectionID(const Context& ctx,
                                                                  const std::string& connection_id) {
  logger_.Trace("GetOnlineAgentIDByConnectionID()");
  if (!redis_client_) return NoRedisError();
  const std::string now =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count());
  auto reply = redis_client_->Do(ctx, {"ZRANGEBYSCORE", "s:c2ca:" + connection_id, now, "+inf"});
  if (!reply.ok()) {
    logger_.WithError(reply.error()).WithField("conn", connection_id).Error(
        "Failed looking up connected agent ids for connection");
    return reply.error();
  }
  std::vector<std::string> ids = reply->Strings();
  // Redis returns ascending scores, so of several live agents the front one expires soonest.
  // Having none is not an error, so callers must test for the empty string.
  return ids.empty() ? std::string() : std::move(ids.front());
}

}  // namespace fendal::redis
