// The caching wrappers against a real Redis, over in-memory stand-ins of the
// wrapped data-access objects that count how often they are asked.
#include <gtest/gtest.h>

#include <map>

#include "dao/errors.h"
#include "log/logger.h"
#include "redis/caching_daos.h"
#include "redis/keys.h"
#include "redis_servers.h"
#include "util/id.h"
#include "util/url.h"

namespace fendal::redis {
namespace {

using testing::Connect;
const Context kCtx = Context::Background();

// The common five over a map, as the database would keep them.
template <class Contract>
class MemoryDAO : public Contract {
 public:
  using T = typename Contract::Record;
  std::map<std::string, T> records;
  int finds = 0, writes = 0;

  Error Create(const Context&, T& record) override {
    ++writes;
    if (record.ID.empty()) record.ID = NewID();
    record.CreatedAt = model::Time::Now();
    records[record.ID] = record;
    return {};
  }
  Error Update(const Context&, T& record) override {
    ++writes;
    if (!records.count(record.ID)) return dao::ErrNotFound;
    records[record.ID] = record;
    return {};
  }
  Error DeleteSoftlyByID(const Context&, const std::string& id, const std::string& by) override {
    ++writes;
    auto it = records.find(id);
    if (it == records.end()) return dao::ErrNotFound;
    it->second.DeletedAt = model::Time::Now();
    it->second.DeletedByUserID = by;
    return {};
  }
  Result<T> FindByID(const Context&, const std::string& id) override {
    ++finds;
    auto it = records.find(id);
    if (it == records.end()) return dao::ErrNotFound;
    return it->second;
  }
  Result<std::vector<T>> FindAllWhere(const Context&, const typename Contract::Filter&,
                                      const dao::Projection&) override {
    std::vector<T> all;
    for (const auto& [id, r] : records) all.push_back(r);
    return all;
  }
};

class MemoryDevices : public MemoryDAO<dao::DevicesDAO> {
 public:
  Result<model::Device> FindByAgentID(const Context& ctx, const std::string& agent_id) override {
    for (const auto& [id, d] : records)
      if (d.AgentID == agent_id) return FindByID(ctx, id);
    return dao::ErrNotFound;
  }
  Result<model::Device> FindByMacAddr(const Context&, const std::vector<std::string>&) override {
    return dao::ErrNotFound;
  }
  Result<model::Device> FindBySerialNumber(const Context&, const std::string&) override { return dao::ErrNotFound; }
  Result<model::Device> FindByPlanIDAndReserve(const Context& ctx, const std::string&, const std::string&) override {
    return FindByID(ctx, records.begin()->first);
  }
  Result<model::Device> Unreserve(const Context& ctx, const std::string& id) override { return FindByID(ctx, id); }
  Error UpdateConfigID(const Context&, const std::string& id, const std::string& config_id) override {
    auto it = records.find(id);
    if (it == records.end()) return dao::ErrNotFound;
    it->second.ConfigID = config_id;
    return {};
  }
};

class MemoryChasses : public MemoryDAO<dao::ChassesDAO> {
 public:
  Result<std::vector<std::string>> FindAncestry(const Context&, const std::string& id) override {
    return std::vector<std::string>{id};
  }
};
using MemoryHats = MemoryDAO<dao::HatsDAO>;
using MemoryTeams = MemoryDAO<dao::TeamsDAO>;

// Who holds each target, as the test sets it up.
class FixedHolders : public ReferenceHolders {
 public:
  std::map<std::string, std::string> holder_of;  // "<model>:<id>:<inverse>" -> holder
  Result<std::string> HolderOf(const Context&, std::string_view model, const std::string& id,
                               std::string_view inverse) override {
    auto it = holder_of.find(std::string(model) + ":" + id + ":" + std::string(inverse));
    return it == holder_of.end() ? std::string() : it->second;
  }
};

class CachingDAOs : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string url = testing::Env("FENDAL_TEST_REDIS_URL");
    if (url.empty()) GTEST_SKIP() << "FENDAL_TEST_REDIS_URL is not set";
    redis_ = Connect(url);
    ASSERT_TRUE(redis_);
  }
  long long Ttl(const std::string& key) { return redis_->Do(kCtx, {"TTL", key})->integer; }
  bool Exists(const std::string& key) { return redis_->Do(kCtx, {"EXISTS", key})->integer == 1; }
  void Seed(const std::vector<std::string>& keys) {
    for (const std::string& k : keys) ASSERT_TRUE(redis_->Do(kCtx, {"SET", k, "x", "EX", "60"}).ok());
  }
  // The keys of `keys` that are gone.
  std::vector<std::string> Gone(const std::vector<std::string>& keys) {
    std::vector<std::string> gone;
    for (const std::string& k : keys)
      if (!Exists(k)) gone.push_back(k);
    return gone;
  }

  std::unique_ptr<RedisClient> redis_;
};

TEST_F(CachingDAOs, LookUpByIDIsAnsweredFromTheCopy) {
  auto memory = std::make_unique<MemoryDevices>();
  MemoryDevices& db = *memory;
  RedisDevicesDAO devices(redis_.get(), std::move(memory), nullptr);
  model::Device d;
  d.ID = NewID();
  d.Name = "rack 4";
  d.AgentID = "agent-" + d.ID;
  d.DeletedAt = model::Time::Now();
  db.records[d.ID] = d;

  auto first = devices.FindByID(kCtx, d.ID);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(db.finds, 1);
  const long long ttl = Ttl(KeyForModel("device", d.ID));
  EXPECT_GT(ttl, 55);
  EXPECT_LE(ttl, 60);

  db.records[d.ID].Name = "changed behind the cache";
  auto second = devices.FindByID(kCtx, d.ID);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(db.finds, 1) << "a copy was there";
  EXPECT_EQ(second->ID, d.ID);
  EXPECT_EQ(second->Name, "rack 4");
  EXPECT_TRUE(second->DeletedAt.has_value()) << "a soft-deleted record comes back as such";

  // Neither in Redis nor in the database: not found, and no key written.
  const std::string unknown = NewID();
  auto missing = devices.FindByID(kCtx, unknown);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(dao::ErrNotFound));
  EXPECT_FALSE(Exists(KeyForModel("device", unknown)));

  // A finder by another key writes the copy but never reads one.
  redis_->Do(kCtx, {"DEL", KeyForModel("device", d.ID)});
  ASSERT_TRUE(devices.FindByAgentID(kCtx, d.AgentID).ok());
  EXPECT_TRUE(Exists(KeyForModel("device", d.ID)));
  ASSERT_TRUE(devices.Unreserve(kCtx, d.ID).ok());
  EXPECT_EQ(devices.FindByID(kCtx, d.ID)->Name, "changed behind the cache");
}

// A reservation cleared or a configuration pointed at changes the device
// behind its copy: the copy goes, so the next look-up reads the database.
TEST_F(CachingDAOs, UnreserveAndConfigurationDropTheDevicesCopy) {
  auto memory = std::make_unique<MemoryDevices>();
  MemoryDevices& db = *memory;
  RedisDevicesDAO devices(redis_.get(), std::move(memory), nullptr);
  model::Device d;
  d.ID = NewID();
  db.records[d.ID] = d;
  const std::string key = KeyForModel("device", d.ID);

  ASSERT_TRUE(devices.FindByID(kCtx, d.ID).ok());
  ASSERT_TRUE(Exists(key));
  ASSERT_FALSE(devices.UpdateConfigID(kCtx, d.ID, "cfg1"));
  EXPECT_FALSE(Exists(key));
  EXPECT_EQ(devices.FindByID(kCtx, d.ID)->ConfigID, "cfg1");

  ASSERT_TRUE(Exists(key));
  ASSERT_TRUE(devices.Unreserve(kCtx, d.ID).ok());
  EXPECT_FALSE(Exists(key));

  // A failed change leaves the copy alone and sends nothing.
  ASSERT_TRUE(devices.FindByID(kCtx, d.ID).ok());
  EXPECT_TRUE(devices.UpdateConfigID(kCtx, NewID(), "cfg2").Is(dao::ErrNotFound));
  EXPECT_TRUE(Exists(key));
}

TEST_F(CachingDAOs, CopyThatDoesNotDecodeIsAnErrorNotAFallBack) {
  auto memory = std::make_unique<MemoryDevices>();
  MemoryDevices& db = *memory;
  RedisDevicesDAO devices(redis_.get(), std::move(memory), nullptr);
  const std::string id = NewID();
  db.records[id].ID = id;
  ASSERT_TRUE(redis_->Do(kCtx, {"HSET", KeyForModel("device", id), "tainted", "maybe"}).ok());
  redis_->Do(kCtx, {"EXPIRE", KeyForModel("device", id), "60"});
  auto found = devices.FindByID(kCtx, id);
  EXPECT_FALSE(found.ok());
  EXPECT_EQ(db.finds, 0);
}

// A write evicts every referenced record's copy, the keys built from the
// relation's target exactly as it is named.
TEST_F(CachingDAOs, CreateEvictsTheReferencedRecords) {
  auto memory = std::make_unique<MemoryDevices>();
  RedisDevicesDAO devices(redis_.get(), std::move(memory), nullptr);
  const std::string s = NewID();
  model::Device d;
  d.ChassisID = "c" + s;
  d.HatID = "h" + s;
  d.OwnerTeamID = "t" + s;
  d.DeviceTypeID = "dt" + s;
  d.CompatiblePlanIDs = std::vector<std::string>{"p1" + s, "p2" + s};
  const std::vector<std::string> referenced = {"m:chassis:c" + s, "m:hat:h" + s, "m:team:t" + s,
                                               "m:deviceType:dt" + s, "m:plan:p1" + s, "m:plan:p2" + s};
  Seed(referenced);
  Seed({"m:devicetype:dt" + s});

  ASSERT_FALSE(devices.Create(kCtx, d));
  ASSERT_FALSE(d.ID.empty());
  const long long ttl = Ttl(KeyForModel("device", d.ID));
  EXPECT_GT(ttl, 55);
  EXPECT_LE(ttl, 60);
  EXPECT_EQ(Gone(referenced), referenced);
  EXPECT_TRUE(Exists("m:devicetype:dt" + s)) << "the target's name is not lower-cased";
}

// An update evicts what the record referred to before the write, with or
// without a copy of the old version; the copy becomes the new version.
TEST_F(CachingDAOs, UpdateEvictsTheOldAndTheNewReferences) {
  for (bool cached_before : {false, true}) {
    SCOPED_TRACE(cached_before ? "old version cached" : "no copy of the old version");
    auto memory = std::make_unique<MemoryDevices>();
    MemoryDevices& db = *memory;
    RedisDevicesDAO devices(redis_.get(), std::move(memory), nullptr);
    const std::string s = NewID();
    model::Device d;
    d.ID = "d" + s;
    d.ChassisID = "A" + s;
    d.HatID = "h1" + s;
    db.records[d.ID] = d;
    if (cached_before) {
      ASSERT_TRUE(devices.FindByID(kCtx, d.ID).ok());
    }

    d.ChassisID = "B" + s;
    d.HatID = "h2" + s;
    d.Name = "moved";
    const std::vector<std::string> stale = {"m:chassis:A" + s, "m:chassis:B" + s, "m:hat:h1" + s, "m:hat:h2" + s};
    Seed(stale);
    ASSERT_FALSE(devices.Update(kCtx, d));
    EXPECT_EQ(Gone(stale), stale);
    auto copy = devices.FindByID(kCtx, d.ID);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(copy->Name, "moved");
    EXPECT_EQ(copy->ChassisID, "B" + s);
  }
}

TEST_F(CachingDAOs, SoftDeleteEvictsTheRecordAndWhatItReferredTo) {
  auto memory = std::make_unique<MemoryHats>();
  MemoryHats& db = *memory;
  RedisHatsDAO hats(redis_.get(), std::move(memory), nullptr);
  const std::string s = NewID();
  model::Hat h;
  h.ID = "h" + s;
  h.DeviceID = "d" + s;
  db.records[h.ID] = h;
  ASSERT_TRUE(hats.FindByID(kCtx, h.ID).ok());
  Seed({"m:device:d" + s});

  ASSERT_FALSE(hats.DeleteSoftlyByID(kCtx, h.ID, "u1"));
  EXPECT_TRUE(db.records[h.ID].DeletedAt.has_value());
  EXPECT_FALSE(Exists("m:hat:h" + s));
  EXPECT_FALSE(Exists("m:device:d" + s));

  // A failed wrapped operation sends nothing to Redis.
  const std::string other = NewID();
  Seed({KeyForModel("hat", other)});
  EXPECT_TRUE(hats.DeleteSoftlyByID(kCtx, other, "u1").Is(dao::ErrNotFound));
  EXPECT_TRUE(Exists(KeyForModel("hat", other)));
}

// The database takes a target away from the record that held it before;
// that record's copy goes too.
TEST_F(CachingDAOs, RepointingEvictsThePreviousHolder) {
  const std::string s = NewID();
  FixedHolders holders;
  struct Case {
    const char* name;
    std::function<Error()> write;
    std::string displaced;  // the previous holder's key
    std::string kept;       // a holder that is the written record itself
  };
  auto device_db = std::make_unique<MemoryDevices>();
  MemoryDevices& ddb = *device_db;
  RedisDevicesDAO devices(redis_.get(), std::move(device_db), &holders);
  auto team_db = std::make_unique<MemoryTeams>();
  RedisTeamsDAO teams(redis_.get(), std::move(team_db), &holders);
  auto hat_db = std::make_unique<MemoryHats>();
  RedisHatsDAO hats(redis_.get(), std::move(hat_db), &holders);

  holders.holder_of["hat:H" + s + ":device"] = "D0" + s;        // H was on device D0
  holders.holder_of["device:X" + s + ":ownerTeam"] = "T1" + s;  // X was owned by team T1
  holders.holder_of["device:Y" + s + ":ownerTeam"] = "T2" + s;  // Y already is T2's
  holders.holder_of["device:D" + s + ":hat"] = "H1" + s;        // D carried HAT H1
  model::Device d1;
  d1.ID = "D1" + s;
  ddb.records[d1.ID] = d1;

  const std::vector<Case> cases = {
      {"a device takes a HAT", [&] { d1.HatID = "H" + s; return devices.Update(kCtx, d1); }, "m:device:D0" + s, ""},
      {"a team adopts a device",
       [&] {
         model::Team t;
         t.ID = "T2" + s;
         t.DeviceIDs = std::vector<std::string>{"X" + s, "Y" + s};
         return teams.Create(kCtx, t);
       },
       "m:team:T1" + s, "m:team:T2" + s},
      {"a HAT is put on a device",
       [&] {
         model::Hat h;
         h.DeviceID = "D" + s;
         return hats.Create(kCtx, h);
       },
       "m:hat:H1" + s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed({c.displaced});
    ASSERT_FALSE(c.write());
    EXPECT_FALSE(Exists(c.displaced));
    if (!c.kept.empty()) {
      EXPECT_TRUE(Exists(c.kept)) << "the written record's own copy stays";
    }
  }
}

TEST_F(CachingDAOs, OnlyListsWithoutProjectionAreCached) {
  auto memory = std::make_unique<MemoryChasses>();
  MemoryChasses& db = *memory;
  RedisChassesDAO chasses(redis_.get(), std::move(memory), nullptr);
  const std::string a = NewID(), b = NewID();
  db.records[a].ID = a;
  db.records[b].ID = b;
  const dao::Projection empty;
  ASSERT_TRUE(chasses.FindAllWhere(kCtx, {}, empty).ok());
  EXPECT_FALSE(Exists(KeyForModel("chassis", a)));
  auto all = chasses.FindAllWhere(kCtx, {}, dao::NoProjection());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  EXPECT_TRUE(Exists(KeyForModel("chassis", a)));
  EXPECT_TRUE(Exists(KeyForModel("chassis", b)));
  EXPECT_EQ(*chasses.FindAncestry(kCtx, a), std::vector<std::string>{a});
}

// A connection cut after the copy's HMSET and before its EXPIRE leaves no
// copy at all, rather than one that never expires.
TEST_F(CachingDAOs, LostConnectionLeavesNoCopyWithoutLifetime) {
  auto u = util::ParseURL(testing::Env("FENDAL_TEST_REDIS_URL"));
  testing::CuttingProxy proxy(std::stoi(u->Port()), "*3\r\n$6\r\nEXPIRE\r\n");
  auto options = OptionsFromURL(*util::ParseURL("redis://127.0.0.1:" + std::to_string(proxy.Port()) +
                                               "/0?max_retries=1&min_retry_backoff=1ms"));
  auto cut = RedisClient::New(*options);
  ASSERT_TRUE(cut.ok());
  auto memory = std::make_unique<MemoryTeams>();
  MemoryTeams& db = *memory;
  RedisTeamsDAO teams(cut->get(), std::move(memory), nullptr);
  model::Team t;
  t.Name = "ops";
  Error err = teams.Create(kCtx, t);
  EXPECT_TRUE(IsNetworkError(err)) << err.Text();
  EXPECT_EQ(db.records.count(t.ID), 1u) << "the database write stands";
  EXPECT_FALSE(Exists(KeyForModel("team", t.ID)));
  EXPECT_GE(proxy.Cuts(), 1);
}

TEST_F(CachingDAOs, RedisDownFailsTheCallAfterTheDatabase) {
  auto down = RedisClient::New(*OptionsFromURL(
      *util::ParseURL("redis://127.0.0.1:" + std::to_string(testing::FreePort()) + "?max_retries=-1")));
  ASSERT_TRUE(down.ok());
  auto memory = std::make_unique<MemoryChasses>();
  MemoryChasses& db = *memory;
  RedisChassesDAO chasses(down->get(), std::move(memory), nullptr);
  model::Chassis c;
  EXPECT_TRUE(IsNetworkError(chasses.Create(kCtx, c)));
  EXPECT_EQ(db.records.size(), 1u);
  auto found = chasses.FindByID(kCtx, c.ID);
  EXPECT_FALSE(found.ok()) << "the copy could not be written";
  EXPECT_EQ(db.finds, 1) << "read from the database after the failed cache read";
}

TEST(CachingSwitch, WrapsOnlyWithRedisAndCachingOn) {
  testing::SilentServer silent;
  auto client = RedisClient::New(*OptionsFromURL(*util::ParseURL("redis://127.0.0.1:" + std::to_string(silent.Port()))));
  ASSERT_TRUE(client.ok());
  std::vector<std::string> lines;
  log::SetLevel(log::Level::Debug);
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  struct Case {
    RedisClient* redis;
    bool caching;
    bool wrapped;
  };
  for (const Case& c : {Case{nullptr, true, false}, Case{client->get(), false, false}, Case{client->get(), true, true}}) {
    lines.clear();
    auto devices = std::make_unique<MemoryDevices>();
    dao::DevicesDAO* plain = devices.get();
    auto given = CachedDevicesDAO(std::move(devices), c.redis, c.caching, nullptr);
    EXPECT_EQ(given.get() == plain, !c.wrapped);
    auto teams = CachedTeamsDAO(std::make_unique<MemoryTeams>(), c.redis, c.caching, nullptr);
    auto hats = CachedHatsDAO(std::make_unique<MemoryHats>(), c.redis, c.caching, nullptr);
    auto chasses = CachedChassesDAO(std::make_unique<MemoryChasses>(), c.redis, c.caching, nullptr);
    EXPECT_EQ(dynamic_cast<RedisHatsDAO*>(hats.get()) != nullptr, c.wrapped);
    std::string all;
    for (const auto& l : lines) all += l;
    for (const char* line : {"Chassis models will be cached in Redis", "Device models will be cached in Redis",
                             "HAT models will be cached in Redis", "Team models will be cached in Redis"})
      EXPECT_EQ(all.find(line) != std::string::npos, c.wrapped) << line;
  }
  log::ResetSink();
  log::SetLevel(log::Level::Info);
}

}  // namespace
}  // namespace fendal::redis
