#pragma once
// The calls served by the stores kept in Redis: the register of login tokens,
// the recording of account, team-member and device activity, and payment
// checkout sessions. Without a Redis client every call answers UNAVAILABLE
// and asks no store. The errors returned are statuses (status/status.h);
// failed store calls are logged through the server's component logger.
#include "dao/contracts.h"
#include "fendal/store/v1/stripe_checkout_session_ops.pb.h"
#include "fendal/store/v1/token_ops.pb.h"
#include "fendal/store/v1/tracking_ops.pb.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::redis {
class RedisClient;
}

namespace fendal::service {

namespace pb = ::fendal::store::v1;

class LiveStoreCalls {
 public:
  // None of it is owned; `redis` is null when no Redis is configured.
  LiveStoreCalls(redis::RedisClient* redis, dao::TokensDAO* tokens, dao::StateDAO* state,
                 dao::StripeCheckoutSessionsDAO* checkout_sessions, dao::UsersDAO* users);

  // Empty token texts are refused (INVALID_ARGUMENT): a token stored under
  // the empty text would make every look-up of an empty token succeed.
  Error CreateTokens(const Context& ctx, const pb::CreateTokensRequest& req);
  // NOT_FOUND "No such access token" (or refresh token) for a token not
  // known, the empty text included, which Redis is not asked about.
  Error FindAccessToken(const Context& ctx, const pb::FindAccessTokenRequest& req);
  Error FindRefreshToken(const Context& ctx, const pb::FindRefreshTokenRequest& req);
  // The account as active today and, when it is found, as an active member
  // of each of its teams.
  Error TrackActiveAccount(const Context& ctx, const pb::TrackActiveAccountRequest& req);
  Error TrackActiveDevice(const Context& ctx, const pb::TrackActiveDeviceRequest& req);
  Result<pb::CreateStripeCheckoutSessionResponse> CreateStripeCheckoutSession(
      const Context& ctx, const pb::CreateStripeCheckoutSessionRequest& req);
  Result<pb::FindStripeCheckoutSessionResponse> FindStripeCheckoutSession(
      const Context& ctx, const pb::FindStripeCheckoutSessionRequest& req);

 private:
  Error FindToken(const Context& ctx, const std::string& token, bool refresh);

  redis::RedisClient* redis_;
  dao::TokensDAO* tokens_;
  dao::StateDAO* state_;
  dao::StripeCheckoutSessionsDAO* checkout_sessions_;
  dao::UsersDAO* users_;
};

}  // namespace fendal::service
