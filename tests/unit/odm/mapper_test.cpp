/*
 * Runs the mapper's create, update, soft delete and lookup against a database and reads the stored
 * documents back as raw BSON, so both sides of a relation are checked without trusting the
 * mapper's own reads. The fixture's helpers address records by kind name and stored key, which
 * lets one test walk the whole relation table. They run each operation in its own transaction,
 * whose callback the driver may run again, so the helpers copy their input inside the callback and
 * set results only on success. Many tests also match log text, which makes message wording and log
 * level part of what is fixed here.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "dao/errors.h"
#include "log/logger.h"
#include "model/model.h"
#include "model/registry.h"
#include "odm/metadata.h"
#include "odm/mongo.h"
#include "relation_rows.h"
#include "support/mongo_database.h"

namespace fendal::odm::testing {
namespace {

using metadata::Of;
using model::RecordPtr;

// An absent list and a list without the id both give false.
bool HasID(const std::optional<std::vector<std::string>>& l, const std::string& id) {
  return l && std::find(l->begin(), l->end(), id) != l->end();
}

// Helpers that take a kind such as "chassis" and a stored key such as "facility", and translate
// them through the model's field information. They work on any kind, so tests that need no
// particular C++ type share them.
class MapperTest : public MongoDatabaseTest {
 protected:
  std::string Coll(const std::string& kind) { return std::string(mongo::CollectionForModel(kind)); }

  // Points the relation stored under `key` of `rec` at `ids` (a single id
  // field takes the first or nothing).
  static void SetRelation(RecordPtr& rec, const std::string& key, const std::vector<std::string>& ids) {
    // The lookup is by BSON key, the name in the stored document, not by the C++ member's name.
    const model::FieldInfo* f = rec.info().FieldByBsonKey(key);
    // A failed ASSERT returns from this helper only; the caller carries on with the record
    // unchanged.
    ASSERT_NE(f, nullptr) << key;
    // StringField gives null for a field that is not a single string, which is how the two forms
    // of relation are told apart.
    if (std::string* s = model::StringField(*f, rec.get())) {
      *s = ids.empty() ? "" : ids[0];
    } else {
      // With empty ids the list ends up present but empty, not absent.
      model::OptStrings* l = model::StringListField(*f, rec.get());
      ASSERT_NE(l, nullptr) << key;
      *l = ids;
    }
  }

  // Returns the new record's id, or an empty string after reporting a failure. Tests whose later
  // steps make no sense without the record check for that themselves.
  std::string CreateWith(const std::string& kind, const std::string& key = "",
                         const std::vector<std::string>& ids = {}) {
    RecordPtr input = model::NewModel(kind);
    if (!key.empty()) SetRelation(input, key, ids);
    std::string id;
    Error err = InTransaction([&](const Conn& conn) {
      // Create fills in the id and creation time of the record it is given, so each run of the
      // callback works on a fresh clone and starts from the same input.
      RecordPtr rec = input.Clone();
      Error e = mongo::Create(conn, Of(rec));
      if (!e) id = rec.ID();
      return e;
    });
    EXPECT_FALSE(err) << kind << ": " << err.Text();
    return id;
  }

  // Changes one relation of a stored record. The record is read in the transaction that updates
  // it, so the old state handed to Update is the one the database holds at that moment.
  Error Repoint(const std::string& kind, const std::string& id, const std::string& key,
                const std::vector<std::string>& ids, const std::string& by = "u-editor") {
    return InTransaction([&](const Conn& conn) {
      RecordPtr old = model::NewModel(kind);
      if (Error e = mongo::FindByID(conn, Of(old), id)) return e;
      // Update takes the record before and after the change, so the change is made on a clone and
      // old stays as it was read.
      RecordPtr rec = old.Clone();
      SetRelation(rec, key, ids);
      return mongo::Update(conn, Of(old), Of(rec), by);
    });
  }

  Error SoftDelete(const std::string& kind, const std::string& id, const std::string& by = "u-deleter") {
    return InTransaction([&](const Conn& conn) {
      RecordPtr old = model::NewModel(kind);
      // A missing record ends here with the lookup's error, before the delete is tried. The test
      // that wants the delete's own error calls DeleteSoftlyByID directly.
      if (Error e = mongo::FindByID(conn, Of(old), id)) return e;
      return mongo::DeleteSoftlyByID(conn, Of(old), id, by);
    });
  }

  // Whether the stored record's field `key` names `target`.
  bool Points(const std::string& kind, const std::string& id, const std::string& key, const std::string& target) {
    // Also false when the document or the field is missing, so an EXPECT_FALSE on it does not
    // prove that the record still exists.
    auto doc = Doc(Coll(kind), id);
    if (!doc) return false;
    auto text = Text(doc->get(), key.c_str());
    // Text has a value for a single-id relation; otherwise the field is read as a list. Callers
    // need not know which form the relation has.
    if (text) return *text == target;
    return HasID(List(doc->get(), key.c_str()), target);
  }
};

// Create, re-point, clear and soft delete through every relation with an
// inverse; both sides are checked after each step. For a single-id inverse a
// second holder taking the target (by create and by update) leaves the first
// holder without it.
TEST_F(MapperTest, EveryMirroredRelation) {
  for (const InverseRow& row : kInverseRows) {
    SCOPED_TRACE(std::string(row.kind) + "." + row.relation);
    // New targets for each row keep links made by earlier rows out of the checks, as the rows
    // share one database.
    const std::string b1 = CreateWith(row.target), b2 = CreateWith(row.target);
    const std::string a = CreateWith(row.kind, row.relation, {b1});
    // CreateWith only records a failure and goes on; stopping here avoids a run of misleading
    // failures on an empty id.
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(Points(row.kind, a, row.relation, b1));
    EXPECT_TRUE(Points(row.target, b1, row.inverse, a));

    // A move has to do two writes on the other side: take the record out of b1 and enter it in b2.
    ASSERT_FALSE(Repoint(row.kind, a, row.relation, {b2}));
    EXPECT_FALSE(Points(row.kind, a, row.relation, b1));
    EXPECT_TRUE(Points(row.kind, a, row.relation, b2));
    EXPECT_FALSE(Points(row.target, b1, row.inverse, a));
    EXPECT_TRUE(Points(row.target, b2, row.inverse, a));

    ASSERT_FALSE(Repoint(row.kind, a, row.relation, {}));
    EXPECT_FALSE(Points(row.target, b2, row.inverse, a));

    // The link was cleared above, so it is made again to give the soft delete something to detach.
    ASSERT_FALSE(Repoint(row.kind, a, row.relation, {b1}));
    EXPECT_TRUE(Points(row.target, b1, row.inverse, a));
    ASSERT_FALSE(SoftDelete(row.kind, a));
    EXPECT_FALSE(Points(row.target, b1, row.inverse, a));
    // A soft delete keeps the document and marks it, so it must still be found by its id.
    auto deleted = Doc(Coll(row.kind), a);
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(Has(deleted->get(), "deletedAt"));
    EXPECT_EQ(Text(deleted->get(), "deletedBy").value_or(""), "u-deleter");

    // Only a single-id inverse can be taken over. A list inverse has room for several holders, and
    // none of them has to give way.
    if (row.inverse_form != kSingle) continue;
    // The target ends up with second, and first must lose its own reference too, or it would name
    // a record that no longer points back.
    const std::string first = CreateWith(row.kind, row.relation, {b2});
    const std::string second = CreateWith(row.kind, row.relation, {b2});
    EXPECT_TRUE(Points(row.target, b2, row.inverse, second));
    EXPECT_FALSE(Points(row.kind, first, row.relation, b2)) << "previous holder kept the target";
    // The same takeover by update: third starts without the relation and then claims b2 from
    // second.
    const std::string third = CreateWith(row.kind);
    ASSERT_FALSE(Repoint(row.kind, third, row.relation, {b2}));
    EXPECT_TRUE(Points(row.target, b2, row.inverse, third));
    EXPECT_FALSE(Points(row.kind, second, row.relation, b2)) << "previous holder kept the target";
    EXPECT_TRUE(Points(row.kind, third, row.relation, b2));
  }
}

TEST_F(MapperTest, CreateWritesTheDocumentsOfTheTable) {
  const std::string chassis = CreateWith("chassis");
  model::Device device;
  device.ChassisID = chassis;
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::Create(conn, device); }));
  // Create writes the generated id and the creation time back into the caller's record, and the
  // checks below build on device.ID.
  EXPECT_EQ(device.ID.size(), 20u);
  EXPECT_FALSE(device.CreatedAt.IsZero());
  auto c = Doc("chasses", chassis);
  ASSERT_TRUE(c);
  // The chassis was created without devices; $addToSet makes the list on its first entry.
  EXPECT_EQ(List(c->get(), "devices"), (std::vector<std::string>{device.ID}));
  EXPECT_FALSE(Has(c->get(), "updatedAt")) << "a list inverse gets only $addToSet";
  EXPECT_TRUE(Logged("level=debug msg=Created device=" + device.ID));
  EXPECT_TRUE(Logged("msg=\"Updated chassis fk\" chassis=" + chassis + " device=" + device.ID));

  // A single-id inverse gets $set with updatedAt and updatedBy: the creator,
  // or the system account for a record without one.
  model::Hat hat;
  hat.DeviceID = device.ID;
  // No account "u7" is created in this test: the creator's id is carried into updatedBy as given.
  hat.CreatedByUserID = "u7";
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::Create(conn, hat); }));
  auto d = Doc("devices", device.ID);
  EXPECT_EQ(Text(d->get(), "hat"), hat.ID);
  EXPECT_EQ(Text(d->get(), "updatedBy"), "u7");
  EXPECT_TRUE(Has(d->get(), "updatedAt"));

  const std::string linked = CreateWith("linkedAccount");
  model::User user;
  user.LinkedAccountIDs = std::vector<std::string>{linked};
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::Create(conn, user); }));
  auto l = Doc("linkedAccounts", linked);
  EXPECT_EQ(Text(l->get(), "user"), user.ID);
  // The user above has no CreatedByUserID, so the related record's audit field falls back to the
  // system account.
  EXPECT_EQ(Text(l->get(), "updatedBy"), model::kSystemCreatorID);
}

TEST_F(MapperTest, MissingSingleIdIsRefusedAndNothingIsWritten) {
  model::Device device;
  device.ChassisID = "no-such-chassis";
  // A missing id in a list would merely be dropped, so it is the missing chassis that has to
  // refuse this create.
  device.TagIDs = std::vector<std::string>{"no-such-tag"};
  Error err = InTransaction([&](const Conn& conn) { return mongo::Create(conn, device); });
  EXPECT_TRUE(err.Is(dao::ErrForeignKeyNotFound)) << err.Text();
  EXPECT_TRUE(All("devices").empty());
  EXPECT_TRUE(Logged("msg=\"Failed validating belongsTo foreign key\" id=no-such-chassis model=chassis"));
  // The caller's record is left as it was.
  EXPECT_TRUE(device.ID.empty());
  // On success Create fills both fields, so finding them blank shows that a refused create does
  // not hand out a half-finished record.
  EXPECT_TRUE(device.CreatedAt.IsZero());
}

TEST_F(MapperTest, MissingListIdsAreDroppedInOrder) {
  const std::string t1 = CreateWith("tag"), t2 = CreateWith("tag"), gone = CreateWith("tag");
  ASSERT_FALSE(SoftDelete("tag", gone));
  model::Chassis chassis;
  // Both occurrences of "x" have to go while the rest keep their order: t1, x, t2, x, gone becomes
  // t1, t2, gone.
  chassis.TagIDs = std::vector<std::string>{t1, "x", t2, "x", gone};
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::Create(conn, chassis); }));
  const std::vector<std::string> kept{t1, t2, gone};  // soft-deleted targets count as present
  // The caller's record shows the filtered list as well, and so agrees with the stored document.
  EXPECT_EQ(chassis.TagIDs, kept);
  EXPECT_EQ(List(Doc("chasses", chassis.ID)->get(), "tags"), kept);
  EXPECT_TRUE(Logged("msg=\"Failed validating hasMany foreign key; removing it\" id=x model=tag"));
}

TEST_F(MapperTest, GivenIdIsKeptAndADuplicateChangesNoRelatedRecord) {
  const std::string c1 = CreateWith("chassis"), c2 = CreateWith("chassis");
  model::Device device;
  device.ID = "device-0000000000001";
  device.ChassisID = c1;
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::Create(conn, device); }));
  EXPECT_EQ(device.ID, "device-0000000000001");
  model::Device again;
  again.ID = device.ID;
  // A different chassis from the first create's, so that any trace the failed create left would
  // show on c2.
  again.ChassisID = c2;
  Error err = InTransaction([&](const Conn& conn) { return mongo::Create(conn, again); });
  EXPECT_TRUE(err);
  EXPECT_FALSE(Has(Doc("chasses", c2)->get(), "devices"));
}

TEST_F(MapperTest, ListDeltasTouchOnlyChangedIdsAndIgnoreGoneOnes) {
  const std::string a = CreateWith("serviceInstance"), b = CreateWith("serviceInstance"),
                    c = CreateWith("serviceInstance");
  // Linked through the device's create, which gives the instances no updatedAt. That is what makes
  // the check on b below meaningful.
  const std::string d = CreateWith("device", "serviceInstances", {a, b});
  // Removed behind the mapper's back, so the device's list still names it.
  DeleteRaw("serviceInstances", a);  // a hard-deleted related record
  // From {a, b} to {b, c}: a is to be removed but no longer exists, b is in both lists, c is new.
  // The missing a must not fail the update.
  ASSERT_FALSE(Repoint("device", d, "serviceInstances", {b, c}));
  EXPECT_FALSE(Has(Doc("serviceInstances", b)->get(), "updatedAt")) << "an id in both lists gets no document";
  auto cd = Doc("serviceInstances", c);
  EXPECT_EQ(List(cd->get(), "devices"), (std::vector<std::string>{d}));
  EXPECT_EQ(Text(cd->get(), "updatedBy"), "u-editor");
}

// Unlike a create, an update stamps the related records on both sides of a move, even where the
// inverse is a list.
TEST_F(MapperTest, MovesSendPullAndAddToSetWithAudit) {
  const std::string f1 = CreateWith("facility"), f2 = CreateWith("facility");
  const std::string c = CreateWith("chassis", "facility", {f1});
  ASSERT_FALSE(Repoint("chassis", c, "facility", {f2}, "u-mover"));
  auto d1 = Doc("facilities", f1), d2 = Doc("facilities", f2);
  // The emptied list stays in the document as an empty array; an absent field would not compare
  // equal to it.
  EXPECT_EQ(List(d1->get(), "chasses"), std::vector<std::string>{});
  EXPECT_EQ(Text(d1->get(), "updatedBy"), "u-mover");
  EXPECT_EQ(List(d2->get(), "chasses"), (std::vector<std::string>{c}));
  EXPECT_EQ(Text(d2->get(), "updatedBy"), "u-mover");
  auto stored = Doc("chasses", c);
  EXPECT_EQ(Text(stored->get(), "updatedBy"), "u-mover");
  EXPECT_TRUE(Has(stored->get(), "updatedAt"));
}

TEST_F(MapperTest, UpdateOfAMissingRecordChangesNothing) {
  const std::string chassis = CreateWith("chassis");
  model::Device old, device;
  // Both states carry an id that was never stored. The chassis is real, so a link written before
  // the record was found missing would have somewhere to show.
  old.ID = device.ID = "ghost";
  device.ChassisID = chassis;
  Error err = InTransaction([&](const Conn& conn) { return mongo::Update(conn, old, device, "u1"); });
  EXPECT_TRUE(err.Is(dao::ErrNotFound)) << err.Text();
  EXPECT_FALSE(Has(Doc("chasses", chassis)->get(), "devices"));
  EXPECT_TRUE(device.UpdatedAt.IsZero()) << "the caller's record is left as it was";
}

TEST_F(MapperTest, SoftDeleteOfMissingAndRepeatedDeletes) {
  model::Tag blank;
  // Calls the delete without a lookup before it, so the error is the delete's own.
  Error err = InTransaction([&](const Conn& conn) { return mongo::DeleteSoftlyByID(conn, blank, "nope", "u1"); });
  EXPECT_TRUE(err.Is(dao::ErrNotFound));
  const std::string tag = CreateWith("tag");
  ASSERT_FALSE(SoftDelete("tag", tag, "u1"));
  auto first = Doc("tags", tag);
  // BSON dates count whole milliseconds. Without the pause both deletes could carry the same time
  // and the strict comparison below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A second delete is not an error: the lookup still finds the soft-deleted record, and the new
  // time and account replace the first ones.
  ASSERT_FALSE(SoftDelete("tag", tag, "u2"));
  auto second = Doc("tags", tag);
  bson_iter_t i1, i2;
  ASSERT_TRUE(bson_iter_init_find(&i1, first->get(), "deletedAt"));
  ASSERT_TRUE(bson_iter_init_find(&i2, second->get(), "deletedAt"));
  EXPECT_GT(bson_iter_date_time(&i2), bson_iter_date_time(&i1));
  EXPECT_EQ(Text(second->get(), "deletedBy"), "u2");
}

TEST_F(MapperTest, DeletingATeamHandsItsRecordsToTheDeleter) {
  const std::string user = CreateWith("user");
  const std::string device = CreateWith("device"), chassis = CreateWith("chassis"),
                    facility = CreateWith("facility"), lambda = CreateWith("lambda"),
                    trigger = CreateWith("lambdaTriggerType");
  model::Team team;
  team.DeviceIDs = std::vector<std::string>{device};
  team.ChassisIDs = std::vector<std::string>{chassis};
  team.FacilityIDs = std::vector<std::string>{facility};
  team.LambdaIDs = std::vector<std::string>{lambda};
  team.LambdaTriggerTypeIDs = std::vector<std::string>{trigger};
  team.MemberUserIDs = std::vector<std::string>{user};
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::Create(conn, team); }));
  // Checks the starting point, since the absence of ownerTeam after the delete would otherwise
  // prove nothing.
  ASSERT_TRUE(Points("device", device, "ownerTeam", team.ID));
  ASSERT_FALSE(SoftDelete("team", team.ID, "boss"));
  // These are collection names, as Doc takes them, not the kind names that CreateWith and Points
  // take.
  const std::pair<const char*, std::string> owned[] = {{"devices", device},
                                                       {"chasses", chassis},
                                                       {"facilities", facility},
                                                       {"lambdas", lambda},
                                                       {"lambdaTriggerTypes", trigger}};
  for (const auto& [coll, id] : owned) {
    SCOPED_TRACE(coll);
    auto doc = Doc(coll, id);
    EXPECT_FALSE(Has(doc->get(), "ownerTeam"));
    // Ownership passes to the account that deletes the team, not to a member and not to the
    // records' creators.
    EXPECT_EQ(Text(doc->get(), "ownerUser"), "boss");
    EXPECT_EQ(Text(doc->get(), "updatedBy"), "boss");
  }
  // Members are not owned, so a user merely loses the team from its list.
  EXPECT_FALSE(HasID(List(Doc("users", user)->get(), "teams"), team.ID));
}

// A record owned by a team or by an account has at most one of the two: a
// team's list that adopts a record clears the record's account owner in the
// same update, on create and on update alike.
TEST_F(MapperTest, ATeamAdoptingARecordTakesItFromItsAccountOwner) {
  const std::string user = CreateWith("user");
  auto owned_by_user = [&](const std::string& kind) {
    RecordPtr rec = model::NewModel(kind);
    *rec.String("OwnerUserID") = user;
    std::string id;
    // EXPECT and not ASSERT, because the lambda returns a value and ASSERT needs a function
    // returning void.
    EXPECT_FALSE(InTransaction([&](const Conn& conn) {
      RecordPtr r = rec.Clone();
      Error e = mongo::Create(conn, Of(r));
      if (!e) id = r.ID();
      return e;
    }));
    // Makes sure there is an account owner to clear before the team adopts the record.
    EXPECT_EQ(Text(Doc(Coll(kind), id)->get(), "ownerUser"), user);
    return id;
  };
  const std::string device = owned_by_user("device"), chassis = owned_by_user("chassis"),
                    facility = owned_by_user("facility"), lambda = owned_by_user("lambda"),
                    trigger = owned_by_user("lambdaTriggerType");
  model::Team team;
  // The device goes through the team's create; the other four kinds go through its update below,
  // so both paths are covered.
  team.DeviceIDs = std::vector<std::string>{device};
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::Create(conn, team); }));
  auto d = Doc("devices", device);
  EXPECT_EQ(Text(d->get(), "ownerTeam"), team.ID);
  EXPECT_FALSE(Has(d->get(), "ownerUser")) << "both owners set after the team's create";

  const std::pair<const char*, std::string> adopted[] = {
      {"chassis", chassis}, {"facility", facility}, {"lambda", lambda}, {"lambdaTriggerType", trigger}};
  // The team's stored keys for its lists, in the order of adopted: keys[i] is the list that takes
  // adopted[i]. The two arrays have to stay in step.
  const char* keys[] = {"chasses", "facilities", "lambdas", "lambdaTriggerTypes"};
  for (size_t i = 0; i < std::size(adopted); ++i) {
    const auto& [kind, id] = adopted[i];
    SCOPED_TRACE(kind);
    ASSERT_FALSE(Repoint("team", team.ID, keys[i], {id}));
    auto doc = Doc(Coll(kind), id);
    EXPECT_EQ(Text(doc->get(), "ownerTeam"), team.ID);
    EXPECT_FALSE(Has(doc->get(), "ownerUser")) << "both owners set after the team's update";
  }
}

// A removal leaves alone a related record that already points elsewhere.
TEST_F(MapperTest, RemovalKeepsANewerLink) {
  // Written raw because the state is deliberately inconsistent: both teams list d1, but d1 names
  // only t-new.
  InsertRaw("teams", R"({"_id": "t-old", "name": "", "devices": ["d1"], "createdAt": {"$date": 0}, "createdBy": ""})");
  InsertRaw("teams", R"({"_id": "t-new", "name": "", "devices": ["d1"], "createdAt": {"$date": 0}, "createdBy": ""})");
  InsertRaw("devices", R"({"_id": "d1", "ownerTeam": "t-new", "ancestorChasses": null,
                           "ancestorFacilities": null, "debHostArch": "", "lastHostname": "",
                           "lastIpAddr": "", "createdAt": {"$date": 0}, "createdBy": ""})");
  // Deleting t-old would normally unset the owner team and set "boss" as owner. Both must be held
  // back, since d1 belongs to t-new.
  ASSERT_FALSE(SoftDelete("team", "t-old", "boss"));
  auto d = Doc("devices", "d1");
  EXPECT_EQ(Text(d->get(), "ownerTeam"), "t-new");
  EXPECT_FALSE(Has(d->get(), "ownerUser"));
  // The counterpart: when the removing team is the one d1 names, the link does go.
  ASSERT_FALSE(Repoint("team", "t-new", "devices", {}));
  EXPECT_FALSE(Has(Doc("devices", "d1")->get(), "ownerTeam"));
}

// A related record that no longer exists counts as already detached.
TEST_F(MapperTest, GoneRelatedRecordsDoNotBlockDeleteOrUpdate) {
  const std::string user = CreateWith("user");
  const std::string linked = CreateWith("linkedAccount", "user", {user});
  // The linked account still names this user, so the delete below looks for a record that is not
  // there.
  DeleteRaw("users", user);  // a hard account delete
  EXPECT_FALSE(SoftDelete("linkedAccount", linked));
  EXPECT_TRUE(Logged("level=debug msg=\"Referenced user not found; nothing to remove\" linkedAccount=" + linked +
                     " user=" + user));

  // The same for an update: the old chassis is gone, yet the move must still enter the device in
  // the new one.
  const std::string c1 = CreateWith("chassis"), c2 = CreateWith("chassis");
  const std::string device = CreateWith("device", "chassis", {c1});
  DeleteRaw("chasses", c1);
  ASSERT_FALSE(Repoint("device", device, "chassis", {c2}));
  EXPECT_TRUE(Points("chassis", c2, "devices", device));
}

TEST_F(MapperTest, TargetsMissingFromTheRegistryAreSkipped) {
  // A copy of the registry without chassis, handed to the operations below in place of the full
  // one.
  std::vector<model::ModelEntry> registry;
  for (const auto& e : model::AllModels())
    if (e.name != "chassis") registry.push_back(e);
  const std::string c1 = CreateWith("chassis"), c2 = CreateWith("chassis");
  model::Device device;
  device.ChassisID = c1;
  // The write itself succeeds and only the chassis's side is left out. The chassis does exist, so
  // an absent list can come only from the shortened registry.
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::Create(conn, device, registry); }));
  EXPECT_FALSE(Has(Doc("chasses", c1)->get(), "devices"));
  EXPECT_TRUE(Logged("level=error msg=\"Model Device references a non-existent target chassis\" device=" + device.ID));

  ASSERT_FALSE(InTransaction([&](const Conn& conn) {
    model::Device old;
    if (Error e = mongo::FindByID(conn, old, device.ID)) return e;
    model::Device moved = old;
    moved.ChassisID = c2;
    return mongo::Update(conn, old, moved, "u1", registry);
  }));
  EXPECT_FALSE(Has(Doc("chasses", c2)->get(), "devices"));
  // The update's message names the model as "device", where those of create and delete say
  // "Device"; a change to one text does not carry over to the others.
  EXPECT_TRUE(Logged("level=error msg=\"Model device references a non-existent target chassis\" device=" + device.ID));

  // The create above logged the same message, which would satisfy the next check by itself.
  log_.Clear();
  ASSERT_FALSE(InTransaction([&](const Conn& conn) {
    model::Device old;
    if (Error e = mongo::FindByID(conn, old, device.ID)) return e;
    return mongo::DeleteSoftlyByID(conn, old, device.ID, "u1", registry);
  }));
  EXPECT_TRUE(Logged("level=error msg=\"Model Device references a non-existent target chassis\""));
  // The delete's line carries no device id, unlike those of create and update.
  EXPECT_FALSE(Logged("non-existent target chassis\" device="));
}

// Ids travel whole: an id with an embedded NUL names no record that holds
// only the text before the NUL.
TEST_F(MapperTest, IdsWithAnEmbeddedNulAreNotCutShort) {
  const std::string chassis = CreateWith("chassis");
  model::Device device;
  // The length 2 is needed: built from the literal alone, the string would stop at the NUL and add
  // nothing, leaving the id of the existing chassis.
  device.ChassisID = chassis + std::string("\0x", 2);
  Error err = InTransaction([&](const Conn& conn) { return mongo::Create(conn, device); });
  EXPECT_TRUE(err.Is(dao::ErrForeignKeyNotFound)) << err.Text();
  EXPECT_FALSE(Has(Doc("chasses", chassis)->get(), "devices"));

  model::Tag tag;
  // Four bytes: 't', '1', NUL, 'y'. Cut at the NUL, this would be the "t1" looked up below.
  tag.ID = std::string("t1\0y", 4);
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::Create(conn, tag); }));
  model::Tag found;
  err = InTransaction([&](const Conn& conn) { return mongo::FindByID(conn, found, "t1"); });
  EXPECT_TRUE(err.Is(dao::ErrNotFound)) << err.Text();
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::FindByID(conn, found, tag.ID); }));
  EXPECT_EQ(found.ID, tag.ID);
}

// The debug lines of Update and DeleteSoftlyByID: a record entry carries the
// record's id under its model name; a target entry adds the target's id under
// the target's model name, replacing the record's when both names are one.
TEST_F(MapperTest, UpdateAndDeleteLogLines) {
  // Compares whole lines, so an extra field fails the test; Logged is given fragments elsewhere.
  // The stored lines end in a newline.
  auto exact = [&](const std::string& line) {
    const auto lines = log_.Lines();
    return std::find(lines.begin(), lines.end(), line + "\n") != lines.end();
  };
  const std::string f1 = CreateWith("facility"), f2 = CreateWith("facility");
  const std::string p1 = CreateWith("chassis"), p2 = CreateWith("chassis");
  const std::string c = CreateWith("chassis", "facility", {f1});
  const std::string si = CreateWith("serviceInstance");
  const std::string d = CreateWith("device");

  log_.Clear();
  ASSERT_FALSE(Repoint("chassis", c, "facility", {f2}));
  EXPECT_TRUE(exact("level=debug msg=Updated chassis=" + c));
  // A move touches two targets and logs an entry for each, the one left and the one joined.
  EXPECT_TRUE(exact("level=debug msg=\"Updated fk\" chassis=" + c + " facility=" + f1));
  EXPECT_TRUE(exact("level=debug msg=\"Updated fk\" chassis=" + c + " facility=" + f2));

  // Sets a first parent so that the next step is a move; the log is cleared afterwards to keep
  // only the move's lines.
  ASSERT_FALSE(Repoint("chassis", c, "parent", {p1}));
  log_.Clear();
  ASSERT_FALSE(Repoint("chassis", c, "parent", {p2}));
  // The parent is a chassis too, so its id takes the place of the id of c under the same key, and
  // c does not appear in the line.
  EXPECT_TRUE(exact("level=debug msg=\"Updated fk\" chassis=" + p1));
  EXPECT_TRUE(exact("level=debug msg=\"Updated fk\" chassis=" + p2));

  log_.Clear();
  ASSERT_FALSE(Repoint("device", d, "serviceInstances", {si}));
  // The id of si is missing from this line, unlike in the single-id moves above.
  EXPECT_TRUE(exact("level=debug msg=\"Updated fk\" device=" + d)) << "a list delta logs a record entry";

  log_.Clear();
  ASSERT_FALSE(SoftDelete("chassis", c));
  // By now c has f2 as facility and p2 as parent; each is detached with a line of its own that
  // names the target's model.
  EXPECT_TRUE(exact("level=debug msg=\"Updated facility fk\" facility=" + f2));
  EXPECT_TRUE(exact("level=debug msg=\"Updated chassis fk\" chassis=" + p2));
}

TEST_F(MapperTest, FindByID) {
  model::Tag tag;
  Error err = InTransaction([&](const Conn& conn) { return mongo::FindByID(conn, tag, "nope"); });
  EXPECT_TRUE(err.Is(dao::ErrNotFound));
  const std::string id = CreateWith("tag");
  // Lookups do not filter out soft-deleted records, so a caller who wants live ones has to look at
  // DeletedAt.
  ASSERT_FALSE(SoftDelete("tag", id));
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::FindByID(conn, tag, id); }));
  EXPECT_EQ(tag.ID, id);
  EXPECT_TRUE(tag.DeletedAt.has_value());

  // FileInfo is read from fs.files, the collection where GridFS keeps its file documents, so one
  // is placed there directly.
  InsertRaw("fs.files", R"({"_id": "f1", "filename": "a.txt", "size": {"$numberLong": "3"}})");
  model::FileInfo file;
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::FindByID(conn, file, "f1"); }));
  EXPECT_EQ(file.Filename, "a.txt");
}

// The request's context reaches every round trip: a cancelled or expired
// request writes nothing, inside a transaction or outside one.
TEST_F(MapperTest, DoneContextWritesNothing) {
  model::Tag tag;
  Context cancelled = Context::Background().WithCancel();
  // Acquired while the context is still live: the connection carries it, and the later cancel must
  // reach a write made through it.
  auto conn = pool_->Acquire(cancelled);
  ASSERT_TRUE(conn.ok());
  cancelled.Cancel();
  EXPECT_TRUE(mongo::Create(*conn, tag).Is(ErrCanceled));
  // Once the context is cancelled, even getting a connection is refused.
  EXPECT_TRUE(pool_->Acquire(cancelled).error().Is(ErrCanceled));

  int runs = 0;
  // A negative timeout gives a deadline that has already passed, so the callback must not be
  // entered at all and runs stays 0.
  Context expired = Context::Background().WithTimeout(std::chrono::milliseconds(-1));
  Error err = pool_->WithTransaction(expired, [&](const Conn& conn) {
    ++runs;
    return mongo::Create(conn, tag);
  });
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(runs, 0);

  // A context cancelled while the transaction runs stops the next write.
  Context live = Context::Background().WithCancel();
  err = pool_->WithTransaction(live, [&](const Conn& conn) {
    model::Tag first;
    if (Error e = mongo::Create(conn, first)) return e;
    // Cancels after one write has succeeded, which leaves something to undo.
    live.Cancel();
    model::Tag second;
    return mongo::Create(conn, second);
  });
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.Text();
  EXPECT_TRUE(All("tags").empty()) << "the transaction's first write is undone";
}

// The CPU time this process has used so far: what its own work costs,
// whatever the database server and a busy machine add to the wall clock.
std::chrono::milliseconds CpuTime() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Cuts to whole milliseconds, for user and system time separately, which is fine enough for
  // bounds of seconds.
  auto ms = [](const timeval& t) { return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000); };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// A list costs time in proportion to its length: 100,000 ids, nearly all
// naming no record, are checked in one query and dropped in one pass, on
// create and on update alike, those naming a record kept in order.
TEST_F(MapperTest, LongListsAreCheckedInLinearTime) {
  log::SetLevel(log::Level::Info);  // no debug line per dropped id
  const std::string t1 = CreateWith("tag"), t2 = CreateWith("tag");
  std::vector<std::string> ids;
  for (int i = 0; i < 100000; ++i) {
    // The two real ids sit near the ends: t1 at index 11, after missing-10, and t2 at index 99992
    // with nine missing ids behind it. A pass that stops early or reorders would show.
    ids.push_back("missing-" + std::to_string(i));
    if (i == 10) ids.push_back(t1);
    if (i == 99990) ids.push_back(t2);
  }
  using Clock = std::chrono::steady_clock;
  model::Chassis chassis;
  chassis.TagIDs = ids;
  model::Team team;
  // The ids t1 and t2 are tags, not devices, so nothing in this list survives and the stored list
  // is empty.
  team.DeviceIDs = ids;  // a list with an inverse
  auto start = Clock::now();
  auto cpu = CpuTime();
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::Create(conn, chassis); }));
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::Create(conn, team); }));
  const auto created = Clock::now() - start;
  const auto created_cpu = CpuTime() - cpu;
  EXPECT_EQ(chassis.TagIDs, (std::vector<std::string>{t1, t2}));
  EXPECT_EQ(team.DeviceIDs, std::vector<std::string>{});

  start = Clock::now();
  cpu = CpuTime();
  // The stored list is down to two ids, so the update gets all 100,002 again and has to filter
  // them afresh.
  ASSERT_FALSE(Repoint("chassis", chassis.ID, "tags", ids));
  ASSERT_FALSE(Repoint("team", team.ID, "devices", ids));
  const auto updated = Clock::now() - start;
  const auto updated_cpu = CpuTime() - cpu;
  EXPECT_EQ(List(Doc("chasses", chassis.ID)->get(), "tags"), (std::vector<std::string>{t1, t2}));
  // Generous for sanitizer builds; a pass per id takes minutes.
  EXPECT_LT(created_cpu, std::chrono::seconds(10));
  // Only CPU time is bounded; the wall-clock figures are printed for information.
  EXPECT_LT(updated_cpu, std::chrono::seconds(10));
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "100k ids: create " << ms(created) << " ms (" << ms(created_cpu) << " ms of CPU here), update "
            << ms(updated) << " ms (" << ms(updated_cpu) << " ms of CPU here)\n";
}

// A write abandoned at its deadline stops there, between the round trips of
// a long list, and nothing of it stays.
TEST_F(MapperTest, AnAbandonedWriteStopsAtItsDeadline) {
  log::SetLevel(log::Level::Info);
  std::vector<std::string> members;
  // Created before the fail point is set, so the delay does not slow the preparation.
  for (int i = 0; i < 60; ++i) members.push_back(CreateWith("user"));
  // Each related write takes 20 ms: the whole list would take over a second.
  FailPoint(R"({"times": 1000})", R"("failCommands": ["update"], "blockConnection": true, "blockTimeMS": 20)");
  model::Team team;
  team.MemberUserIDs = members;
  // 60 members at 20 ms each need 1200 ms, so the deadline falls about a quarter of the way
  // through the list.
  const auto limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  Error err = pool_->WithTransaction(Context::Background().WithTimeout(limit),
                                     [&](const Conn& conn) { return mongo::Create(conn, team); });
  const auto took = std::chrono::steady_clock::now() - start;
  // Switched off before the checks, so that the delay does not outlast the write it is meant for.
  FailPointOff();
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.Text();
  // 300 ms plus 500 ms of slack is 800 ms, still below the 1200 ms of a write that ran to its end.
  EXPECT_LT(took, limit + std::chrono::milliseconds(500));
  EXPECT_TRUE(All("teams").empty());
  // Members reached before the deadline had already been written in the transaction; an absent
  // field shows that those writes were undone.
  for (const std::string& m : members) EXPECT_FALSE(Has(Doc("users", m)->get(), "teams")) << m;
}

// A transient failure after the writes makes the driver run the callback
// again in a new transaction; the outcome is that of one run.
TEST_F(MapperTest, RetriedTransactionGivesTheSameResult) {
  const std::string chassis = CreateWith("chassis");
  model::Device input;
  input.ChassisID = chassis;
  // Create drops this unknown tag from its own copy. If it worked on input, the second attempt
  // would start from a different record.
  input.TagIDs = std::vector<std::string>{"gone"};
  int attempts = 0;
  model::Device stored;
  Error err = InTransaction([&](const Conn& conn) -> Error {
    ++attempts;
    model::Device device = input;  // each attempt starts from the caller's input
    if (Error e = mongo::Create(conn, device)) return e;
    // Fails after the create has succeeded, with an error marked transient, so the first attempt's
    // device and its chassis entry have to be undone.
    if (attempts == 1) return Error::Wrap(fendal::mongo::ErrTransientTransaction, "write conflict");
    stored = device;
    return {};
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(attempts, 2);
  auto devices = All("devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(Text(devices[0].get(), "_id"), stored.ID);
  // Exactly one id: the first attempt's device had an id of its own, which would stand beside this
  // one if its link had stayed.
  EXPECT_EQ(List(Doc("chasses", chassis)->get(), "devices"), (std::vector<std::string>{stored.ID}));
  EXPECT_FALSE(input.TagIDs->empty()) << "the input itself is never changed";
}

// A failure that is not transient ends the transaction at once with the
// callback's own error, its identity kept, and nothing of it stays.
TEST_F(MapperTest, FailedTransactionKeepsTheErrorAndUndoesItsWrites) {
  int attempts = 0;
  Error err = InTransaction([&](const Conn& conn) -> Error {
    ++attempts;
    // Written first and without trouble, so the later failure has a write to undo.
    model::Tag tag;
    if (Error e = mongo::Create(conn, tag)) return e;
    model::Device device;
    device.ChassisID = "no-such-chassis";
    return mongo::Create(conn, device);
  });
  EXPECT_TRUE(err.Is(dao::ErrForeignKeyNotFound)) << err.Text();
  // One attempt shows that a missing foreign key does not count as transient; running the callback
  // again would only meet it once more.
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(All("tags").empty());
}

}  // namespace
}  // namespace fendal::odm::testing
