/*
 * Checks each request, hands it to the store concerned and turns what comes back into a status or
 * a reply. Every public call tests the Redis pointer first, and that test is its only use here, so
 * no store is asked unless Redis is configured. Store errors go through Failed, which logs and
 * converts them; refusals decided here, such as an empty token text, are returned as statuses
 * without a log line.
 */
#include "service/live_store_calls.h"

#include "model/accounts.h"
#include "redis/client.h"
#include "serde/services.h"
#include "service/pb_duration.h"
#include "service/server_logger.h"
#include "status/status.h"
#include "util/status_code.h"

namespace fendal::service {
namespace {

// The common ending of a failed store call.
Error Failed(const Error& err, std::string_view text) {
  // Logged before the conversion, so that the log carries the store's own error and not the status
  // made from it.
  dao::LogDaoError(ServerLogger(), err, text);
  return status::ToGrpcError(err);
}

}  // namespace

LiveStoreCalls::LiveStoreCalls(redis::RedisClient* redis, dao::TokensDAO* tokens, dao::StateDAO* state,
                               dao::StripeCheckoutSessionsDAO* checkout_sessions, dao::UsersDAO* users)
    : redis_(redis), tokens_(tokens), state_(state), checkout_sessions_(checkout_sessions), users_(users) {}

Error LiveStoreCalls::CreateTokens(const Context& ctx, const pb::CreateTokensRequest& req) {
  if (!redis_) return redis::NoRedisError();
  // Tested before the store is asked, so a refused request leaves neither token behind.
  if (req.access_token().empty() || req.refresh_token().empty())
    return Error::Status(code::kInvalidArgument, "Token texts must not be empty");
  const auto token_ttl = DurationFromPB(req.token_ttl());
  const auto refresh_ttl = DurationFromPB(req.refresh_token_ttl());
  if (Error err = tokens_->CreateTokenAndRefreshToken(ctx, req.access_token(), req.refresh_token(), token_ttl,
                                                      refresh_ttl))
    return Failed(err, "Failed creating tokens");
  return {};
}

// Serves both kinds of token; the flag picks the store's query and the texts. A store failure
// stays apart from an unknown token: the first is logged and converted, the second is a plain
// NOT_FOUND, so a caller can tell an outage from a bad token.
Error LiveStoreCalls::FindToken(const Context& ctx, const std::string& token, bool refresh) {
  if (!redis_) return redis::NoRedisError();
  const Error unknown = Error::Status(code::kNotFound, refresh ? "No such refresh token" : "No such access token");
  if (token.empty()) return unknown;
  auto known = refresh ? tokens_->RefreshTokenExists(ctx, token) : tokens_->TokenExists(ctx, token);
  if (!known.ok()) return Failed(known.error(), refresh ? "Failed finding refresh token" : "Failed finding access token");
  return *known ? Error() : unknown;
}

Error LiveStoreCalls::FindAccessToken(const Context& ctx, const pb::FindAccessTokenRequest& req) {
  return FindToken(ctx, req.id(), /*refresh=*/false);
}

Error LiveStoreCalls::FindRefreshToken(const Context& ctx, const pb::FindRefreshTokenRequest& req) {
  return FindToken(ctx, req.id(), /*refresh=*/true);
}

Error LiveStoreCalls::TrackActiveAccount(const Context& ctx, const pb::TrackActiveAccountRequest& req) {
  if (!redis_) return redis::NoRedisError();
  if (Error err = state_->TrackActiveAccount(ctx, req.account_id()))
    return Failed(err, "Failed tracking daily active account");
  auto account = users_->FindByID(ctx, req.account_id());
  // The account itself is already recorded at this point, so a failed look-up is only logged and
  // the call still succeeds, without any team activity.
  if (!account.ok()) {
    dao::LogDaoError(ServerLogger(), account.error(), "Failed looking up daily active account");
    return {};
  }
  // An account may have no team list at all or an empty one; both end here, before the list is
  // dereferenced below.
  if (!account->TeamIDs || account->TeamIDs->empty()) return {};
  if (Error err = state_->TrackActiveTeamMember(ctx, req.account_id(), *account->TeamIDs))
    return Failed(err, "Failed tracking daily active team member");
  return {};
}

Error LiveStoreCalls::TrackActiveDevice(const Context& ctx, const pb::TrackActiveDeviceRequest& req) {
  if (!redis_) return redis::NoRedisError();
  // An absent connection id and one sent as empty text reach the store alike.
  const std::string connection_id = req.has_connection_id() ? req.connection_id() : std::string();
  if (Error err = state_->TrackActiveDevice(ctx, connection_id, req.device_id(), req.ttl_secs()))
    return Failed(err, "Failed tracking active device");
  return {};
}

Result<pb::CreateStripeCheckoutSessionResponse> LiveStoreCalls::CreateStripeCheckoutSession(
    const Context& ctx, const pb::CreateStripeCheckoutSessionRequest& req) {
  if (!redis_) return redis::NoRedisError();
  if (!req.has_stripe_checkout_session())
    return Error::Status(code::kInvalidArgument, "A Stripe checkout session is required");
  auto session = serde::StripeCheckoutSessionFromPB(&req.stripe_checkout_session());
  // A session that cannot be converted is logged and answered like a failed store call, and
  // nothing is stored.
  if (!session.ok()) return Failed(session.error(), "Failed creating new Stripe checkout session");
  if (Error err = checkout_sessions_->Create(ctx, *session))
    return Failed(err, "Failed creating new Stripe checkout session");
  // The reply is built from the converted session that went to the store, not copied from the
  // request.
  pb::CreateStripeCheckoutSessionResponse resp;
  *resp.mutable_stripe_checkout_session() = serde::StripeCheckoutSessionToPB(*session);
  return resp;
}

Result<pb::FindStripeCheckoutSessionResponse> LiveStoreCalls::FindStripeCheckoutSession(
    const Context& ctx, const pb::FindStripeCheckoutSessionRequest& req) {
  if (!redis_) return redis::NoRedisError();
  auto session = checkout_sessions_->FindByID(ctx, req.id());
  if (!session.ok()) return Failed(session.error(), "Failed finding Stripe checkout session");
  pb::FindStripeCheckoutSessionResponse resp;
  *resp.mutable_stripe_checkout_session() = serde::StripeCheckoutSessionToPB(*session);
  return resp;
}

}  // namespace fendal::service
