#include "redis/tokens_dao.h"

#include "log/logger.h"
#include "redis/keys.h"
#include "util/status_code.h"

namespace fendal::redis {
namespace {

// SET key "1" with the lifetime's expiry, if any.
void QueueSet(Pipeline& pipeline, const std::string& key, dao::TokensDAO::Duration ttl) {
  using namespace std::chrono;
  if (ttl <= dao::TokensDAO::Duration(0)) {
    pipeline.Add({"SET", key, "1"});
  } else if (ttl % seconds(1) == dao::TokensDAO::Duration(0)) {
    pipeline.Add({"SET", key, "1", "EX", std::to_string(duration_cast<seconds>(ttl).count())});
  } else {
    pipeline.Add({"SET", key, "1", "PX", std::to_string(std::max<int64_t>(1, duration_cast<milliseconds>(ttl).count()))});
  }
}

}  // namespace

std::unique_ptr<RedisTokensDAO> NewTokensDAO(RedisClient* redisClient) {
  return std::make_unique<RedisTokensDAO>(redisClient);
}

Error RedisTokensDAO::CreateTokenAndRefreshToken(const Context& ctx, const std::string& token,
                                                 const std::string& refreshToken, Duration tokenTTL,
                                                 Duration refreshTokenTTL) {
  if (!redisClient_) return NoRedisError();
  // A token stored under the empty text would make every look-up of an
  // empty token succeed.
  if (token.empty() || refreshToken.empty())
    return Error::Status(code::kInvalidArgument, "Token texts must not be empty");
  Pipeline pipeline;
  QueueSet(pipeline, KeyForModel("token", token), tokenTTL);
  QueueSet(pipeline, KeyForModel("refreshtoken", refreshToken), refreshTokenTTL);
  Error err = redisClient_->Exec(ctx, pipeline);
  if (err) log::Root().WithError(err).Error("Failed storing tokens");
  return err;
}

Result<bool> RedisTokensDAO::Exists(const Context& ctx, std::string_view model, const std::string& token,
                                    const char* failure) {
  if (!redisClient_) return NoRedisError();
  if (token.empty()) return false;
  auto reply = redisClient_->Do(ctx, {"GET", KeyForModel(model, token)});
  if (!reply.ok()) {
    log::Root().WithError(reply.error()).Error(failure);
    return reply.error();
  }
  return !reply->IsNil();
}

Result<bool> RedisTokensDAO::TokenExists(const Context& ctx, const std::string& bearerToken) {
  return Exists(ctx, "token", bearerToken, "Failed finding token");
}

Result<bool> RedisTokensDAO::RefreshTokenExists(const Context& ctx, const std::string& refreshToken) {
  return Exists(ctx, "refreshtoken", refreshToken, "Failed finding refresh token");
}

}  // namespace fendal::redis
