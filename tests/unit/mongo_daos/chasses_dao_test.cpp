// The chassis and facility objects through their contracts, against the test
// server: the ancestry walk, the owner hand-over with the teams' lists, the
// escaped OEM keys and the list conditions.
#include <gtest/gtest.h>

#include <algorithm>

#include "dao/errors.h"
#include "model/model.h"
#include "mongo_daos/constructors.h"
#include "mongo/map_keys.h"
#include "support/mongo_database.h"

namespace fendal::mongo {
namespace {

using IDList = std::vector<std::string>;

// Exercises the chassis and facility DAOs on small trees of linked documents. Trees are inserted
// raw, so parents, children, owners and team lists can be set up directly, and one DAO call is
// then judged by the documents it changed or left alone. HandOverTest builds on this fixture with
// a chassis tree owned by a team, where one update must change several collections together or
// none of them. The OEM tests compare what callers see with the keys as stored. The last test
// covers the list filters.
class ChassesDAOTest : public odm::testing::MongoDatabaseTest {
 protected:
  void SetUp() override {
    MongoDatabaseTest::SetUp();
    if (!pool_) return;
    chasses_ = NewChassesDAO(ctx_, *pool_).value();
    facilities_ = NewFacilitiesDAO(ctx_, *pool_).value();
  }
  // Gives nullopt when the document does not exist, and otherwise whatever List finds under the
  // key, so a key that was not written can be told apart from an empty list.
  std::optional<IDList> ListOf(const std::string& coll, const std::string& id, const char* key) {
    auto doc = Doc(coll, id);
    return doc ? List(doc->get(), key) : std::nullopt;
  }
  // Treats an absent list like an empty one, so checks that go through here accept either; those
  // that must tell them apart compare ListOf directly.
  static IDList Sorted(std::optional<IDList> ids) {
    IDList out = ids.value_or(IDList{});
    std::sort(out.begin(), out.end());
    return out;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<dao::ChassesDAO> chasses_;
  std::unique_ptr<dao::FacilitiesDAO> facilities_;
};

TEST_F(ChassesDAOTest, AncestryRunsFromTheTopDown) {
  struct Kind {
    std::string coll;
    // Both DAOs are held to the same ancestry rules, so each is wrapped in a function and run
    // through the same tree in its own collection.
    std::function<Result<IDList>(const std::string&)> find;
  } kinds[] = {
      {"chasses", [&](const std::string& id) { return chasses_->FindAncestry(ctx_, id); }},
      {"facilities", [&](const std::string& id) { return facilities_->FindAncestry(ctx_, id); }},
  };
  for (const auto& k : kinds) {
    InsertRaw(k.coll, R"({"_id": "R"})");
    // A soft-deleted parent is still an ancestor.
    InsertRaw(k.coll, R"({"_id": "P", "parent": "R", "deletedAt": {"$date": 1}})");
    InsertRaw(k.coll, R"({"_id": "C", "parent": "P"})");
    // A chain of 25: the lowest sees its 21 nearest ancestors only.
    for (int i = 0; i < 25; ++i)
      InsertRaw(k.coll, "{\"_id\": \"n" + std::to_string(i) + "\"" +
                            (i ? ", \"parent\": \"n" + std::to_string(i - 1) + "\"" : std::string()) + "}");
    IDList chain;
    // The expected chain is n24 itself plus its 21 nearest ancestors, n23 up to n3, which makes 22
    // ids; n0, n1 and n2 lie beyond the limit. It is built in ascending order because the result
    // starts at the topmost ancestor.
    for (int i = 3; i < 25; ++i) chain.push_back("n" + std::to_string(i));
    struct Case {
      std::string id;
      // An unknown id is not an error: the result for "nobody" holds that id and nothing else.
      IDList want;
    } cases[] = {{"C", {"R", "P", "C"}}, {"R", {"R"}}, {"nobody", {"nobody"}}, {"n24", chain}};
    for (const auto& c : cases) {
      auto got = k.find(c.id);
      ASSERT_TRUE(got.ok()) << k.coll << " " << c.id << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << k.coll << " " << c.id;
    }
  }
}

TEST_F(ChassesDAOTest, AFailedAncestryAggregationIsLoggedAndReturned) {
  // Makes one aggregate command fail, which is the command the ancestry walk runs on.
  FailCommand("aggregate", 8, R"({"times": 1})");
  EXPECT_FALSE(chasses_->FindAncestry(ctx_, "x").ok());
  EXPECT_TRUE(Logged("Failed running aggregation pipeline to find a chassis hierarchy"));
}

// C holds D1 and has the child C2, which holds D2 and has the child C3. C,
// C2 and D1 belong to team A, whose lists name them.
class HandOverTest : public ChassesDAOTest {
 protected:
  void SetUp() override {
    ChassesDAOTest::SetUp();
    if (!pool_) return;
    for (const char* user : {"u1", "editor"}) InsertRaw("users", std::string(R"({"_id": ")") + user + R"("})");
    // "elsewhere" takes no part in the hand-over, so it shows that ids are taken out of the list
    // one by one and the list is not simply cleared.
    InsertRaw("teams", R"({"_id": "A", "devices": ["D1", "elsewhere"], "chasses": ["C", "C2"]})");
    InsertRaw("teams", R"({"_id": "B"})");
    InsertRaw("chasses", R"({"_id": "C", "ownerTeam": "A", "children": ["C2"], "devices": ["D1"]})");
    InsertRaw("chasses", R"({"_id": "C2", "parent": "C", "ownerTeam": "A", "children": ["C3"], "devices": ["D2"]})");
    // C3, and D2 below, sit two levels under C and belong to an account, so a hand-over that went
    // too deep would change their owner.
    InsertRaw("chasses", R"({"_id": "C3", "parent": "C2", "ownerUser": "u1"})");
    InsertRaw("devices", R"({"_id": "D1", "chassis": "C", "ownerTeam": "A"})");
    InsertRaw("devices", R"({"_id": "D2", "chassis": "C2", "ownerUser": "u1"})");
  }
  // Reads the chassis back before each update, so the owner and the updating account are the
  // fields that change and the rest is sent as stored. An empty team or user clears that owner.
  Error UpdateC(const std::string& team, const std::string& user = "") {
    auto c = chasses_->FindByID(ctx_, "C");
    EXPECT_TRUE(c.ok()) << c.error().Text();
    c->OwnerTeamID = team;
    c->OwnerUserID = user;
    c->UpdatedByUserID = "editor";
    return chasses_->Update(ctx_, *c);
  }
};

TEST_F(HandOverTest, ANewTeamReachesOneLevelDownAndTheTeamsListsFollow) {
  ASSERT_FALSE(UpdateC("B"));
  // D1 and C2 hang directly on C and take its new team.
  for (auto [coll, id] : {std::pair{"devices", "D1"}, std::pair{"chasses", "C2"}}) {
    auto doc = Doc(coll, id);
    EXPECT_EQ(Text(doc->get(), "ownerTeam"), "B") << id;
    EXPECT_FALSE(Has(doc->get(), "ownerUser")) << id;
    EXPECT_EQ(Text(doc->get(), "updatedBy"), "editor") << id;
  }
  // D2 and C3 hang on C2. Although C2 changes hands, they do not follow, and the missing updatedBy
  // key shows that they were not written at all.
  for (auto [coll, id] : {std::pair{"devices", "D2"}, std::pair{"chasses", "C3"}}) {
    auto doc = Doc(coll, id);
    EXPECT_EQ(Text(doc->get(), "ownerUser"), "u1") << id;
    EXPECT_FALSE(Has(doc->get(), "updatedBy")) << id;
  }
  // The counts cover the direct dependants alone: D1 is the one device and C2 the one child
  // chassis.
  EXPECT_TRUE(Logged("Updated 1 devices to set team owner"));
  EXPECT_TRUE(Logged("Updated 1 child chasses to set team owner"));
  // The moved ids leave the old team's lists and join the new team's.
  EXPECT_EQ(ListOf("teams", "A", "devices"), IDList{"elsewhere"});
  EXPECT_EQ(Sorted(ListOf("teams", "A", "chasses")), IDList{});
  EXPECT_EQ(ListOf("teams", "B", "devices"), IDList{"D1"});
  EXPECT_EQ(Sorted(ListOf("teams", "B", "chasses")), (IDList{"C", "C2"}));

  // Removing the team makes the updating account their owner.
  ASSERT_FALSE(UpdateC(""));
  for (auto [coll, id] : {std::pair{"devices", "D1"}, std::pair{"chasses", "C2"}}) {
    auto doc = Doc(coll, id);
    EXPECT_FALSE(Has(doc->get(), "ownerTeam")) << id;
    EXPECT_EQ(Text(doc->get(), "ownerUser"), "editor") << id;
    EXPECT_EQ(Text(doc->get(), "updatedBy"), "editor") << id;
  }
  EXPECT_EQ(Sorted(ListOf("teams", "B", "devices")), IDList{});
  EXPECT_EQ(Sorted(ListOf("teams", "B", "chasses")), IDList{});

  // Only the owner account changes: nothing is handed on.
  log_.Clear();
  // The whole document is compared, so even a write that changed just updatedBy would be noticed.
  auto before = Doc("devices", "D1");
  ASSERT_FALSE(UpdateC("", "u1"));
  EXPECT_EQ(Doc("devices", "D1")->Json(), before->Json());
  // Holds because the log was cleared first; the hand-over to team B had already written lines
  // with this text.
  EXPECT_FALSE(Logged("to set team owner"));
}

TEST_F(HandOverTest, AFailedHandOverLeavesNothingOfTheUpdate) {
  // Limited to the devices collection, so the failure strikes the handing on of D1 while updates
  // to chasses and teams can still go through. The transaction must then undo those.
  FailCommand("update", 8, R"({"times": 1})", db_name_ + ".devices");
  EXPECT_TRUE(UpdateC("B"));
  EXPECT_EQ(Text(Doc("chasses", "C")->get(), "ownerTeam"), "A");
  EXPECT_EQ(Text(Doc("devices", "D1")->get(), "ownerTeam"), "A");
  EXPECT_EQ(Sorted(ListOf("teams", "A", "chasses")), (IDList{"C", "C2"}));
  // Nullopt and not an empty list: team B had no chasses key before, and the failed update must
  // not leave one.
  EXPECT_EQ(ListOf("teams", "B", "chasses"), std::nullopt);
}

// A transaction the driver runs again escapes the map keys once, from what the
// caller gave, and hands them back unescaped.
TEST_F(ChassesDAOTest, ARetriedCreateEscapesTheKeysOnce) {
  // The commit fails once with the label that makes the driver start over, so the callback, with
  // its escaping, runs twice.
  FailPoint(R"({"times": 1})",
            R"("failCommands": ["commitTransaction"], "errorCode": 112,)"
            R"( "errorLabels": ["TransientTransactionError"])");
  model::Chassis c;
  c.ID = "c1";
  c.OEM = model::AnyMap{{"a.b", 1}};
  // Copied before the call because Create receives the record itself, and what it hands back has
  // to equal what was sent.
  const model::OptAnyMap sent = c.OEM;
  ASSERT_FALSE(chasses_->Create(ctx_, c));
  EXPECT_EQ(FailPointOff(), 1);
  EXPECT_EQ(c.OEM, sent);
  const std::string dot(kEscapedDot);
  bson_iter_t it, oem;
  auto doc = Doc("chasses", "c1");
  ASSERT_TRUE(bson_iter_init_find(&it, doc->get(), "oem") && bson_iter_recurse(&it, &oem));
  // bson_iter_find compares whole key names, so this matches a single key with the escaped dot
  // between "a" and "b". A key escaped a second time would not be found.
  EXPECT_TRUE(bson_iter_find(&oem, ("a" + dot + "b").c_str()));
  EXPECT_EQ(chasses_->FindByID(ctx_, "c1")->OEM, sent);
}

TEST_F(ChassesDAOTest, OEMKeysAreEscapedInStorageOnly) {
  model::Chassis c;
  c.ID = "c1";
  // One dotted key at the top and one in a nested map, as the escaping has to reach both levels;
  // the nested one is checked by the comparisons after reading back.
  c.OEM = model::AnyMap{{"a.b", 1}, {"n", model::AnyMap{{"c.d", "x"}}}};
  const model::OptAnyMap sent = c.OEM;
  ASSERT_FALSE(chasses_->Create(ctx_, c));
  EXPECT_EQ(c.OEM, sent);

  const std::string dot(kEscapedDot);
  bson_iter_t it, oem;
  auto doc = Doc("chasses", "c1");
  ASSERT_TRUE(bson_iter_init_find(&it, doc->get(), "oem") && bson_iter_recurse(&it, &oem));
  EXPECT_TRUE(bson_iter_find(&oem, ("a" + dot + "b").c_str()));

  auto found = chasses_->FindByID(ctx_, "c1");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found->OEM, sent);
  auto listed = chasses_->FindAllWhere(ctx_, {}, {});
  ASSERT_TRUE(listed.ok() && listed->size() == 1);
  EXPECT_EQ(listed->front().OEM, sent);

  // FindByID returned the keys unescaped, so Update has to escape them for storage again and give
  // the caller's record back as it was.
  found->Name = "renamed";
  ASSERT_FALSE(chasses_->Update(ctx_, *found));
  EXPECT_EQ(found->OEM, sent);
  EXPECT_EQ(chasses_->FindByID(ctx_, "c1")->OEM, sent);
}

TEST_F(ChassesDAOTest, ListConditions) {
  InsertRaw("chasses", R"({"_id": "a", "name": "w", "ownerUser": "u1", "tags": ["t"]})");
  InsertRaw("chasses", R"({"_id": "b", "name": "z", "ownerTeam": "t1"})");
  InsertRaw("chasses", R"({"_id": "c", "ownerTeam": "t2", "ownerUser": "u2"})");
  InsertRaw("chasses", R"({"_id": "gone", "name": "w", "deletedAt": {"$date": 1}})");
  using F = dao::ChassisFilter;
  // IDs {"b"} replaces ID "a", so b is listed. Name "w" replaces the free condition on "z", giving
  // a, since the other chassis named w is deleted. The tag condition has no effect on this list,
  // which is why b and c appear without tags. The owner pair matches either side: u1 brings in a,
  // and t2 brings in c.
  struct Case {
    std::string what;
    F filter;
    IDList want;
  } cases[] = {
      {"IDs wins over ID", [] { F f; f.ID = "a"; f.IDs = {"b"}; return f; }(), {"b"}},
      {"Name wins over a free field",
       [] { F f; f.Fields = dao::FieldConditions{{"name", "z"}}; f.Name = "w"; return f; }(), {"a"}},
      {"no owner team", [] { F f; f.OwnerTeamID = "{{nil}}"; return f; }(), {"a"}},
      {"only tags: every live chassis", [] { F f; f.TagIDs = {"t"}; return f; }(), {"a", "b", "c"}},
      {"owner pair without teams", [] { F f; f.OwnerUserIDOrOneOfOwnerTeamIDs = {{"u1", {}}}; return f; }(), {"a"}},
      {"owner pair with teams",
       [] { F f; f.OwnerUserIDOrOneOfOwnerTeamIDs = {{"u1", {"t2"}}}; return f; }(), {"a", "c"}},
  };
  for (const auto& c : cases) {
    auto listed = chasses_->FindAllWhere(ctx_, c.filter, {});
    ASSERT_TRUE(listed.ok()) << c.what << ": " << listed.error().Text();
    IDList got;
    for (const auto& ch : *listed) got.push_back(ch.ID);
    EXPECT_EQ(Sorted(got), c.want) << c.what;
  }

  InsertRaw("facilities", R"({"_id": "f1", "ownerUser": "u1"})");
  InsertRaw("facilities", R"({"_id": "f2", "ownerTeam": "t1"})");
  InsertRaw("facilities", R"({"_id": "f3", "deletedAt": {"$date": 1}})");
  dao::FacilityFilter ff;
  // No facility belongs to "nobody", so f2 can match through team t1 alone.
  ff.OwnerUserIDOrOneOfOwnerTeamIDs = {{"nobody", {"t1"}}};
  auto listed = facilities_->FindAllWhere(ctx_, ff, {});
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, "f2");
  // An empty filter still leaves out the deleted f3, hence 2 of the 3 stored facilities.
  EXPECT_EQ(facilities_->FindAllWhere(ctx_, {}, {})->size(), 2u);
}

}  // namespace
}  // namespace fendal::mongo
