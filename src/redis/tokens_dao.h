#pragma once
// Login tokens registered by the platform: each token is a key
// m:token:<access token> or m:refreshtoken:<refresh token> holding "1" for the
// token's lifetime. Token texts are secrets and never reach a log line or an
// error text.
#include <memory>

#include "dao/contracts.h"
#include "redis/client.h"

namespace fendal::redis {

class RedisTokensDAO : public dao::TokensDAO {
 public:
  explicit RedisTokensDAO(RedisClient* redisClient) : redisClient_(redisClient) {}

  // Both keys in one round trip. A lifetime of whole seconds is sent in
  // seconds, any other in milliseconds (at least 1); zero or less keeps the
  // key without expiry. An empty token text is refused.
  Error CreateTokenAndRefreshToken(const Context& ctx, const std::string& token, const std::string& refreshToken,
                                   Duration tokenTTL, Duration refreshTokenTTL) override;
  // False for a token never stored, expired, or empty (Redis is not asked).
  Result<bool> TokenExists(const Context& ctx, const std::string& bearerToken) override;
  Result<bool> RefreshTokenExists(const Context& ctx, const std::string& refreshToken) override;

 private:
  Result<bool> Exists(const Context& ctx, std::string_view model, const std::string& token, const char* failure);
  RedisClient* redisClient_;
};

std::unique_ptr<RedisTokensDAO> NewTokensDAO(RedisClient* redisClient);

}  // namespace fendal::redis
