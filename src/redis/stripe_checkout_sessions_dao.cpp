/*
 * Stores each checkout session as one Redis hash that expires by itself, and loads or deletes it
 * by id. Unmarshal turns the struct into hash fields for writing, and Marshal fills the struct
 * from them after reading.
 */
#include "redis/stripe_checkout_sessions_dao.h"

#include "log/logger.h"
#include "model/accounts.h"
#include "redis/hash_codec.h"
#include "redis/keys.h"
#include "util/id.h"

namespace fendal::redis {
namespace {
constexpr std::string_view kModel = "stripeCheckoutSession";
}  // namespace

std::unique_ptr<RedisStripeCheckoutSessionsDAO> NewStripeCheckoutSessionsDAO(RedisClient* redis_client) {
  return std::make_unique<RedisStripeCheckoutSessionsDAO>(redis_client);
}

Error RedisStripeCheckoutSessionsDAO::Create(const Context& ctx, model::StripeCheckoutSession& session) {
  if (!redis_client_) return NoRedisError();
  // The id and creation time are set on the caller's object before the write, so they stay changed
  // even if Exec fails.
  if (session.ID.empty()) session.ID = NewID();
  session.CreatedAt = model::Time::Now();
  Pipeline pipeline(/*transaction=*/true);
  QueueHashWrite(pipeline, KeyForModel(kModel, session.ID), Unmarshal(session), kCheckoutSessionLifetime);
  return redis_client_->Exec(ctx, pipeline);
}

Result<model::StripeCheckoutSession> RedisStripeCheckoutSessionsDAO::FindByID(const Context& ctx,
                                                                             const std::string& id) {
  if (!redis_client_) return NoRedisError();
  if (id.empty()) return dao::ErrNotFound;
  auto reply = redis_client_->Do(ctx, {"HGETALL", KeyForModel(kModel, id)});
  if (!reply.ok()) {
    log::Root().WithError(reply.error()).Error("Failed loading StripeCheckoutSession");
    return reply.error();
  }
  // HGETALL answers a missing key with an empty array, not an error, so expired and unknown ids
  // end here.
  if (reply->elements.empty()) return dao::ErrNotFound;
  model::StripeCheckoutSession session;
  session.ID = id;
  if (Error err = Marshal(HashFromReply(std::move(reply).value()), &session)) return err;
  return session;
}

Error RedisStripeCheckoutSessionsDAO::DeleteByID(const Context& ctx, const std::string& id) {
  if (!redis_client_) return NoRedisError();
  Pipeline pipeline;
  // DEL of a missing key is no error in Redis, so deleting a session twice succeeds.
  pipeline.Add({"DEL", KeyForModel(kModel, id)});
  return redis_client_->Exec(ctx, pipeline);
}

}  // namespace fendal::redis
