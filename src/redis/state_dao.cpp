#include "redis/state_dao.h"

#include <ctime>


namespace fendal::redis {

std::string LocalDay(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

RedisStateDAO::RedisStateDAO(RedisClient* redisClient, Now now)
    : logger_(log::Component("RedisStateDAO")), redisClient_(redisClient),
      now_(std::move(now)) {}

std::unique_ptr<RedisStateDAO> NewStateDAO(RedisClient* redisClient) {
  return std::make_unique<RedisStateDAO>(redisClient, [] { return std::chrono::system_clock::now(); });
}

Error RedisStateDAO::Write(const Context& ctx, Pipeline& pipeline, const LoggerFor& logger, const char* failure) {
  if (!redisClient_) return NoRedisError();
  Error err = redisClient_->Exec(ctx, pipeline);
  if (err) logger().WithError(err).Error(failure);
  return err;
}

void RedisStateDAO::Trace(const LoggerFor& logger, const char* name) const {
  if (logger_.Enabled(log::Level::Trace)) logger().Trace(name);
}

Error RedisStateDAO::TrackActiveAccount(const Context& ctx, const std::string& accountID) {
  const LoggerFor logger = [&] { return logger_.WithField("account", accountID); };
  Trace(logger, "TrackActiveAccount()");
  const std::string key = "s:dau:" + LocalDay(now_());
  Pipeline pipeline;
  pipeline.Add({"SADD", key, accountID});
  return Write(ctx, pipeline, logger, "Failed storing daily active user");
}

Error RedisStateDAO::TrackActiveTeamMember(const Context& ctx, const std::string& accountID,
                                           const std::vector<std::string>& teamIDs) {
  const LoggerFor logger = [&] { return logger_.WithField("account", accountID); };
  Trace(logger, "TrackActiveTeamMember()");
  const std::string prefix = "s:datm:" + LocalDay(now_()) + ":";
  Pipeline pipeline;
  for (const std::string& team : teamIDs) {
    const std::string key = prefix + team;
    pipeline.Add({"SADD", key, accountID});
  }
  return Write(ctx, pipeline, logger, "Failed storing daily active team member");
}

Error RedisStateDAO::TrackActiveDevice(const Context& ctx, const std::string& connectionID,
                                       const std::string& deviceID, uint32_t ttlSecs) {
  const LoggerFor logger = [&] { return logger_.WithField("conn", connectionID).WithField("device", deviceID); };
  Trace(logger, "TrackActiveDevice()");
  const auto now = now_();
  const std::string score =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() +
                     static_cast<int64_t>(ttlSecs));
  Pipeline pipeline;
  pipeline.Add({"ZADD", "s:cd", score, deviceID});
  if (!connectionID.empty()) {
    const std::string key = "s:c2cd:" + connectionID;
    pipeline.Add({"ZADD", key, score, deviceID});
  }
  const std::string day_key = "s:dad:" + LocalDay(now);
  pipeline.Add({"SADD", day_key, deviceID});
  return Write(ctx, pipeline, logger, "Failed storing connected agents");
}

Error RedisStateDAO::TrackDailyProvisionedServiceInstances(const Context& ctx, const std::vector<std::string>& ids) {
  const LoggerFor logger = [this] { return logger_; };
  Trace(logger, "TrackDailyProvisionedServiceInstances()");
  const std::string key = "s:psi:" + LocalDay(now_());
  std::vector<std::string_view> argv{"SADD", key};
  argv.insert(argv.end(), ids.begin(), ids.end());
  Pipeline pipeline;
  pipeline.Add(argv);
  return Write(ctx, pipeline, logger, "Failed storing daily provisioned service instance");
}

Result<std::vector<std::string>> RedisStateDAO::GetDailyProvisionedServiceInstances(
    const Context& ctx, std::chrono::system_clock::time_point when) {
  logger_.Trace("GetDailyProvisionedServiceInstances()");
  if (!redisClient_) return NoRedisError();
  auto reply = redisClient_->Do(ctx, {"SMEMBERS", "s:psi:" + LocalDay(when)});
  if (!reply.ok()) {
    logger_.WithError(reply.error()).Error("Failed looking up daily provisioned service instance");
    return reply.error();
  }
  return reply->Strings();
}

Result<std::vector<std::string>> RedisStateDAO::GetOnlineAgentIDs(const Context& ctx) {
  logger_.Trace("GetOnlineAgentIDs()");
  if (!redisClient_) return NoRedisError();
  const std::string now =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count());
  auto reply = redisClient_->Do(ctx, {"ZRANGEBYSCORE", "s:ca", now, "+inf"});
  if (!reply.ok()) {
    logger_.WithError(reply.error()).Error("Failed looking up connected agent ids");
    return reply.error();
  }
  return reply->Strings();
}

Result<std::string> RedisStateDAO::GetOnlineAgentIDByConnectionID(const Context& ctx,
                                                                  const std::string& connectionID) {
  logger_.Trace("GetOnlineAgentIDByConnectionID()");
  if (!redisClient_) return NoRedisError();
  const std::string now =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count());
  auto reply = redisClient_->Do(ctx, {"ZRANGEBYSCORE", "s:c2ca:" + connectionID, now, "+inf"});
  if (!reply.ok()) {
    logger_.WithError(reply.error()).WithField("conn", connectionID).Error(
        "Failed looking up connected agent ids for connection");
    return reply.error();
  }
  std::vector<std::string> ids = reply->Strings();
  return ids.empty() ? std::string() : std::move(ids.front());
}

}  // namespace fendal::redis
