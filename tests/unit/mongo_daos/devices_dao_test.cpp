// The devices object through its contract, against the test server: the
// owner copy, the HAT removal, the freed addresses, the look-ups, the
// reservation over tainted chassis trees and its undoing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "dao/errors.h"
#include "model/model.h"
#include "mongo_daos/constructors.h"
#include "mongo/errors.h"
#include "mongo/indexes.h"
#include "support/mongo_database.h"

namespace fendal::mongo {
namespace {


// Runs the devices store against a test database, where one write often touches other collections:
// chassis owners are copied in, replaced HATs are removed, and teams and chassis list their
// devices. Tests set up surrounding documents raw, act through the store and then mostly inspect
// raw documents, because only these tell an absent key from an empty one. Injected server failures
// show what is rolled back or retried, and threads show that reservations, creates and partial
// updates do not disturb one another. ReservationTest adds chassis trees, one of them cyclic, to
// the common fixture.
std::vector<std::string> IDs(const std::vector<model::Device>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.ID);
  std::sort(out.begin(), out.end());
  return out;
}

class DevicesDAOTest : public odm::testing::MongoDatabaseTest {
 protected:
  // The base set-up provides pool_; without it dao_ stays null.
  void SetUp() override {
    MongoDatabaseTest::SetUp();
    if (!pool_) return;
    dao_ = NewDevicesDAO(ctx_, *pool_).value();
  }

  // Returns the record as Create left it, not as it was passed in: Create may write into it, for
  // example the owners of the chassis. Callers that go on to update the device should use the
  // returned copy.
  model::Device Stored(model::Device d) {
    Error err = dao_->Create(ctx_, d);
    EXPECT_FALSE(err) << err.Text();
    return d;
  }
  // An empty address list leaves MacAddrs unset instead of setting it to an empty list.
  static model::Device Device(std::string id, std::vector<std::string> macs = {}, std::string serial = "") {
    model::Device d;
    d.ID = std::move(id);
    if (!macs.empty()) d.MacAddrs = std::move(macs);
    d.SerialNumber = std::move(serial);
    return d;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<dao::DevicesDAO> dao_;
};

TEST_F(DevicesDAOTest, ADevicePlacedInAChassisTakesTheChassisOwners) {
  InsertRaw("teams", R"({"_id": "team1"})");
  InsertRaw("users", R"({"_id": "u1"})");
  InsertRaw("chasses", R"({"_id": "owned", "ownerTeam": "team1", "ownerUser": "u1"})");
  InsertRaw("chasses", R"({"_id": "ownerless"})");
  struct Case {
    std::string chassis;
    // Compared directly with what Text returns, so a key that is absent and a key holding an empty
    // text count as different results.
    std::optional<std::string> team, user;  // stored owners, nullopt: key absent
  } cases[] = {
      {"owned", "team1", "u1"},
      {"ownerless", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    model::Device d = Device("in-" + c.chassis);
    d.ChassisID = c.chassis;
    // The caller names owners in both cases and they are dropped in both: "owned" replaces them
    // with team1 and u1, and "ownerless" removes them, so the stored device has neither key.
    d.OwnerTeamID = "caller-team";
    d.OwnerUserID = "caller-user";
    Stored(d);
    auto doc = Doc("devices", d.ID);
    ASSERT_TRUE(doc) << c.chassis;
    EXPECT_EQ(Text(doc->get(), "ownerTeam"), c.team) << c.chassis;
    EXPECT_EQ(Text(doc->get(), "ownerUser"), c.user) << c.chassis;
  }
  // The team's own list is kept from the copied owner, not from the caller's: only in-owned ended
  // up with team1.
  EXPECT_EQ(List(Doc("teams", "team1")->get(), "devices"), std::vector<std::string>{"in-owned"});

  // A chassis that is not there: the database's no-document answer, nothing stored.
  model::Device lost = Device("lost");
  // The chassis is read while the device is being created, so its absence ends the create. The
  // error is ErrNoDocuments here, not one of the dao errors.
  lost.ChassisID = "no-such-chassis";
  EXPECT_TRUE(dao_->Create(ctx_, lost).Is(ErrNoDocuments));
  EXPECT_FALSE(Doc("devices", "lost").has_value());
}

TEST_F(DevicesDAOTest, OnlyAMoveToAnotherChassisCopiesItsOwners) {
  for (const char* user : {"owner1", "owner2", "caller"})
    InsertRaw("users", std::string(R"({"_id": ")") + user + R"("})");
  InsertRaw("chasses", R"({"_id": "c1", "ownerUser": "owner1"})");
  InsertRaw("chasses", R"({"_id": "c2", "ownerUser": "owner2"})");
  model::Device d = Device("d1");
  d.ChassisID = "c1";
  d = Stored(d);
  // Shows that the copied owner is written back into the record, so the update below starts from
  // owner1.
  ASSERT_EQ(d.OwnerUserID, "owner1");

  d.OwnerUserID = "caller";  // same chassis: the caller's owner stands
  ASSERT_FALSE(dao_->Update(ctx_, d));
  EXPECT_EQ(Text(Doc("devices", "d1")->get(), "ownerUser"), "caller");

  d.ChassisID = "c2";  // another chassis: its owner
  ASSERT_FALSE(dao_->Update(ctx_, d));
  EXPECT_EQ(Text(Doc("devices", "d1")->get(), "ownerUser"), "owner2");
  // Update also corrects the caller's record, which still said "caller" when the call was made.
  EXPECT_EQ(d.OwnerUserID, "owner2");

  d.ChassisID.clear();  // out of every chassis: the caller's owner stands
  d.OwnerUserID = "caller";
  ASSERT_FALSE(dao_->Update(ctx_, d));
  EXPECT_EQ(Text(Doc("devices", "d1")->get(), "ownerUser"), "caller");
}

TEST_F(DevicesDAOTest, ChangingOrClearingTheHatRemovesTheReplacedOne) {
  InsertRaw("hats", R"({"_id": "hatA"})");
  InsertRaw("hats", R"({"_id": "hatB"})");
  model::Device d = Device("d1");
  d.HatID = "hatA";
  d = Stored(d);

  // The update works on three documents: the device now points at hatB, hatB gets the device's id,
  // and hatA is deleted, not merely detached.
  d.HatID = "hatB";
  ASSERT_FALSE(dao_->Update(ctx_, d));
  EXPECT_FALSE(Doc("hats", "hatA").has_value());
  EXPECT_EQ(Text(Doc("hats", "hatB")->get(), "device"), "d1");

  d.HatID.clear();
  ASSERT_FALSE(dao_->Update(ctx_, d));
  EXPECT_FALSE(Doc("hats", "hatB").has_value());
  // Checked before the next step provokes this very message, so that a later match cannot stem
  // from the two ordinary removals.
  EXPECT_FALSE(Logged("no rows deleted"));

  // The replaced HAT is already gone: said, and the update stands.
  InsertRaw("hats", R"({"_id": "hatC"})");
  d.HatID = "hatC";
  ASSERT_FALSE(dao_->Update(ctx_, d));
  // Removes the HAT behind the store's back, leaving the device with a reference to a document
  // that no longer exists.
  DeleteRaw("hats", "hatC");
  d.HatID.clear();
  // The changed name shows that the rest of the update is committed although there was no HAT to
  // delete.
  d.Name = "renamed";
  ASSERT_FALSE(dao_->Update(ctx_, d));
  EXPECT_TRUE(Logged("Failed cascade deleting hat: (no rows deleted)"));
  EXPECT_TRUE(Logged("hat=hatC"));
  EXPECT_EQ(Text(Doc("devices", "d1")->get(), "name"), "renamed");
}

TEST_F(DevicesDAOTest, AFailedHatRemovalRollsTheUpdateBack) {
  InsertRaw("hats", R"({"_id": "hatA"})");
  model::Device d = Device("d1");
  d.HatID = "hatA";
  d = Stored(d);
  // Makes one delete command fail on the server. Unlike a HAT that is merely missing, which is
  // logged and passed over, this is a real failure and must undo the whole update.
  FailCommand("delete", 8, R"({"times": 1})");
  d.HatID.clear();
  d.Name = "renamed";
  EXPECT_TRUE(dao_->Update(ctx_, d));
  EXPECT_TRUE(Logged("Failed cascade deleting hat"));
  // The device must look as before: it still refers to hatA and has no name key, so neither change
  // of the failed update was kept.
  auto stored = Doc("devices", "d1");
  EXPECT_EQ(Text(stored->get(), "hat"), "hatA");
  EXPECT_FALSE(Has(stored->get(), "name"));
  EXPECT_TRUE(Doc("hats", "hatA").has_value());
}

TEST_F(DevicesDAOTest, DeletingFreesTheAddressesAndARepeatKeepsThem) {
  Stored(Device("d1", {"aa:01", "aa:02"}, "SN1"));
  // The addresses are unique among the devices that hold them.
  model::Device twin = Device("twin", {"aa:02"});
  // The lists differ, but the index is unique for each single address: aa:02 is held by d1, so the
  // second device is refused. E11000 is the server's code for a duplicate key.
  Error dup = dao_->Create(ctx_, twin);
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.Text().find("E11000"), std::string::npos) << dup.Text();

  ASSERT_FALSE(dao_->DeleteSoftlyByID(ctx_, "d1", "u-del"));
  // A client's retry must not write blanks over what the first delete kept.
  ASSERT_FALSE(dao_->DeleteSoftlyByID(ctx_, "d1", "u-retry"));
  // The delete moves the addresses and the serial number to the _original keys. On the repeat
  // there is nothing left to move, and copying again would replace aa:01, aa:02 and SN1 with
  // blanks. Only the delete mark is renewed, so deletedBy names the second caller.
  auto doc = Doc("devices", "d1");
  EXPECT_FALSE(Has(doc->get(), "macAddrs"));
  EXPECT_FALSE(Has(doc->get(), "serialNumber"));
  EXPECT_EQ(List(doc->get(), "_originalMacAddrs"), (std::vector<std::string>{"aa:01", "aa:02"}));
  EXPECT_EQ(Text(doc->get(), "_originalSerialNumber"), "SN1");
  EXPECT_EQ(Text(doc->get(), "deletedBy"), "u-retry");

  // The freed address goes to a new device.
  Stored(Device("d2", {"aa:02"}));
  // The serial number survives only under its _original key, which this look-up does not search.
  EXPECT_TRUE(dao_->FindBySerialNumber(ctx_, "SN1").error().Is(dao::ErrNotFound));

  // A device without addresses keeps null and the empty serial number.
  Stored(Device("bare"));
  ASSERT_FALSE(dao_->DeleteSoftlyByID(ctx_, "bare", "u-del"));
  // The repeat must hold here too: the kept null and empty text must not be taken for "nothing
  // kept yet" with a different result.
  ASSERT_FALSE(dao_->DeleteSoftlyByID(ctx_, "bare", "u-del"));
  bson_iter_t it;
  auto bare = Doc("devices", "bare");
  // Looks the key up directly because it must be present and hold null, which is different from
  // being absent.
  ASSERT_TRUE(bson_iter_init_find(&it, bare->get(), "_originalMacAddrs"));
  EXPECT_TRUE(BSON_ITER_HOLDS_NULL(&it));
  EXPECT_EQ(Text(bare->get(), "_originalSerialNumber"), "");

  EXPECT_TRUE(dao_->DeleteSoftlyByID(ctx_, "absent", "u").Is(dao::ErrNotFound));
}

TEST_F(DevicesDAOTest, ListConditions) {
  // Raw documents give control over which keys exist at all: b has no name key, and a has no
  // ownerTeam. The device "gone" would fit several of the conditions but is deleted, so it must
  // not appear in any result.
  InsertRaw("devices", R"({"_id": "a", "name": "n", "createdBy": "u1", "ownerUser": "u1", "agent": "ag"})");
  InsertRaw("devices", R"({"_id": "b", "createdBy": "u2", "ownerUser": "u1", "ownerTeam": "t1"})");
  InsertRaw("devices", R"({"_id": "c", "name": "n", "createdBy": "u1", "ownerTeam": "t2", "macAddrs": ["m1"]})");
  InsertRaw("devices", R"({"_id": "gone", "name": "n", "createdBy": "u1", "deletedAt": {"$date": 1}})");
  using F = dao::DeviceFilter;
  struct Case {
    std::string what;
    F filter;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing set: the live devices", {}, {"a", "b", "c"}},
      {"IDs wins over ID", [] { F f; f.ID = "a"; f.IDs = {"b"}; return f; }(), {"b"}},
      {"a name of {{nil}}: no name key", [] { F f; f.Name = "{{nil}}"; return f; }(), {"b"}},
      {"created-by is plain text", [] { F f; f.CreatedByUserID = "{{nil}}"; return f; }(), {}},
      {"one of the addresses", [] { F f; f.MacAddr = "m1"; return f; }(), {"c"}},
      {"owner pair without teams",
       [] { F f; f.OwnerUserIDOrOneOfOwnerTeamIDs = {{"u1", {}}}; return f; }(), {"a", "b"}},
      // Both owner clauses hold together; neither replaces the other.
      {"both owner clauses",
       [] {
         // The first clause fits a, b and c, as u1 created or owns each of them. The second fits b
         // through t1 and c through t2, since "nobody" owns nothing. Together they leave b and c;
         // with the second clause lost, a would be listed too.
         F f;
         f.CreatedByOrOwnerUserID = "u1";
         f.OwnerUserIDOrOneOfOwnerTeamIDs = {{"nobody", {"t1", "t2"}}};
         return f;
       }(),
       {"b", "c"}},
      {"tags set no condition", [] { F f; f.TagIDs = {"tag"}; return f; }(), {"a", "b", "c"}},
      // A value is only ever a value, however it starts.
      {"an operator-like text", [] { F f; f.AgentID = "$ne"; return f; }(), {}},
      {"free fields", [] { F f; f.Fields = dao::FieldConditions{{"agent", "ag"}}; return f; }(), {"a"}},
  };
  for (const auto& c : cases) {
    auto listed = dao_->FindAllWhere(ctx_, c.filter, {});
    ASSERT_TRUE(listed.ok()) << c.what << ": " << listed.error().Text();
    EXPECT_EQ(IDs(*listed), c.want) << c.what;
  }
}

TEST_F(DevicesDAOTest, AddressesDecideTheListAlone) {
  Stored(Device("d1", {"m1", "m2"}));
  Stored(Device("d2", {"m3"}));
  dao::DeviceFilter f;
  // One matching address is enough: "zz" belongs to no device, and m2 finds d1. The name fits no
  // device and is ignored, because the address look-up takes the place of the other conditions.
  f.MacAddrs = {"zz", "m2"};
  f.Name = "not-its-name";
  auto listed = dao_->FindAllWhere(ctx_, f, {});
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ(IDs(*listed), std::vector<std::string>{"d1"});

  // Deleting d2 takes m3 out of its macAddrs, so no device holds the address. A list by addresses
  // then answers ErrNotFound, where the other conditions give an empty list.
  ASSERT_FALSE(dao_->DeleteSoftlyByID(ctx_, "d2", "u"));
  f.MacAddrs = {"m3"};
  EXPECT_TRUE(dao_->FindAllWhere(ctx_, f, {}).error().Is(dao::ErrNotFound));
}

TEST_F(DevicesDAOTest, AFailedAddressLookUpIsAnErrorNotAMissingDevice) {
  Stored(Device("d1", {"m1"}));
  // Makes one aggregate command fail. A caller that treats "not found" as "new device" must be
  // able to tell this case apart, so the error may not be ErrNotFound.
  FailCommand("aggregate", 8, R"({"times": 1})");
  auto found = dao_->FindByMacAddr(ctx_, {"m1"});
  ASSERT_FALSE(found.ok());
  EXPECT_FALSE(found.error().Is(dao::ErrNotFound));
  EXPECT_TRUE(Logged("Failed running aggregation pipeline to find a device by one of mac addrs"));
  // The failure was set for one command only, so the same look-up now succeeds, which shows that
  // the device was there all along.
  EXPECT_EQ(dao_->FindByMacAddr(ctx_, {"m1"})->ID, "d1");
}

TEST_F(DevicesDAOTest, TheAgentLookUpPrefersALiveDevice) {
  // Deleted first, so that natural order would answer with it.
  InsertRaw("devices", R"({"_id": "old", "agent": "ag", "deletedAt": {"$date": 1}})");
  InsertRaw("devices", R"({"_id": "live", "agent": "ag"})");
  InsertRaw("devices", R"({"_id": "older", "agent": "ag", "deletedAt": {"$date": 0}})");
  EXPECT_EQ(dao_->FindByAgentID(ctx_, "ag")->ID, "live");
  DeleteRaw("devices", "live");
  // With the live device gone, a deleted one is still a valid answer. Which of the two comes back
  // is left open; the test asks only that it carries a deletion time.
  auto deleted = dao_->FindByAgentID(ctx_, "ag");
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_TRUE(deleted->DeletedAt.has_value());
  EXPECT_TRUE(dao_->FindByAgentID(ctx_, "other").error().Is(dao::ErrNotFound));
}

// Chassis trees: T is tainted; below it, D (soft-deleted) and below D, G.
// X is soft-deleted but under no tainted chassis. Y and Z name each other as
// children below the tainted W.
class ReservationTest : public DevicesDAOTest {
 protected:
  void SetUp() override {
    DevicesDAOTest::SetUp();
    if (!pool_) return;
    log::SetLevel(log::Level::Info);
    InsertRaw("chasses", R"({"_id": "T", "tainted": true, "children": ["D"]})");
    InsertRaw("chasses", R"({"_id": "D", "deletedAt": {"$date": 1}, "children": ["G"]})");
    InsertRaw("chasses", R"({"_id": "G"})");
    InsertRaw("chasses", R"({"_id": "X", "deletedAt": {"$date": 1}})");
    InsertRaw("chasses", R"({"_id": "W", "tainted": true, "children": ["Y"]})");
    InsertRaw("chasses", R"({"_id": "Y", "children": ["Z"]})");
    // Closes the loop: a walk down from W goes to Y, then Z, then back to Y and W. The search for
    // tainted trees must come to an end here and still count all three as tainted.
    InsertRaw("chasses", R"({"_id": "Z", "children": ["Y", "W"]})");
    // A tainted chassis that is itself deleted counts for nothing.
    InsertRaw("chasses", R"({"_id": "DT", "tainted": true, "deletedAt": {"$date": 1}})");
  }
  // The extra text is pasted in before the closing brace, so it must be empty or start with a
  // comma. Every device made here fits plan p1.
  void Raw(const std::string& id, const std::string& extra) {
    InsertRaw("devices", R"({"_id": ")" + id + R"(", "compatiblePlans": ["p1"])" + extra + "}");
  }
};

TEST_F(ReservationTest, OnlyFreeLiveUntaintedDevicesOutsideTaintedTreesAreReserved) {
  // One device for each chassis in the two tainted trees, roots included. G matters most: it is
  // reached only through the deleted D, so a walk that stopped at deleted chassis would let in-G
  // be reserved.
  for (const char* chassis : {"T", "D", "G", "W", "Y", "Z"})
    Raw(std::string("in-") + chassis, std::string(R"(, "chassis": ")") + chassis + R"(")");
  Raw("deleted", R"(, "deletedAt": {"$date": 1})");
  Raw("tainted", R"(, "tainted": true)");
  Raw("reserved", R"(, "reservedBy": "someone")");
  InsertRaw("devices", R"({"_id": "other-plan", "compatiblePlans": ["p2"]})");
  Raw("in-X", R"(, "chassis": "X")");
  Raw("in-DT", R"(, "chassis": "DT")");
  Raw("free", R"(, "tainted": false)");
  Raw("loose", "");

  std::set<std::string> reserved;
  // Exactly four devices qualify: in-X, in-DT, free and loose. They are collected in a set because
  // the order of reservation is not fixed, and a device handed out twice would leave the set too
  // small. The fifth call must find nothing.
  for (int i = 0; i < 4; ++i) {
    auto d = dao_->FindByPlanIDAndReserve(ctx_, "p1", "u-res");
    ASSERT_TRUE(d.ok()) << i << ": " << d.error().Text();
    EXPECT_EQ(d->ReservedByUserID, "u-res");
    EXPECT_TRUE(d->ReservedAt.has_value());
    reserved.insert(d->ID);
  }
  EXPECT_EQ(reserved, (std::set<std::string>{"in-X", "in-DT", "free", "loose"}));
  EXPECT_TRUE(dao_->FindByPlanIDAndReserve(ctx_, "p1", "u-res").error().Is(dao::ErrNotFound));
  EXPECT_EQ(Text(Doc("devices", "reserved")->get(), "reservedBy"), "someone");
}

TEST_F(ReservationTest, ConcurrentReservationsNeverShareADevice) {
  // Twenty devices qualify, the ten odd ones through chassis X, which is deleted but not below a
  // tainted one. The five devices that follow must each be passed over for a different reason.
  for (int i = 0; i < 20; ++i) Raw("ok" + std::to_string(i), i % 2 ? R"(, "chassis": "X")" : "");
  Raw("deleted", R"(, "deletedAt": {"$date": 1})");
  Raw("tainted", R"(, "tainted": true)");
  Raw("reserved", R"(, "reservedBy": "someone")");
  Raw("subtree", R"(, "chassis": "G")");
  Raw("cycle", R"(, "chassis": "Z")");

  // More callers than devices, so that 20 of them succeed and the other 12 have to be told that
  // nothing is left.
  constexpr int kCallers = 32;
  // Each thread writes only to its own element and the vectors are not resized, so no lock is
  // needed; the join comes before any reading.
  std::vector<std::string> got(kCallers);
  std::vector<Error> errors(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      auto d = dao_->FindByPlanIDAndReserve(ctx_, "p1", "u" + std::to_string(i));
      if (d.ok()) got[i] = d->ID;
      else errors[i] = d.error();
    });
  for (auto& t : threads) t.join();

  std::set<std::string> distinct;
  int not_found = 0;
  for (int i = 0; i < kCallers; ++i) {
    if (!got[i].empty()) {
      distinct.insert(got[i]);
      // A result of 0 from rfind with position 0 means that the id starts with "ok", so none of
      // the unsuitable devices was handed out.
      EXPECT_EQ(got[i].rfind("ok", 0), 0u) << got[i];
      // The stored reservation must name the very caller that was given the device. If a second
      // caller had overwritten it, the first one's check would fail.
      EXPECT_EQ(Text(Doc("devices", got[i])->get(), "reservedBy"), "u" + std::to_string(i));
    } else {
      EXPECT_TRUE(errors[i].Is(dao::ErrNotFound)) << errors[i].Text();
      not_found++;
    }
  }
  EXPECT_EQ(distinct.size(), 20u);
  EXPECT_EQ(not_found, kCallers - 20);
}

TEST_F(DevicesDAOTest, UnreserveClearsOnlyTheReservation) {
  InsertRaw("devices", R"({"_id": "d1", "name": "n", "reservedBy": "u1", "reservedAt": {"$date": 5},
      "reservedByServiceInstance": "si1", "updatedBy": "editor", "updatedAt": {"$date": 5},
      "deletedAt": {"$date": 5}, "deletedBy": "u-del", "_originalMacAddrs": ["m1"], "_originalSerialNumber": "SN"})");
  // Returns the device as it is after the change, so the cleared fields can be checked on the
  // result as well as in the raw document below.
  auto d = dao_->Unreserve(ctx_, "d1");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_TRUE(d->ReservedByUserID.empty());
  EXPECT_FALSE(d->ReservedAt.has_value());
  EXPECT_TRUE(d->ReservedByServiceInstanceID.empty());
  EXPECT_EQ(d->Name, "n");
  // Undoing a reservation is not counted as an edit by a user: updatedBy stays "editor" while the
  // time moves on from the 5 milliseconds after the epoch that was stored.
  EXPECT_EQ(d->UpdatedByUserID, "editor");
  EXPECT_GT(d->UpdatedAt.UnixMillis(), 5);
  EXPECT_TRUE(Logged("Updated device to unreserve it"));
  EXPECT_TRUE(Logged("device=d1"));

  auto doc = Doc("devices", "d1");
  for (const char* gone : {"reservedBy", "reservedAt", "reservedByServiceInstance"})
    EXPECT_FALSE(Has(doc->get(), gone)) << gone;
  // Keys the record type does not carry stay as they were.
  for (const char* kept : {"_originalMacAddrs", "_originalSerialNumber", "deletedBy", "deletedAt"})
    EXPECT_TRUE(Has(doc->get(), kept)) << kept;

  // Never reserved: only the update time changes. Not there: no document.
  InsertRaw("devices", R"({"_id": "free", "name": "f"})");
  ASSERT_TRUE(dao_->Unreserve(ctx_, "free").ok());
  EXPECT_TRUE(Has(Doc("devices", "free")->get(), "updatedAt"));
  EXPECT_TRUE(dao_->Unreserve(ctx_, "absent").error().Is(ErrNoDocuments));
}

TEST_F(DevicesDAOTest, PointingAtAConfigurationWritesOnlyTheReferenceAndTheTime) {
  InsertRaw("devices", R"({"_id": "d1", "name": "n", "config": "old", "reservedBy": "u1",
      "reservedByServiceInstance": "si1", "updatedBy": "editor", "updatedAt": {"$date": 5},
      "_originalSerialNumber": "SN"})");
  // Takes an id and a reference instead of a whole record, so it cannot carry stale values of
  // other fields back into the document.
  ASSERT_FALSE(dao_->UpdateConfigID(ctx_, "d1", "new"));
  auto d = dao_->FindByID(ctx_, "d1");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->ConfigID, "new");
  EXPECT_EQ(d->Name, "n");
  EXPECT_EQ(d->ReservedByUserID, "u1");
  EXPECT_EQ(d->ReservedByServiceInstanceID, "si1");
  EXPECT_EQ(d->UpdatedByUserID, "editor");
  EXPECT_GT(d->UpdatedAt.UnixMillis(), 5);
  // The record type has no field for this key, so writing the whole record back would lose it.
  EXPECT_TRUE(Has(Doc("devices", "d1")->get(), "_originalSerialNumber"));
  // An unknown device gives ErrNotFound here, whereas Unreserve answers ErrNoDocuments.
  EXPECT_TRUE(dao_->UpdateConfigID(ctx_, "absent", "new").Is(dao::ErrNotFound));
}

TEST_F(DevicesDAOTest, UnreserveKeepsAConcurrentUpdate) {
  log::SetLevel(log::Level::Info);
  InsertRaw("devices", R"({"_id": "d1", "reservedBy": "u1"})");
  constexpr int kRounds = 60;
  std::atomic<bool> failed{false};
  // Both threads write the same document but different fields. If Unreserve read the device and
  // stored it back whole, it could put an older host name over a newer one.
  std::thread unreserving([&] {
    for (int i = 0; i < kRounds; ++i)
      if (!dao_->Unreserve(ctx_, "d1").ok()) failed = true;
  });
  std::thread updating([&] {
    // Uses its own connection and writes past the store, setting a single field each time, so this
    // side cannot overwrite anything that Unreserve changes.
    auto conn = pool_->Acquire(ctx_);
    for (int i = 0; i < kRounds; ++i) {
      Bson filter, update;
      filter.Text("_id", "d1");
      update.Document("$set", [&](BsonWriter& s) { s.Text("lastHostname", "h" + std::to_string(i)); });
      if (!conn->UpdateOne("devices", filter, update).ok()) failed = true;
    }
  });
  unreserving.join();
  updating.join();
  EXPECT_FALSE(failed);
  auto doc = Doc("devices", "d1");
  // The last of the 60 updates writes h59, and this must be the final value however the two
  // threads interleave.
  EXPECT_EQ(Text(doc->get(), "lastHostname"), "h" + std::to_string(kRounds - 1));
  EXPECT_FALSE(Has(doc->get(), "reservedBy"));
}

TEST_F(DevicesDAOTest, ConcurrentCreatesSharingAnAddressGiveOneSuccess) {
  log::SetLevel(log::Level::Info);
  constexpr int kCallers = 16;
  std::atomic<int> created{0}, duplicates{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      // The ids and the second addresses differ between callers, so "shared" is the only value on
      // which two creates can collide.
      model::Device d = Device("d" + std::to_string(i), {"shared", "own" + std::to_string(i)});
      Error err = dao_->Create(ctx_, d);
      if (!err) created++;
      else if (err.Text().find("E11000") != std::string::npos) duplicates++;
    });
  for (auto& t : threads) t.join();
  // One success and 15 duplicates add up to all 16 callers, so no create failed in any other way.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(duplicates, kCallers - 1);
  EXPECT_EQ(All("devices").size(), 1u);
}

TEST_F(DevicesDAOTest, ARetriedTransactionLeavesTheStateOfOneRun) {
  InsertRaw("teams", R"({"_id": "team1"})");
  InsertRaw("chasses", R"({"_id": "c1", "ownerTeam": "team1"})");
  // The first commit fails as a conflict would; the driver runs the whole
  // transaction again.
  FailPoint(R"({"times": 1})",
            R"("failCommands": ["commitTransaction"], "errorCode": 112,)"
            R"( "errorLabels": ["TransientTransactionError"])");
  model::Device d = Device("d1", {"m1"});
  d.ChassisID = "c1";
  ASSERT_FALSE(dao_->Create(ctx_, d));
  // The fail point reports one hit, which proves that a commit did fail and that the success above
  // came from a second run.
  EXPECT_EQ(FailPointOff(), 1);
  EXPECT_EQ(d.OwnerTeamID, "team1");
  EXPECT_EQ(All("devices").size(), 1u);
  // Each list holds d1 once. If the first run had left its changes behind, the second would have
  // met the stored device or added the id again.
  EXPECT_EQ(List(Doc("teams", "team1")->get(), "devices"), std::vector<std::string>{"d1"});
  EXPECT_EQ(List(Doc("chasses", "c1")->get(), "devices"), std::vector<std::string>{"d1"});
}

TEST_F(DevicesDAOTest, TheIndexesAreDeclared) {
  auto conn = pool_->Acquire(ctx_);
  for (const char* name : {"agent_1", "compatiblePlans_1", "createdBy_1", "deletedAt_1", "deviceType_1", "macAddrs_1",
                           "netbootProfile_1", "serialNumber_1"}) {
    auto index = FindIndexModel(ctx_, *pool_, "devices", name);
    ASSERT_TRUE(index.ok()) << index.error().Text();
    ASSERT_TRUE(index->has_value()) << name;
    // Of these indexes only macAddrs_1 is unique; serialNumber_1 must not be. An index without a
    // stated uniqueness counts as not unique.
    EXPECT_EQ((*index)->unique.value_or(false), std::string(name) == "macAddrs_1") << name;
  }
}

}  // namespace
}  // namespace fendal::mongo
