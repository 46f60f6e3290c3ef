// The table of the stores the Store methods wait on holds: the methods it
// gives to Redis, to the metrics store or to no store call no store kept in
// MongoDB, whatever they are asked, so that a stalled MongoDB cannot hold up
// the budget they are admitted by.
#include "service/store_waits.h"

#include <memory>
#include <string>

#include "support/handler_fixture.h"
#include "redis/client.h"
#include "redis/options.h"
#include "redis/state_dao.h"
#include "redis/stripe_checkout_sessions_dao.h"
#include "redis/tokens_dao.h"
#include "support/redis_servers.h"
#include "util/url.h"

namespace fendal::service::testing {
namespace {

// The handlers over the fakes of the MongoDB kinds and the stores of a real
// Redis.
class StoreWaitsTest : public HandlerTest {
 protected:
  void SetUp() override {
    const std::string url = redis::testing::Env("FENDAL_TEST_REDIS_URL");
    if (url.empty()) GTEST_SKIP() << "FENDAL_TEST_REDIS_URL is not set";
    redis_ = std::move(redis::RedisClient::New(*redis::OptionsFromURL(*util::ParseURL(url)))).value();
    tokens_ = redis::NewTokensDAO(redis_.get());
    state_ = redis::NewStateDAO(redis_.get());
    sessions_ = redis::NewStripeCheckoutSessionsDAO(redis_.get());
    deps.redis_client = redis_.get();
    deps.tokens_dao = tokens_.get();
    deps.state_dao = state_.get();
    deps.stripe_checkout_sessions_dao = sessions_.get();
  }

  // The calls of the fakes that `method` made, asked about "r1" (which every
  // fake holds).
  int MongoCallsOf(const std::string& method) {
    auto req = RequestFor(method, "r1");
    int before;
    {
      std::lock_guard lock(faults.mu);
      before = faults.operations;
    }
    (void)Call(method, *req);  // whatever it answers: only the stores it asked count here
    std::lock_guard lock(faults.mu);
    return faults.operations - before;
  }

  std::unique_ptr<redis::RedisClient> redis_;
  std::unique_ptr<dao::TokensDAO> tokens_;
  std::unique_ptr<dao::StateDAO> state_;
  std::unique_ptr<dao::StripeCheckoutSessionsDAO> sessions_;
};

TEST_F(StoreWaitsTest, MethodsOutsideMongoDBCallNoStoreOfIt) {
  StoreEverywhere("r1");
  struct Case {
    const char* method;
    WaitsOn on;
  } cases[] = {
#define FENDAL_CASE_REDIS(M) {#M, WaitsOn::kRedis},
#define FENDAL_CASE_METRICS_STORE(M) {#M, WaitsOn::kMetricsStore},
#define FENDAL_CASE_STORELESS(M) {#M, WaitsOn::kNothing},
      FENDAL_STORE_REDIS_METHODS(FENDAL_CASE_REDIS) FENDAL_STORE_METRICS_STORE_METHODS(FENDAL_CASE_METRICS_STORE)
          FENDAL_STORE_STORELESS_METHODS(FENDAL_CASE_STORELESS)
#undef FENDAL_CASE_REDIS
#undef FENDAL_CASE_METRICS_STORE
#undef FENDAL_CASE_STORELESS
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WaitsOnOf(std::string("/fendal.store.v1.Store/") + c.method), c.on) << c.method;
    EXPECT_EQ(MongoCallsOf(c.method), 0) << c.method;
  }
  // Those left to MongoDB's budget do call its stores: the account's
  // activity looks the account up.
  EXPECT_EQ(WaitsOnOf("/fendal.store.v1.Store/TrackActiveAccount"), WaitsOn::kMongo);
  EXPECT_GT(MongoCallsOf("TrackActiveAccount"), 0);
  EXPECT_EQ(WaitsOnOf("/fendal.store.v1.Store/FindDevice"), WaitsOn::kMongo);
  EXPECT_GT(MongoCallsOf("FindDevice"), 0);
}

}  // namespace
}  // namespace fendal::service::testing
