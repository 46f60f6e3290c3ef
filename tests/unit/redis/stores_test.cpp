// The stores kept in Redis: tokens, checkout sessions and live activity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "dao/errors.h"
#include "log/logger.h"
#include "model/accounts.h"
#include "redis/hash_codec.h"
#include "redis/keys.h"
#include "redis/state_dao.h"
#include "redis/stripe_checkout_sessions_dao.h"
#include "redis/tokens_dao.h"
#include "support/log_capture.h"
#include "support/redis_servers.h"
#include "util/id.h"
#include "util/status_code.h"
#include "util/url.h"

namespace fendal::redis {
namespace {

using namespace std::chrono_literals;
using testing::Connect;

const Context kCtx = Context::Background();

Reply MustDo(RedisClient& c, std::initializer_list<std::string_view> argv) {
  auto r = c.Do(kCtx, argv);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? std::move(r).value() : Reply{};
}

// A client that would wait ten seconds for any answer: what it answers at
// once, it answered without asking Redis.
std::unique_ptr<RedisClient> SilentClient(const testing::SilentServer& silent) {
  auto u = util::ParseURL("redis://127.0.0.1:" + std::to_string(silent.Port()) + "?read_timeout=10s");
  return std::move(RedisClient::New(*OptionsFromURL(*u))).value();
}

// A client of a port nothing listens on.
std::unique_ptr<RedisClient> DownClient() {
  auto u = util::ParseURL("redis://127.0.0.1:" + std::to_string(testing::FreePort()) + "?max_retries=-1");
  return std::move(RedisClient::New(*OptionsFromURL(*u))).value();
}

using fendal::testing::LogCapture;

TEST(RedisTokens, Lifetimes) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto c = Connect(url);
  ASSERT_TRUE(c);
  RedisTokensDAO tokens(c.get());
  const std::string t = "tok " + NewID(), r = "ref\r\n" + NewID();
  const std::string tk = KeyForModel("token", t), rk = KeyForModel("refreshtoken", r);

  ASSERT_FALSE(tokens.CreateTokenAndRefreshToken(kCtx, t, r, 1h, 24h * 30));
  EXPECT_EQ(MustDo(*c, {"GET", tk}).str, "1");
  EXPECT_EQ(MustDo(*c, {"TTL", tk}).integer, 3600);
  EXPECT_EQ(MustDo(*c, {"TTL", rk}).integer, 30 * 24 * 3600);
  EXPECT_TRUE(*tokens.TokenExists(kCtx, t));
  EXPECT_TRUE(*tokens.RefreshTokenExists(kCtx, r));
  EXPECT_FALSE(*tokens.TokenExists(kCtx, r)) << "a refresh token is no access token";
  EXPECT_FALSE(*tokens.RefreshTokenExists(kCtx, t));

  // Not whole seconds: milliseconds, at least one.
  ASSERT_FALSE(tokens.CreateTokenAndRefreshToken(kCtx, t, r, 1500ms, 1ns));
  const long long pttl = MustDo(*c, {"PTTL", tk}).integer;
  EXPECT_GT(pttl, 1400);
  EXPECT_LE(pttl, 1500);
  EXPECT_LE(MustDo(*c, {"PTTL", rk}).integer, 1);

  // No lifetime, or a negative one: kept until deleted; the old expiry goes.
  ASSERT_FALSE(tokens.CreateTokenAndRefreshToken(kCtx, t, r, 0s, -5s));
  EXPECT_EQ(MustDo(*c, {"TTL", tk}).integer, -1);
  EXPECT_EQ(MustDo(*c, {"TTL", rk}).integer, -1);

  // Past its lifetime a token is unknown again.
  ASSERT_FALSE(tokens.CreateTokenAndRefreshToken(kCtx, t, r, 100ms, 100ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(*tokens.TokenExists(kCtx, t));
  EXPECT_FALSE(*tokens.RefreshTokenExists(kCtx, r));
  EXPECT_FALSE(*tokens.TokenExists(kCtx, "never-stored-" + NewID()));
}

TEST(RedisTokens, EmptyTextsAndFailures) {
  testing::SilentServer silent;
  auto quiet = SilentClient(silent);
  RedisTokensDAO tokens(quiet.get());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(*tokens.TokenExists(kCtx, ""));
  EXPECT_FALSE(*tokens.RefreshTokenExists(kCtx, ""));
  Error refused = tokens.CreateTokenAndRefreshToken(kCtx, "", "r", 1h, 1h);
  EXPECT_EQ(refused.StatusCode(), code::kInvalidArgument);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "Redis was asked";

  // Failures are logged and returned, never with a token's text.
  auto down = DownClient();
  RedisTokensDAO failing(down.get());
  LogCapture log;
  EXPECT_TRUE(failing.CreateTokenAndRefreshToken(kCtx, "secret-access", "secret-refresh", 1h, 1h));
  EXPECT_FALSE(failing.TokenExists(kCtx, "secret-access").ok());
  EXPECT_FALSE(failing.RefreshTokenExists(kCtx, "secret-refresh").ok());
  const std::string all = log.All();
  EXPECT_NE(all.find("Failed storing tokens"), std::string::npos) << all;
  EXPECT_NE(all.find("Failed finding token"), std::string::npos);
  EXPECT_NE(all.find("Failed finding refresh token"), std::string::npos);
  EXPECT_EQ(all.find("secret-"), std::string::npos) << all;

  RedisTokensDAO none(nullptr);
  EXPECT_EQ(none.TokenExists(kCtx, "t").error().StatusCode(), code::kUnavailable);
}

model::StripeCheckoutSession Session() {
  model::StripeCheckoutSession s;
  s.AfterSuccessURL = "https://a.example/after";
  s.CancelURL = "https://a.example/cancel";
  s.PlanID = "plan-1";
  s.StripeID = "cs_1";
  s.StripePriceIDs = std::vector<std::string>{"price_1", "price_2"};
  s.CreatedByUserID = "u1";
  return s;
}

TEST(RedisCheckoutSessions, CreateFindReplace) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto c = Connect(url);
  ASSERT_TRUE(c);
  RedisStripeCheckoutSessionsDAO sessions(c.get());

  model::StripeCheckoutSession s = Session();
  s.CreatedAt = model::Time::FromUnix(1);  // replaced by the store
  const model::Time before = model::Time::Now();
  ASSERT_FALSE(sessions.Create(kCtx, s));
  EXPECT_EQ(s.ID.size(), 20u);
  EXPECT_GE(s.CreatedAt, before);
  const std::string key = KeyForModel("stripeCheckoutSession", s.ID);
  EXPECT_EQ(key, "m:stripecheckoutsession:" + s.ID);
  const long long ttl = MustDo(*c, {"TTL", key}).integer;
  EXPECT_GT(ttl, 3590);
  EXPECT_LE(ttl, 3600);
  const Hash stored = HashFromReply(MustDo(*c, {"HGETALL", key}));
  const HashFields written = Unmarshal(s);
  EXPECT_EQ(stored, Hash(written.begin(), written.end()));

  auto found = sessions.FindByID(kCtx, s.ID);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found->ID, s.ID);
  EXPECT_EQ(found->StripePriceIDs, s.StripePriceIDs);
  EXPECT_EQ(found->CancelURL, s.CancelURL);
  EXPECT_EQ(found->CreatedAt, s.CreatedAt);
  EXPECT_FALSE(found->DeletedAt.has_value());

  // The same id again: the new record replaces the whole hash.
  model::StripeCheckoutSession again;
  again.ID = s.ID;
  again.PlanID = "plan-2";
  again.StripePriceIDs = std::vector<std::string>{};
  ASSERT_FALSE(sessions.Create(kCtx, again));
  auto replaced = sessions.FindByID(kCtx, s.ID);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->PlanID, "plan-2");
  EXPECT_EQ(replaced->CancelURL, "");
  EXPECT_FALSE(replaced->StripePriceIDs.has_value());
  EXPECT_EQ(MustDo(*c, {"HEXISTS", key, "stripePrices"}).integer, 0);
  EXPECT_EQ(MustDo(*c, {"HEXISTS", key, "cancelUrl"}).integer, 0);

  // Gone once expired or deleted; deleting twice is fine.
  MustDo(*c, {"PEXPIRE", key, "1"});
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sessions.FindByID(kCtx, s.ID).error().Is(dao::ErrNotFound));
  ASSERT_FALSE(sessions.Create(kCtx, again));
  ASSERT_FALSE(sessions.DeleteByID(kCtx, s.ID));
  ASSERT_FALSE(sessions.DeleteByID(kCtx, s.ID));
  EXPECT_TRUE(sessions.FindByID(kCtx, s.ID).error().Is(dao::ErrNotFound));

  // A hash that does not decode is an error, not a session.
  MustDo(*c, {"HSET", key, "createdAt", "not a time"});
  auto corrupt = sessions.FindByID(kCtx, s.ID);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_NE(corrupt.error().Text().find("parsing time"), std::string::npos);
  MustDo(*c, {"DEL", key});

  // An id that looks like a pattern reaches only its own key.
  model::StripeCheckoutSession odd = Session();
  odd.ID = "test:" + NewID() + ":* x";
  ASSERT_FALSE(sessions.Create(kCtx, odd));
  EXPECT_EQ(MustDo(*c, {"EXISTS", "m:stripecheckoutsession:" + odd.ID}).integer, 1);
  EXPECT_TRUE(sessions.FindByID(kCtx, odd.ID.substr(0, odd.ID.size() - 4)).error().Is(dao::ErrNotFound));
  ASSERT_FALSE(sessions.DeleteByID(kCtx, odd.ID));
}

TEST(RedisCheckoutSessions, EmptyIdAndLostConnections) {
  testing::SilentServer silent;
  auto quiet = SilentClient(silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RedisStripeCheckoutSessionsDAO(quiet.get()).FindByID(kCtx, "").error().Is(dao::ErrNotFound));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "Redis was asked";

  // A connection lost before EXPIRE leaves no session behind.
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto direct = Connect(url);
  ASSERT_TRUE(direct);
  testing::CuttingProxy proxy(std::stoi(util::ParseURL(url)->Port()), "*3\r\n$6\r\nEXPIRE\r\n");
  auto cut = Connect("redis://127.0.0.1:" + std::to_string(proxy.Port()) + "/0?min_retry_backoff=1ms");
  ASSERT_TRUE(cut);
  model::StripeCheckoutSession s = Session();
  LogCapture log;
  EXPECT_TRUE(RedisStripeCheckoutSessionsDAO(cut.get()).Create(kCtx, s));
  EXPECT_EQ(proxy.Cuts(), 4);
  EXPECT_EQ(MustDo(*direct, {"EXISTS", KeyForModel("stripeCheckoutSession", s.ID)}).integer, 0);

  auto down = DownClient();
  auto failed = RedisStripeCheckoutSessionsDAO(down.get()).FindByID(kCtx, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(log.All().find("Failed loading StripeCheckoutSession"), std::string::npos);
}

// A clock of the test's choosing, in a zone five hours west of UTC.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "EST5", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  static std::chrono::system_clock::time_point At(int64_t unix_seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
  }
  // 2031-05-06T04:59:59Z: one second before local midnight.
  static constexpr int64_t kBeforeMidnight = 1935809999;
  std::chrono::system_clock::time_point now_ = At(kBeforeMidnight);
  RedisStateDAO::Now Clock() {
    return [this] { return now_; };
  }
};

TEST_F(StateTest, DailySetsFollowTheLocalDay) {
  EXPECT_EQ(LocalDay(At(kBeforeMidnight)), "2031-05-05");
  EXPECT_EQ(LocalDay(At(kBeforeMidnight + 2)), "2031-05-06");
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto c = Connect(url);
  ASSERT_TRUE(c);
  RedisStateDAO state(c.get(), Clock());
  const std::string account = "acct-" + NewID();

  ASSERT_FALSE(state.TrackActiveAccount(kCtx, account));
  now_ = At(kBeforeMidnight + 2);
  ASSERT_FALSE(state.TrackActiveAccount(kCtx, account));
  EXPECT_EQ(MustDo(*c, {"SISMEMBER", "s:dau:2031-05-05", account}).integer, 1);
  EXPECT_EQ(MustDo(*c, {"SISMEMBER", "s:dau:2031-05-06", account}).integer, 1);
  EXPECT_EQ(MustDo(*c, {"TTL", "s:dau:2031-05-06"}).integer, -1);

  const std::string team = "team-" + NewID();
  ASSERT_FALSE(state.TrackActiveTeamMember(kCtx, account, {team + "a", team + "b", team + "c"}));
  for (const char* suffix : {"a", "b", "c"})
    EXPECT_EQ(MustDo(*c, {"SMEMBERS", "s:datm:2031-05-06:" + team + suffix}).Strings(),
              std::vector<std::string>{account});

  const std::string si = "si-" + NewID();
  MustDo(*c, {"DEL", "s:psi:2031-05-06"});  // what an earlier run on this server left
  ASSERT_FALSE(state.TrackDailyProvisionedServiceInstances(kCtx, {si + "1", si + "2"}));
  auto provisioned = state.GetDailyProvisionedServiceInstances(kCtx, At(kBeforeMidnight + 3600));
  ASSERT_TRUE(provisioned.ok());
  std::sort(provisioned->begin(), provisioned->end());
  EXPECT_EQ(*provisioned, (std::vector<std::string>{si + "1", si + "2"}));
  EXPECT_TRUE(state.GetDailyProvisionedServiceInstances(kCtx, At(kBeforeMidnight))->empty());

  // Redis refuses an SADD without members; the error is logged and returned.
  LogCapture log;
  Error refused = state.TrackDailyProvisionedServiceInstances(kCtx, {});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(IsServerError(refused));
  EXPECT_NE(log.All().find("Failed storing daily provisioned service instance"), std::string::npos);
}

TEST_F(StateTest, ConnectedDevices) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto c = Connect(url);
  ASSERT_TRUE(c);
  RedisStateDAO state(c.get(), Clock());
  const std::string device = "dev-" + NewID(), conn = "conn-" + NewID();

  ASSERT_FALSE(state.TrackActiveDevice(kCtx, "", device, 60));
  EXPECT_EQ(MustDo(*c, {"ZSCORE", "s:cd", device}).str, std::to_string(kBeforeMidnight + 60));
  EXPECT_EQ(MustDo(*c, {"SISMEMBER", "s:dad:2031-05-05", device}).integer, 1);
  EXPECT_EQ(MustDo(*c, {"ZSCORE", "s:c2cd:", device}).IsNil(), true) << "no connection, no per-connection set";

  // A shorter lifetime lowers the score; the device (never the connection)
  // is recorded under the connection.
  ASSERT_FALSE(state.TrackActiveDevice(kCtx, conn, device, 0));
  EXPECT_EQ(MustDo(*c, {"ZSCORE", "s:cd", device}).str, std::to_string(kBeforeMidnight));
  EXPECT_EQ(MustDo(*c, {"ZRANGE", "s:c2cd:" + conn, "0", "-1"}).Strings(), std::vector<std::string>{device});
  EXPECT_EQ(MustDo(*c, {"ZSCORE", "s:cd", conn}).IsNil(), true);
  MustDo(*c, {"ZREM", "s:cd", device});

  // Agents registered by other services: only those whose time has not passed.
  const std::string live = "agent-" + NewID(), dead = "agent-" + NewID();
  MustDo(*c, {"ZADD", "s:ca", std::to_string(kBeforeMidnight + 100), live, std::to_string(kBeforeMidnight - 100),
              dead});
  auto online = state.GetOnlineAgentIDs(kCtx);
  ASSERT_TRUE(online.ok());
  EXPECT_NE(std::find(online->begin(), online->end(), live), online->end());
  EXPECT_EQ(std::find(online->begin(), online->end(), dead), online->end());
  MustDo(*c, {"ZREM", "s:ca", live, dead});

  MustDo(*c, {"ZADD", "s:c2ca:" + conn, std::to_string(kBeforeMidnight - 1), dead});
  EXPECT_EQ(*state.GetOnlineAgentIDByConnectionID(kCtx, conn), "");
  MustDo(*c, {"ZADD", "s:c2ca:" + conn, std::to_string(kBeforeMidnight + 5), live, std::to_string(kBeforeMidnight + 9),
              "later"});
  EXPECT_EQ(*state.GetOnlineAgentIDByConnectionID(kCtx, conn), live);
  MustDo(*c, {"DEL", "s:c2ca:" + conn, "s:c2cd:" + conn});
}

TEST_F(StateTest, NothingToSendAndFailures) {
  testing::SilentServer silent;
  auto quiet = SilentClient(silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RedisStateDAO(quiet.get(), Clock()).TrackActiveTeamMember(kCtx, "a", {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "an empty pipeline sends nothing";

  auto down = DownClient();
  RedisStateDAO state(down.get(), Clock());
  LogCapture log;
  EXPECT_TRUE(state.TrackActiveAccount(kCtx, "acct-1"));
  EXPECT_TRUE(state.TrackActiveDevice(kCtx, "c-1", "d-1", 5));
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find("msg=\"TrackActiveAccount()\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("account=acct-1"), std::string::npos);
  EXPECT_NE(lines[0].find("component=RedisStateDAO"), std::string::npos);
  EXPECT_NE(lines[1].find("msg=\"Failed storing daily active user\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("account=acct-1"), std::string::npos);
  EXPECT_NE(lines[3].find("msg=\"Failed storing connected agents\""), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("conn=c-1 device=d-1"), std::string::npos) << lines[3];

  EXPECT_EQ(RedisStateDAO(nullptr, Clock()).TrackActiveAccount(kCtx, "a").StatusCode(), code::kUnavailable);
}

}  // namespace
}  // namespace fendal::redis
