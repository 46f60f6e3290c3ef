#pragma once
// Payment checkout sessions, kept in Redis only: a hash at
// m:stripecheckoutsession:<id> that lives one hour from its write.
#include <memory>

#include "dao/contracts.h"
#include "redis/client.h"

namespace fendal::redis {

class RedisStripeCheckoutSessionsDAO : public dao::StripeCheckoutSessionsDAO {
 public:
  explicit RedisStripeCheckoutSessionsDAO(RedisClient* redis_client) : redis_client_(redis_client) {}

  // Gives the session a new id when it has none and the current time as its
  // creation time, then replaces any hash under its key, with the lifetime,
  // in one transaction.
  Error Create(const Context& ctx, model::StripeCheckoutSession& session) override;
  // dao::ErrNotFound for an id without a hash (never stored, expired, or the
  // empty id, for which Redis is not asked).
  Result<model::StripeCheckoutSession> FindByID(const Context& ctx, const std::string& id) override;
  Error DeleteByID(const Context& ctx, const std::string& id) override;

 private:
  RedisClient* redis_client_;
};

std::unique_ptr<RedisStripeCheckoutSessionsDAO> NewStripeCheckoutSessionsDAO(RedisClient* redis_client);

// How long a checkout session's hash lives.
inline constexpr std::chrono::seconds kCheckoutSessionLifetime{3600};

}  // namespace fendal::redis
