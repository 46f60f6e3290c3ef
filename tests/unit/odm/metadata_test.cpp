/*
 * Checks the relation metadata read off model records: which belongs-to and has-many relations a
 * record has, what ids they carry, and which relation on the other side answers them. Most
 * relation tests wrap a record with Of and pick entries by name or position from the listing
 * functions. The inverse tests pass such an entry, or a hand-built one, to FindInverse together
 * with the record it starts from. Their expected pairs come from kInverseRows, which one test
 * walks row by row and another compares by count with the registry's models. The last tests read
 * and write fields by name.
 */
#include "odm/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/model.h"
#include "model/registry.h"
#include "relation_rows.h"

namespace fendal::odm::metadata {
namespace {

using model::RecordPtr;

using testing::InverseRow;
using testing::kInverseRows;
using testing::kList;
using testing::kSingle;

TEST(FindInverse, EveryRelationWithAnInverse) {
  for (const InverseRow& row : kInverseRows) {
    // A failed ASSERT below leaves the whole test, not just this round of the loop, so the trace
    // is what names the row that stopped it.
    SCOPED_TRACE(std::string(row.kind) + "." + row.relation);
    RecordPtr rec = model::NewModel(row.kind);
    ASSERT_TRUE(rec);
    std::optional<Relation> rel;
    // The row's form picks the list to search, so a relation listed under the other form is not
    // found and fails the has_value assertion.
    for (const auto& r : row.form == kSingle ? GetBelongsTos(Of(rec)) : GetHasManys(Of(rec)))
      if (r.Name == row.relation) rel = r;
    ASSERT_TRUE(rel.has_value());
    EXPECT_EQ(rel->HasMany, row.form == kList);
    EXPECT_EQ(rel->Target, row.target);
    ASSERT_TRUE(rel->HasInverse());
    EXPECT_EQ(rel->Inverse, row.inverse);
    // The inverse found is the target's relation stored under the declared
    // key, of the listed form, pointing back at this kind through this field.
    std::optional<Relation> found = FindInverse(Of(rec), *rel);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->HasMany, row.inverse_form == kList);
    EXPECT_EQ(found->Name, row.inverse);
    EXPECT_EQ(found->Target, row.kind);
    EXPECT_EQ(found->Inverse, row.relation);
  }
}

// No relation outside the table declares an inverse, so the table is complete.
TEST(FindInverse, TableCoversEveryDeclaredInverse) {
  size_t declared = 0;
  for (const auto& entry : model::AllModels()) {
    RecordPtr rec = entry.info->New();
    // HasInverse adds 1 or 0, so this counts relations and not models.
    for (const auto& r : GetRelations(Of(rec))) declared += r.HasInverse();
  }
  // Equal totals prove completeness only together with the test above, which finds each row among
  // a model's real relations, and only while no row appears twice.
  EXPECT_EQ(declared, std::size(kInverseRows));
}

TEST(FindInverse, DeclaredInverseWinsOverOneWithout) {
  // Team's "owner" also targets users but declares no inverse; "members" does.
  model::User user;
  Relation teams;
  // No ids are set on the user, so the match has to come from the declared relations.
  for (auto& h : GetHasManys(Of(user)))
    if (h.Name == "teams") teams = h;
  std::optional<Relation> found = FindInverse(Of(user), teams);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->HasMany);
  EXPECT_EQ(found->Name, "members");
}

TEST(FindInverse, FallsBackToARelationWithoutInverse) {
  model::User user;
  // No relation of Team declares the inverse "x"; the first Team relation that
  // targets users without declaring an inverse is "owner".
  Relation rel{"x", "team", "x", true, {}, {}, {}};
  std::optional<Relation> found = FindInverse(Of(user), rel);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->HasMany);
  EXPECT_EQ(found->Name, "owner");
  // Teams point at nothing of kind "lambda" without an inverse: none found.
  model::Lambda lambda;
  Relation to_team{"y", "team", "y", false, {"t1"}, {}, {}};
  EXPECT_FALSE(FindInverse(Of(lambda), to_team));
  // A target outside the registry has no other side.
  Relation unknown{"netbootProfile", "netbootProfile", {}, false, {"n1"}, {}, {}};
  EXPECT_FALSE(FindInverse(Of(model::Device{}), unknown));
}

TEST(Relations, DeviceBelongsTosAndHasManysInFieldOrder) {
  model::Device d;
  d.ChassisID = "c1";
  d.EndpointIDs = std::vector<std::string>{"e1", "e2"};
  auto belongs = GetBelongsTos(Of(d));
  std::vector<std::string> names;
  for (auto& b : belongs) names.push_back(std::string(b.Name));
  // The checks by index below rely on this order: 0 is chassis, 1 is config and 3 is hat.
  EXPECT_EQ(names, (std::vector<std::string>{"chassis", "config", "deviceType", "hat", "netbootProfile", "ownerTeam",
                                             "ownerUser"}));
  EXPECT_EQ(belongs[0].ID(), "c1");
  EXPECT_EQ(belongs[3].ID(), "");  // empty hat still listed
  EXPECT_EQ(belongs[3].Inverse, "device");
  EXPECT_FALSE(belongs[1].HasInverse());

  auto has = GetHasManys(Of(d));
  names.clear();
  for (auto& h : has) names.push_back(std::string(h.Name));
  EXPECT_EQ(names, (std::vector<std::string>{"compatiblePlans", "endpoints", "serviceInstances", "tags"}));
  EXPECT_EQ(has[1].IDs, (std::vector<std::string>{"e1", "e2"}));
  // Here 1 is endpoints and 2 is serviceInstances, while 0 and 3 are compatiblePlans and tags.
  EXPECT_TRUE(has[1].HasInverse() && has[2].HasInverse());
  EXPECT_FALSE(has[0].HasInverse() || has[3].HasInverse());
  // All of them, the single ids first.
  names.clear();
  for (auto& r : GetRelations(Of(d))) names.push_back(std::string(r.Name));
  EXPECT_EQ(names, (std::vector<std::string>{"chassis", "config", "deviceType", "hat", "netbootProfile", "ownerTeam",
                                             "ownerUser", "compatiblePlans", "endpoints", "serviceInstances",
                                             "tags"}));
}

TEST(Relations, HasManyTagOnATextFieldListsNoIds) {
  model::Lambda l;
  l.TriggerTypeID = "ltt1";
  const Relation* trigger = nullptr;
  // The list needs a variable of its own because trigger points into it after the loop.
  auto has = GetHasManys(Of(l));
  for (auto& h : has)
    if (h.Name == "triggerType") trigger = &h;
  ASSERT_NE(trigger, nullptr);
  EXPECT_EQ(trigger->Target, "lambdaTriggerType");
  // The text "ltt1" set above is not turned into a one-element list: the relation is listed with
  // its target but carries no ids.
  EXPECT_TRUE(trigger->IDs.empty());
}

TEST(Relations, Deltas) {
  model::Chassis before, after;
  before.ParentChassisID = "A";
  after.ParentChassisID = "B";
  // The same facility on both sides shows that an unchanged relation is still returned, with its
  // old and new ids equal.
  before.FacilityID = after.FacilityID = "F";
  before.ChildChassisIDs = std::vector<std::string>{"x"};
  after.ChildChassisIDs = std::vector<std::string>{"y", "z"};
  // Counts the relations checked in the loop; without it, a missing relation would skip its checks
  // and the test would still pass.
  int seen = 0;
  for (const auto& r : GetRelationDeltas(Of(before), Of(after))) {
    if (r.Name == "parent") {
      ++seen;
      EXPECT_EQ(r.ID(), "B");
      EXPECT_EQ(r.OldID(), "A");
    }
    if (r.Name == "facility") {
      ++seen;
      EXPECT_EQ(r.ID(), "F");
      EXPECT_EQ(r.OldID(), "F");
    }
    if (r.Name == "children") {
      ++seen;
      EXPECT_EQ(r.IDs, (std::vector<std::string>{"y", "z"}));
      EXPECT_EQ(r.OldIDs, (std::vector<std::string>{"x"}));
    }
  }
  EXPECT_EQ(seen, 3);
}

TEST(Names, ModelNames) {
  // The name is spelled just as relations spell their Target, as with "lambdaTriggerType" in the
  // Lambda test above.
  EXPECT_EQ(ModelNameForModel(Of(model::LambdaTriggerType{})), "lambdaTriggerType");
  EXPECT_EQ(ModelNameForModel(Of(model::ApiKey{})), "apiKey");
}

TEST(Fields, GetAndSet) {
  model::User u;
  // User has no such field: reading it yields this marker text, while writing to it ends the
  // process, as the death test below expects.
  EXPECT_EQ(GetField(Of(u), "CreatedByUserID"), "<invalid Value>");
  SetField(Of(u), "ID", std::string("u1"));
  EXPECT_EQ(GetField(Of(u), "ID"), "u1");
  model::Time t = model::Time::FromUnix(1700000000, 5);
  SetField(Of(u), "UpdatedAt", t);
  EXPECT_EQ(u.UpdatedAt, t);

  model::Chassis c;
  Relation devices{"devices", "device", "chassis", true, {"d1", "d2"}, {}, {}};
  // The relation's name "devices" leads to the field DeviceIDs, and the ids replace what that
  // field holds.
  SetRelationIDs(Of(c), devices);
  EXPECT_EQ(c.DeviceIDs, (std::vector<std::string>{"d1", "d2"}));
  // A list whose target differs from the field's tag is left alone.
  Relation wrong{"devices", "hat", {}, true, {"h1"}, {}, {}};
  SetRelationIDs(Of(c), wrong);
  EXPECT_EQ(c.DeviceIDs, (std::vector<std::string>{"d1", "d2"}));
}

// Each EXPECT_DEATH runs its statement in a child process and matches the text against what that
// process writes to stderr, so u stays unchanged here. The first case names a field User lacks,
// the second gives a Time to a field of another type; both die with the same wording.
TEST(FieldsDeathTest, SettingAMissingOrMistypedFieldPanics) {
  model::User u;
  EXPECT_DEATH(SetField(Of(u), "CreatedByUserID", std::string("x")), "Cannot set field CreatedByUserID on model");
  EXPECT_DEATH(SetField(Of(u), "Email", model::Time::Now()), "Cannot set field Email on model");
}

}  // namespace
}  // namespace fendal::odm::metadata
