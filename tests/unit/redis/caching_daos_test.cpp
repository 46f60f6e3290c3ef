// The caching wrappers against a real Redis, over in-memory stand-ins of the
// wrapped data-access objects that count how often they are asked.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

#include "dao/errors.h"
#include "dao/stores.h"
#include "dao/write_reads.h"
#include "log/logger.h"
#include "redis/caching_daos.h"
#include "redis/keys.h"
#include "support/log_capture.h"
#include "support/redis_servers.h"
#include "util/id.h"
#include "util/url.h"

namespace fendal::redis {
namespace {

using testing::Connect;
const Context kCtx = Context::Background();

// The common five over a map, as the database would keep them. A write that
// succeeds tells `listener` (when set) that it changed the records of
// `changes`, as the database's pool does after a commit.
template <class Contract>
class MemoryDAO : public Contract {
 public:
  using T = typename Contract::Record;
  std::map<std::string, T> records;
  int finds = 0, writes = 0;
  dao::ChangeListener listener;
  dao::ChangedRecords changes;
  bool abandoned_after_commit = false;  // the caller leaves right after the write
  Error uncertain;  // a commit whose outcome is unknown: the write applied, this error answered
  // Runs once, after the next look-up has read its answer (or the next
  // update has written) and before it returns: a write that overtakes it.
  std::function<void()> overtake;

  Error Create(const Context& ctx, T& record) override {
    ++writes;
    if (record.ID.empty()) record.ID = NewID();
    record.CreatedAt = model::Time::Now();
    records[record.ID] = record;
    return Committed(ctx);
  }
  Error Update(const Context& ctx, T& record) override {
    ++writes;
    if (!records.count(record.ID)) return dao::ErrNotFound;
    records[record.ID] = record;
    Overtaken(0);
    return Committed(ctx);
  }
  Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& by) override {
    ++writes;
    auto it = records.find(id);
    if (it == records.end()) return dao::ErrNotFound;
    it->second.DeletedAt = model::Time::Now();
    it->second.DeletedByUserID = by;
    return Committed(ctx);
  }
  Error Committed(const Context& ctx) {
    if (abandoned_after_commit) ctx.Cancel();
    if (uncertain) {
      if (listener) (void)listener(ctx, changes);
      return uncertain;
    }
    return listener && !changes.empty() ? listener(ctx, changes) : Error();
  }
  Result<T> FindByID(const Context&, const std::string& id) override {
    ++finds;
    auto it = records.find(id);
    if (it == records.end()) return dao::ErrNotFound;
    return Overtaken(it->second);
  }
  Result<std::vector<T>> FindAllWhere(const Context&, const typename Contract::Filter&,
                                      const dao::Projection&) override {
    std::vector<T> all;
    for (const auto& [id, r] : records) all.push_back(r);
    return Overtaken(std::move(all));
  }
  template <class Answer>
  Answer Overtaken(Answer answer) {
    if (auto write = std::exchange(overtake, nullptr)) write();
    return answer;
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
  Result<model::Device> Unreserve(const Context& ctx, const std::string& id) override {
    auto found = FindByID(ctx, id);
    if (found.ok() && lost_reply) return lost_reply;
    return found;
  }
  Error UpdateConfigID(const Context&, const std::string& id, const std::string& config_id) override {
    auto it = records.find(id);
    if (it == records.end()) return dao::ErrNotFound;
    it->second.ConfigID = config_id;
    return lost_reply;
  }
  Error lost_reply;  // the two writes above apply and answer this

};

class MemoryChasses : public MemoryDAO<dao::ChassesDAO> {
 public:
  Result<std::vector<std::string>> FindAncestry(const Context&, const std::string& id) override {
    return std::vector<std::string>{id};
  }
};
using MemoryHats = MemoryDAO<dao::HatsDAO>;
using MemoryTeams = MemoryDAO<dao::TeamsDAO>;

// The count INFO of `section` gives after `field` (0 when it gives none).
long long InfoCount(RedisClient& redis, const char* section, const std::string& field) {
  auto info = redis.Info(kCtx, section);
  const std::string text = info.ok() ? *info : "";
  const size_t at = text.find(field);
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + field.size()));
}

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
  RedisDevicesDAO devices(redis_.get(), std::move(memory));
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

  // A look-up that feeds a write reads the database, copy or not, and
  // leaves the copy as it was: the write that follows changes it.
  const int finds = db.finds;
  auto fresh = devices.FindByID(dao::ForWrite(kCtx), d.ID);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->Name, "changed behind the cache");
  EXPECT_EQ(db.finds, finds + 1);
  EXPECT_EQ(devices.FindByID(kCtx, d.ID)->Name, "rack 4");
  EXPECT_EQ(db.finds, finds + 1);
  ASSERT_TRUE(redis_->Do(kCtx, {"DEL", KeyForModel("device", d.ID)}).ok());

  // A copy holds the times as the database does, to the millisecond.
  model::Device timed;
  timed.ID = NewID();
  timed.CreatedAt = model::Time::FromUnix(1700000000, 123456789);
  timed.DeletedAt = model::Time::FromUnix(1700000001, 987654321);
  db.records[timed.ID] = timed;
  ASSERT_TRUE(devices.FindByID(kCtx, timed.ID).ok());
  auto copied = devices.FindByID(kCtx, timed.ID);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied->CreatedAt, model::Time::FromUnix(1700000000, 123000000));
  EXPECT_EQ(copied->DeletedAt, model::Time::FromUnix(1700000001, 987000000));

  // A finder by another key writes the copy but never reads one.
  ASSERT_TRUE(redis_->Do(kCtx, {"DEL", KeyForModel("device", d.ID)}).ok());
  ASSERT_TRUE(devices.FindByAgentID(kCtx, d.AgentID).ok());
  EXPECT_TRUE(Exists(KeyForModel("device", d.ID)));
  ASSERT_TRUE(devices.Unreserve(kCtx, d.ID).ok());
  EXPECT_EQ(devices.FindByID(kCtx, d.ID)->Name, "changed behind the cache");
}

// A reservation taken or cleared, or a configuration pointed at, changes the
// device behind its copy: the copy goes, so the next look-up reads the
// database.
TEST_F(CachingDAOs, ReservationsAndConfigurationDropTheDevicesCopy) {
  auto memory = std::make_unique<MemoryDevices>();
  MemoryDevices& db = *memory;
  RedisDevicesDAO devices(redis_.get(), std::move(memory));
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

  ASSERT_TRUE(devices.FindByID(kCtx, d.ID).ok());
  ASSERT_TRUE(devices.FindByPlanIDAndReserve(kCtx, "plan", "u1").ok());
  EXPECT_FALSE(Exists(key));

  // A change of no device leaves the copy alone; one whose reply was lost
  // may stand, so the copy goes and the caller gets the error.
  ASSERT_TRUE(devices.FindByID(kCtx, d.ID).ok());
  EXPECT_TRUE(devices.UpdateConfigID(kCtx, NewID(), "cfg2").Is(dao::ErrNotFound));
  EXPECT_TRUE(Exists(key));
  db.lost_reply = Error::New("connection reset");
  EXPECT_EQ(devices.UpdateConfigID(kCtx, d.ID, "cfg3").Text(), "connection reset");
  EXPECT_FALSE(Exists(key));
  ASSERT_TRUE(devices.FindByID(kCtx, d.ID).ok());
  EXPECT_EQ(devices.Unreserve(kCtx, d.ID).error().Text(), "connection reset");
  EXPECT_FALSE(Exists(key));
}

// Every look-up that writes copies, and an update, overtaken by every kind of
// write: the database answers the look-up (or takes the update), then the
// other write lands (its own copy and its evictions in Redis) before the
// first one's copy would go in. That copy is older than the write and stays
// out: afterwards the record reads as the database holds it, and a write
// that left no copy leaves none.
TEST_F(CachingDAOs, ALookUpOvertakenByAWriteLeavesNoOlderCopy) {
  auto memory = std::make_unique<MemoryDevices>();
  MemoryDevices& db = *memory;
  RedisDevicesDAO devices(redis_.get(), std::move(memory));
  const auto evict = EvictChangedCopies(redis_.get());
  struct LookUp {
    const char* name;
    std::function<bool(const std::string& id)> run;
    bool copies = true;  // writes a copy when not overtaken
  };
  const LookUp look_ups[] = {
      {"a look-up by id", [&](const std::string& id) { return devices.FindByID(kCtx, id).ok(); }},
      {"one that feeds a write", [&](const std::string& id) { return devices.FindByID(dao::ForWrite(kCtx), id).ok(); },
       false},
      {"a list without projection", [&](const std::string&) { return devices.FindAllWhere(kCtx, {}, dao::NoProjection()).ok(); }},
      {"a look-up by agent", [&](const std::string& id) { return devices.FindByAgentID(kCtx, "agent-" + id).ok(); }},
      {"a look-up by agent that feeds a write",
       [&](const std::string& id) { return devices.FindByAgentID(dao::ForWrite(kCtx), "agent-" + id).ok(); }, false},
      {"an update",
       [&](const std::string& id) {
         model::Device u = db.records[id];
         u.Description = "first";
         return !devices.Update(kCtx, u);
       }},
  };
  struct Write {
    const char* name;
    std::function<void(model::Device&)> run;
    bool copy_after;  // the write may leave a copy
  };
  const Write writes[] = {
      {"an update through the wrapper",
       [&](model::Device& d) {
         d.Name = "updated";
         ASSERT_FALSE(devices.Update(kCtx, d));
       },
       true},
      {"a soft delete through the wrapper", [&](model::Device& d) { ASSERT_FALSE(devices.DeleteSoftlyByID(kCtx, d.ID, "u1")); },
       false},
      {"a write of another kind that changed it",
       [&](model::Device& d) {
         db.records[d.ID].Name = "changed through a relation";
         ASSERT_FALSE(evict(kCtx, {{"device", d.ID}}));
       },
       false},
  };
  for (const LookUp& look : look_ups) {
    for (const Write& write : writes) {
      SCOPED_TRACE(std::string(look.name) + " overtaken by " + write.name);
      db.records.clear();
      model::Device d;
      d.ID = NewID();
      d.Name = "before";
      d.AgentID = "agent-" + d.ID;
      db.records[d.ID] = d;
      const std::string key = KeyForModel("device", d.ID);
      ASSERT_TRUE(redis_->Do(kCtx, {"DEL", key}).ok());
      db.overtake = [&] { write.run(d); };
      ASSERT_TRUE(look.run(d.ID));
      ASSERT_FALSE(db.overtake) << "the write ran";
      if (!write.copy_after) {
        EXPECT_FALSE(Exists(key));
      }
      auto now = devices.FindByID(kCtx, d.ID);
      ASSERT_TRUE(now.ok());
      EXPECT_EQ(now->Name, db.records[d.ID].Name);
      EXPECT_EQ(now->DeletedAt.has_value(), db.records[d.ID].DeletedAt.has_value());
    }
  }
  // Not overtaken, each writes its copy, but for the look-ups that feed a
  // write.
  for (const LookUp& look : look_ups) {
    SCOPED_TRACE(look.name);
    model::Device d;
    d.ID = NewID();
    d.AgentID = "agent-" + d.ID;
    db.records = {{d.ID, d}};
    ASSERT_TRUE(look.run(d.ID));
    EXPECT_EQ(Exists(KeyForModel("device", d.ID)), look.copies);
  }
}

// A look-up that feeds a write sends nothing to Redis: it reads no copy, and
// the write that follows rewrites or evicts the copy it would have written.
TEST_F(CachingDAOs, ALookUpThatFeedsAWriteLeavesRedisAlone) {
  testing::RedisProcess own;
  ASSERT_TRUE(own.Start());
  auto redis = Connect(own.URL());
  ASSERT_TRUE(redis);
  auto commands = [&] { return InfoCount(*redis, "stats", "total_commands_processed:"); };
  auto devices_db = std::make_unique<MemoryDevices>();
  MemoryDevices& db = *devices_db;
  RedisDevicesDAO devices(redis.get(), std::move(devices_db));
  auto chasses_db = std::make_unique<MemoryChasses>();
  MemoryChasses& chassis_db = *chasses_db;
  RedisChassesDAO chasses(redis.get(), std::move(chasses_db));
  model::Device d;
  d.ID = NewID();
  d.AgentID = "agent-" + d.ID;
  db.records[d.ID] = d;
  chassis_db.records["C" + d.ID].ID = "C" + d.ID;

  const Context for_write = dao::ForWrite(kCtx);
  struct Case {
    const char* name;
    std::function<bool()> run;
    std::string key;
  };
  const Case cases[] = {
      {"a chassis by id", [&] { return chasses.FindByID(for_write, "C" + d.ID).ok(); },
       KeyForModel("chassis", "C" + d.ID)},
      {"a device by id", [&] { return devices.FindByID(for_write, d.ID).ok(); }, KeyForModel("device", d.ID)},
      {"a device by agent", [&] { return devices.FindByAgentID(for_write, d.AgentID).ok(); },
       KeyForModel("device", d.ID)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long long before = commands();
    ASSERT_TRUE(c.run());
    // The INFO that counts is the one command since.
    EXPECT_EQ(commands(), before + 1);
    EXPECT_EQ(redis->Do(kCtx, {"EXISTS", c.key})->integer, 0);
  }
  EXPECT_EQ(db.finds, 2);
}

TEST_F(CachingDAOs, CopyThatDoesNotDecodeIsAnErrorNotAFallBack) {
  auto memory = std::make_unique<MemoryDevices>();
  MemoryDevices& db = *memory;
  RedisDevicesDAO devices(redis_.get(), std::move(memory));
  const std::string id = NewID();
  db.records[id].ID = id;
  ASSERT_TRUE(redis_->Do(kCtx, {"HSET", KeyForModel("device", id), "tainted", "maybe"}).ok());
  ASSERT_TRUE(redis_->Do(kCtx, {"EXPIRE", KeyForModel("device", id), "60"}).ok());
  auto found = devices.FindByID(kCtx, id);
  EXPECT_FALSE(found.ok());
  EXPECT_EQ(db.finds, 0);
}

// A write evicts every referenced record's copy, the keys built from the
// relation's target exactly as it is named.
TEST_F(CachingDAOs, CreateEvictsTheReferencedRecords) {
  auto memory = std::make_unique<MemoryDevices>();
  RedisDevicesDAO devices(redis_.get(), std::move(memory));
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

// Beyond the records it refers to, a write through a wrapper evicts every
// cached record the database reports it changed (what the record referred to
// before an update, a previous holder of a target, its own record when a
// related write changed it), all in the wrapper's one round trip; the copies
// of kinds that are not cached are not touched.
TEST_F(CachingDAOs, AWriteEvictsWhatItChangedInItsOwnRoundTrip) {
  testing::RedisProcess own;
  ASSERT_TRUE(own.Start());
  auto redis = Connect(own.URL());
  ASSERT_TRUE(redis);
  // The steps that change copies: each is one script, in one round trip.
  auto execs = [&] { return InfoCount(*redis, "commandstats", "cmdstat_eval:calls="); };
  auto exists = [&](const std::string& key) { return redis->Do(kCtx, {"EXISTS", key})->integer == 1; };

  auto memory = std::make_unique<MemoryDevices>();
  MemoryDevices& db = *memory;
  db.listener = EvictChangedCopies(redis.get());
  RedisDevicesDAO devices(redis.get(), std::move(memory));
  const std::string s = NewID();
  model::Device d;
  d.ID = "d" + s;
  d.ChassisID = "A" + s;
  db.records[d.ID] = d;

  struct Case {
    const char* name;
    dao::ChangedRecords changed;
    std::function<Error()> write;
    std::vector<std::string> gone;  // besides the changed ones
    bool own_copy;                  // the written record's copy afterwards
  };
  std::string written = d.ID;
  const std::vector<Case> cases = {
      {"an update moving the device from A to B",
       {{"chassis", "A" + s}, {"hat", "h1" + s}, {"team", "T0" + s}, {"user", "u" + s}},
       [&] {
         d.ChassisID = "B" + s;
         return devices.Update(kCtx, d);
       },
       {"m:chassis:B" + s},
       true},
      {"a create that took a HAT from another device",
       {{"device", "D0" + s}, {"hat", "h2" + s}},
       [&] {
         model::Device n;
         n.HatID = "h2" + s;
         Error err = devices.Create(kCtx, n);
         written = n.ID;
         return err;
       },
       {},
       true},
      {"an update that changed its own record through a relation",
       {{"device", d.ID}},
       [&] {
         written = d.ID;
         return devices.Update(kCtx, d);
       },
       {},
       false},
      {"a soft delete",
       {{"chassis", "B" + s}, {"team", "T0" + s}},
       [&] { return devices.DeleteSoftlyByID(kCtx, d.ID, "u1"); },
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.changes = c.changed;
    std::vector<std::string> stale = c.gone, kept = {"m:user:u" + s};
    ASSERT_TRUE(redis->Do(kCtx, {"SET", KeyForModel("device", d.ID), "x", "EX", "60"}).ok());
    for (const dao::ChangedRecord& r : c.changed)
      if (r.model != "user") stale.push_back(KeyForModel(r.model, r.id));
    for (const std::string& k : stale) ASSERT_TRUE(redis->Do(kCtx, {"SET", k, "x", "EX", "60"}).ok());
    ASSERT_TRUE(redis->Do(kCtx, {"SET", kept[0], "x", "EX", "60"}).ok());
    const int before = execs();
    ASSERT_FALSE(c.write());
    EXPECT_EQ(execs(), before + 1) << "one round trip";
    for (const std::string& k : stale) EXPECT_FALSE(exists(k)) << k;
    EXPECT_TRUE(exists(kept[0]));
    EXPECT_EQ(exists(KeyForModel("device", written)), c.own_copy);
  }

  // A caller that leaves once the database has the write still has its
  // copies evicted.
  db.changes = {{"team", "T1" + s}};
  db.abandoned_after_commit = true;
  ASSERT_TRUE(redis->Do(kCtx, {"SET", "m:team:T1" + s, "x", "EX", "60"}).ok());
  const Context leaving = Context::Background().WithCancel();
  model::Device again;
  EXPECT_FALSE(devices.Create(leaving, again));
  EXPECT_FALSE(exists("m:team:T1" + s));
  EXPECT_TRUE(exists(KeyForModel("device", again.ID)));
  db.abandoned_after_commit = false;

  // A write whose commit failed with its outcome unknown may stand: the
  // record's own copy goes (none is written), so do those of what it refers
  // to and of what it changed, in one round trip, and the caller gets the
  // commit's error. Also when it changed nothing else.
  db.uncertain = Error::New("commit outcome unknown");
  struct Unsure {
    const char* name;
    dao::ChangedRecords changed;
    std::function<Error(model::Device&)> write;
    bool references;  // the copies of what the record refers to go too
  };
  const std::vector<Unsure> unsure = {
      {"a create", {{"team", "T2" + s}}, [&](model::Device& u) { return devices.Create(kCtx, u); }, true},
      {"an update", {{"hat", "h3" + s}}, [&](model::Device& u) { return devices.Update(kCtx, u); }, true},
      {"an update changing nothing else", {}, [&](model::Device& u) { return devices.Update(kCtx, u); }, true},
      {"a delete",
       {{"team", "T2" + s}},
       [&](model::Device& u) { return devices.DeleteSoftlyByID(kCtx, u.ID, "u1"); },
       false},
  };
  for (const Unsure& c : unsure) {
    SCOPED_TRACE(c.name);
    model::Device u;
    u.ID = "u" + NewID();
    u.ChassisID = "C" + s;
    db.records[u.ID] = u;
    db.changes = c.changed;
    std::vector<std::string> stale = {KeyForModel("device", u.ID)};
    if (c.references) stale.push_back("m:chassis:C" + s);
    for (const dao::ChangedRecord& r : c.changed) stale.push_back(KeyForModel(r.model, r.id));
    for (const std::string& k : stale) ASSERT_TRUE(redis->Do(kCtx, {"SET", k, "x", "EX", "60"}).ok());
    const int before = execs();
    EXPECT_EQ(c.write(u).Text(), "commit outcome unknown");
    EXPECT_EQ(execs(), before + 1) << "one round trip";
    for (const std::string& k : stale) EXPECT_FALSE(exists(k)) << k;
  }
  db.uncertain = {};

  // A failed write sends nothing, whatever the store would have changed.
  ASSERT_TRUE(redis->Do(kCtx, {"SET", "m:team:T0" + s, "x", "EX", "60"}).ok());
  const int failing = execs();
  EXPECT_TRUE(devices.DeleteSoftlyByID(kCtx, NewID(), "u1").Is(dao::ErrNotFound));
  EXPECT_EQ(execs(), failing);
  EXPECT_TRUE(exists("m:team:T0" + s));

  // A write of a kind without copies evicts by itself, in one round trip,
  // also for a caller that has left; with Redis gone it answers the error.
  const auto evict = EvictChangedCopies(redis.get());
  for (const char* k : {"m:team:T9", "m:hat:H9", "m:service:S9"})
    ASSERT_TRUE(redis->Do(kCtx, {"SET", k, "x", "EX", "60"}).ok());
  const int before = execs();
  const Context left = Context::Background().WithCancel();
  left.Cancel();
  ASSERT_FALSE(evict(left, {{"team", "T9"}, {"hat", "H9"}, {"team", "T9"}, {"service", "S9"}}));
  EXPECT_EQ(execs(), before + 1);
  EXPECT_FALSE(exists("m:team:T9"));
  EXPECT_FALSE(exists("m:hat:H9"));
  EXPECT_TRUE(exists("m:service:S9")) << "records of kinds without copies are left alone";
  EXPECT_FALSE(evict(kCtx, {{"service", "S9"}})) << "nothing cached changed: nothing is sent";
  own.Kill();
  EXPECT_TRUE(IsNetworkError(evict(kCtx, {{"device", "D9"}})));
}

TEST_F(CachingDAOs, OnlyListsWithoutProjectionAreCached) {
  auto memory = std::make_unique<MemoryChasses>();
  MemoryChasses& db = *memory;
  RedisChassesDAO chasses(redis_.get(), std::move(memory));
  const std::string a = NewID(), b = NewID();
  db.records[a].ID = a;
  db.records[b].ID = b;
  const dao::Projection empty;
  ASSERT_TRUE(chasses.FindAllWhere(kCtx, {}, empty).ok());
  EXPECT_FALSE(Exists(KeyForModel("chassis", a)));
  // "No projection" is a value: a copy of it is one too.
  const dao::Projection none = dao::NoProjection();
  auto all = chasses.FindAllWhere(kCtx, {}, none);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  EXPECT_TRUE(Exists(KeyForModel("chassis", a)));
  EXPECT_TRUE(Exists(KeyForModel("chassis", b)));
  EXPECT_EQ(*chasses.FindAncestry(kCtx, a), std::vector<std::string>{a});
}

// A connection cut in the middle of the step that writes the copy (after its
// HSET, before its EXPIRE) leaves no copy at all, rather than one that never
// expires.
TEST_F(CachingDAOs, LostConnectionLeavesNoCopyWithoutLifetime) {
  auto u = util::ParseURL(testing::Env("FENDAL_TEST_REDIS_URL"));
  testing::CuttingProxy proxy(std::stoi(u->Port()), "'EXPIRE'");
  auto options = OptionsFromURL(*util::ParseURL("redis://127.0.0.1:" + std::to_string(proxy.Port()) +
                                               "/0?max_retries=1&min_retry_backoff=1ms"));
  auto cut = RedisClient::New(*options);
  ASSERT_TRUE(cut.ok());
  auto memory = std::make_unique<MemoryTeams>();
  MemoryTeams& db = *memory;
  CachingDAO<dao::TeamsDAO> teams(cut->get(), std::move(memory));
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
  RedisChassesDAO chasses(down->get(), std::move(memory));
  model::Chassis c;
  EXPECT_TRUE(IsNetworkError(chasses.Create(kCtx, c)));
  EXPECT_EQ(db.records.size(), 1u);
  auto found = chasses.FindByID(kCtx, c.ID);
  EXPECT_FALSE(found.ok()) << "the copy could not be written";
  EXPECT_EQ(db.finds, 1) << "read from the database after the failed cache read";
}

TEST(CachingSwitch, WrapsTheCachedKindsOnlyWithRedisAndCachingOn) {
  testing::SilentServer silent;
  auto client = RedisClient::New(*OptionsFromURL(*util::ParseURL("redis://127.0.0.1:" + std::to_string(silent.Port()))));
  ASSERT_TRUE(client.ok());
  fendal::testing::LogCapture logs(log::Level::Debug);
  struct Case {
    RedisClient* redis;
    bool caching;
    bool wrapped;
  };
  for (const Case& c : {Case{nullptr, true, false}, Case{client->get(), false, false}, Case{client->get(), true, true}}) {
    logs.Clear();
    dao::OwnedStores stores;
    stores.devices_dao = std::make_unique<MemoryDevices>();
    stores.teams_dao = std::make_unique<MemoryTeams>();
    stores.hats_dao = std::make_unique<MemoryHats>();
    stores.chasses_dao = std::make_unique<MemoryChasses>();
    stores.tags_dao = std::make_unique<MemoryDAO<dao::TagsDAO>>();
    const dao::Stores plain = dao::Borrow(stores);
    CacheStores(stores, c.redis, c.caching);
    EXPECT_EQ(dynamic_cast<RedisDevicesDAO*>(stores.devices_dao.get()) != nullptr, c.wrapped);
    EXPECT_EQ(dynamic_cast<RedisChassesDAO*>(stores.chasses_dao.get()) != nullptr, c.wrapped);
    EXPECT_EQ(dynamic_cast<CachingDAO<dao::HatsDAO>*>(stores.hats_dao.get()) != nullptr, c.wrapped);
    EXPECT_EQ(dynamic_cast<CachingDAO<dao::TeamsDAO>*>(stores.teams_dao.get()) != nullptr, c.wrapped);
    EXPECT_EQ(stores.tags_dao.get(), plain.tags_dao) << "kinds without copies stay as they are";
    EXPECT_EQ(stores.users_dao, nullptr) << "an absent store stays absent";
    const std::string all = logs.All();
    for (const char* line : {"Chassis models will be cached in Redis", "Device models will be cached in Redis",
                             "HAT models will be cached in Redis", "Team models will be cached in Redis"})
      EXPECT_EQ(all.find(line) != std::string::npos, c.wrapped) << line;
  }
}

}  // namespace
}  // namespace fendal::redis
