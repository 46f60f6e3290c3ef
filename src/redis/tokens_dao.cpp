/*
 * Stores each login token as a key in Redis and answers look-ups by whether that key is still
 * there, so expiry is left to Redis. Creation queues both SET commands in one pipeline, and the
 * two look-ups share Exists, differing in key model and log text. Store failures are logged and
 * also returned to the caller.
 */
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
    // 90 s leaves no remainder and goes as EX 90; 1500 ms leaves 500 ms and goes as PX 1500 below,
    // since EX would lose the half second.
    pipeline.Add({"SET", key, "1", "EX", std::to_string(duration_cast<seconds>(ttl).count())});
  } else {
    // The cast truncates, so a lifetime under one millisecond becomes 0, which Redis refuses as an
    // expiry; it is raised to 1.
    pipeline.Add({"SET", key, "1", "PX", std::to_string(std::max<int64_t>(1, duration_cast<milliseconds>(ttl).count()))});
  }
}

}  // namespace

std::unique_ptr<RedisTokensDAO> NewTokensDAO(RedisClient* redis_client) {
  return std::make_unique<RedisTokensDAO>(redis_client);
}

Error RedisTokensDAO::CreateTokenAndRefreshToken(const Context& ctx, const std::string& token,
                                                 const std::string& refresh_token, Duration token_ttl,
                                                 Duration refresh_token_ttl) {
  if (!redis_client_) return NoRedisError();
  // A token stored under the empty text would make every look-up of an
  // empty token succeed.
  if (token.empty() || refresh_token.empty())
    return Error::Status(code::kInvalidArgument, "Token texts must not be empty");
  Pipeline pipeline;
  QueueSet(pipeline, KeyForModel("token", token), token_ttl);
  QueueSet(pipeline, KeyForModel("refreshtoken", refresh_token), refresh_token_ttl);
  Error err = redis_client_->Exec(ctx, pipeline);
  if (err) log::Root().WithError(err).Error("Failed storing tokens");
  return err;
}

Result<bool> RedisTokensDAO::Exists(const Context& ctx, std::string_view model, const std::string& token,
                                    const char* failure) {
  // The client is checked before the token, so without one even an empty token gives an error, not
  // false.
  if (!redis_client_) return NoRedisError();
  if (token.empty()) return false;
  auto reply = redis_client_->Do(ctx, {"GET", KeyForModel(model, token)});
  if (!reply.ok()) {
    log::Root().WithError(reply.error()).Error(failure);
    return reply.error();
  }
  // GET answers nil for a missing or expired key. Presence alone counts; the stored value is not
  // compared.
  return !reply->IsNil();
}

Result<bool> RedisTokensDAO::TokenExists(const Context& ctx, const std::string& bearer_token) {
  return Exists(ctx, "token", bearer_token, "Failed finding token");
}

Result<bool> RedisTokensDAO::RefreshTokenExists(const Context& ctx, const std::string& refresh_token) {
  return Exists(ctx, "refreshtoken", refresh_token, "Failed finding refresh token");
}

}  // namespace fendal::redis
