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
  explicit RedisTokensDAO(RedisClient* redis_client) : redis_client_(redis_client) {}

  // Both keys in one round trip. A lifetime of whole seconds is sent in
  // seconds, any other in milliseconds (at least 1); zero or less keeps the
  // key without expiry. An empty token text is refused.
  Error CreateTokenAndRefreshToken(const Context& ctx, const std::string& token, const std::string& refresh_token,
                                   Duration token_ttl, Duration refresh_token_ttl) override;
  // False for a token never stored, expired, or empty (Redis is not asked).
  Result<bool> TokenExists(const Context& ctx, const std::string& bearer_token) override;
  Result<bool> RefreshTokenExists(const Context& ctx, const std::string& refresh_token) override;

 private:
  Result<bool> Exists(const Context& ctx, std::string_view model, const std::string& token, const char* failure);
  RedisClient* redis_client_;
};

std::unique_ptr<RedisTokensDAO> NewTokensDAO(RedisClient* redis_client);

}  // namespace fendal::redis
