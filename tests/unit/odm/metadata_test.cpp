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
    SCOPED_TRACE(std::string(row.kind) + "." + row.relation);
    RecordPtr rec = model::NewModel(row.kind);
    ASSERT_TRUE(rec);
    InverseRelation found;
    if (row.form == kSingle) {
      const BelongsTo* rel = nullptr;
      auto rels = GetBelongsTos(Of(rec));
      for (const auto& r : rels)
        if (r.Name == row.relation) rel = &r;
      ASSERT_NE(rel, nullptr);
      EXPECT_EQ(rel->Target, row.target);
      ASSERT_TRUE(rel->Inverse.has_value());
      EXPECT_EQ(*rel->Inverse, row.inverse);
      found = FindBelongsToInverse(Of(rec), *rel);
    } else {
      const HasMany* rel = nullptr;
      auto rels = GetHasManys(Of(rec));
      for (const auto& r : rels)
        if (r.Name == row.relation) rel = &r;
      ASSERT_NE(rel, nullptr);
      EXPECT_EQ(rel->Target, row.target);
      ASSERT_TRUE(rel->Inverse.has_value());
      EXPECT_EQ(*rel->Inverse, row.inverse);
      found = FindHasManyInverse(Of(rec), *rel);
    }
    // The inverse found is the target's relation stored under the declared
    // key, of the listed form, pointing back at this kind through this field.
    if (row.inverseForm == kSingle) {
      ASSERT_TRUE(found.belongsTo.has_value());
      EXPECT_FALSE(found.hasMany.has_value());
      EXPECT_EQ(found.belongsTo->Name, row.inverse);
      EXPECT_EQ(found.belongsTo->Target, row.kind);
      EXPECT_EQ(found.belongsTo->Inverse.value_or(""), row.relation);
    } else {
      ASSERT_TRUE(found.hasMany.has_value());
      EXPECT_FALSE(found.belongsTo.has_value());
      EXPECT_EQ(found.hasMany->Name, row.inverse);
      EXPECT_EQ(found.hasMany->Target, row.kind);
      EXPECT_EQ(found.hasMany->Inverse.value_or(""), row.relation);
    }
  }
}

// No relation outside the table declares an inverse, so the table is complete.
TEST(FindInverse, TableCoversEveryDeclaredInverse) {
  size_t declared = 0;
  for (const auto& entry : model::AllModels()) {
    RecordPtr rec = entry.info->New();
    for (const auto& b : GetBelongsTos(Of(rec))) declared += b.Inverse.has_value();
    for (const auto& h : GetHasManys(Of(rec))) declared += h.Inverse.has_value();
  }
  EXPECT_EQ(declared, std::size(kInverseRows));
}

TEST(FindInverse, DeclaredInverseWinsOverOneWithout) {
  // Team's "owner" also targets users but declares no inverse; "members" does.
  model::User user;
  HasMany teams;
  for (auto& h : GetHasManys(Of(user)))
    if (h.Name == "teams") teams = h;
  InverseRelation found = FindHasManyInverse(Of(user), teams);
  ASSERT_TRUE(found.hasMany.has_value());
  EXPECT_EQ(found.hasMany->Name, "members");
}

TEST(FindInverse, FallsBackToARelationWithoutInverse) {
  model::User user;
  // No relation of Team declares the inverse "x"; the first Team relation that
  // targets users without declaring an inverse is "owner".
  HasMany rel{"x", "team", std::string("x"), {}, {}};
  InverseRelation found = FindHasManyInverse(Of(user), rel);
  ASSERT_TRUE(found.belongsTo.has_value());
  EXPECT_EQ(found.belongsTo->Name, "owner");
  // Teams point at nothing of kind "lambda" without an inverse: none found.
  model::Lambda lambda;
  BelongsTo toTeam{"y", "team", "t1", std::string("y"), ""};
  EXPECT_FALSE(FindBelongsToInverse(Of(lambda), toTeam).Found());
  // A target outside the registry has no other side.
  BelongsTo unknown{"netbootProfile", "netbootProfile", "n1", std::nullopt, ""};
  EXPECT_FALSE(FindBelongsToInverse(Of(model::Device{}), unknown).Found());
}

TEST(Relations, DeviceBelongsTosAndHasManysInFieldOrder) {
  model::Device d;
  d.ChassisID = "c1";
  d.EndpointIDs = std::vector<std::string>{"e1", "e2"};
  auto belongs = GetBelongsTos(Of(d));
  std::vector<std::string> names;
  for (auto& b : belongs) names.push_back(b.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"chassis", "config", "deviceType", "hat", "netbootProfile", "ownerTeam",
                                             "ownerUser"}));
  EXPECT_EQ(belongs[0].ID, "c1");
  EXPECT_EQ(belongs[3].ID, "");  // empty hat still listed
  EXPECT_EQ(belongs[3].Inverse.value_or(""), "device");
  EXPECT_FALSE(belongs[1].Inverse.has_value());

  auto has = GetHasManys(Of(d));
  names.clear();
  for (auto& h : has) names.push_back(h.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"compatiblePlans", "endpoints", "serviceInstances", "tags"}));
  EXPECT_EQ(has[1].IDs, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_TRUE(has[1].Inverse && has[2].Inverse);
  EXPECT_FALSE(has[0].Inverse || has[3].Inverse);
}

TEST(Relations, HasManyTagOnATextFieldListsNoIds) {
  model::Lambda l;
  l.TriggerTypeID = "ltt1";
  const HasMany* trigger = nullptr;
  auto has = GetHasManys(Of(l));
  for (auto& h : has)
    if (h.Name == "triggerType") trigger = &h;
  ASSERT_NE(trigger, nullptr);
  EXPECT_EQ(trigger->Target, "lambdaTriggerType");
  EXPECT_TRUE(trigger->IDs.empty());
}

TEST(Relations, Deltas) {
  model::Chassis before, after;
  before.ParentChassisID = "A";
  after.ParentChassisID = "B";
  before.FacilityID = after.FacilityID = "F";
  before.ChildChassisIDs = std::vector<std::string>{"x"};
  after.ChildChassisIDs = std::vector<std::string>{"y", "z"};
  int seen = 0;
  for (const auto& b : GetBelongsToDeltas(Of(before), Of(after))) {
    if (b.Name == "parent") {
      ++seen;
      EXPECT_EQ(b.ID, "B");
      EXPECT_EQ(b.OldID, "A");
    }
    if (b.Name == "facility") {
      ++seen;
      EXPECT_EQ(b.ID, "F");
      EXPECT_EQ(b.OldID, "F");
    }
  }
  for (const auto& h : GetHasManyDeltas(Of(before), Of(after)))
    if (h.Name == "children") {
      ++seen;
      EXPECT_EQ(h.IDs, (std::vector<std::string>{"y", "z"}));
      EXPECT_EQ(h.OldIDs, (std::vector<std::string>{"x"}));
    }
  EXPECT_EQ(seen, 3);
}

TEST(Names, BsonNamesAndModelNames) {
  model::Device d;
  EXPECT_EQ(GetBsonNameByGrpcName(Of(d), "owner_team_id"), "ownerTeam");
  EXPECT_EQ(GetBsonNameByGrpcName(Of(d), "id"), "_id");
  EXPECT_EQ(GetBsonNameByGrpcName(Of(d), "ownerTeam"), "");
  EXPECT_EQ(GetBsonNameByGrpcName(Of(d), "reserved_at"), "");  // no API name
  EXPECT_EQ(GetBsonName(Of(d), "OwnerTeamID"), "ownerTeam");
  EXPECT_EQ(GetBsonName(Of(d), "ID"), "_id");
  EXPECT_EQ(GetBsonName(Of(d), "NoSuchField"), "");
  EXPECT_EQ(ModelNameForModel(Of(model::LambdaTriggerType{})), "lambdaTriggerType");
  EXPECT_EQ(ModelNameForModel(Of(model::ApiKey{})), "apiKey");
}

TEST(Fields, GetAndSet) {
  model::User u;
  EXPECT_EQ(GetField(Of(u), "CreatedByUserID"), "<invalid Value>");
  SetField(Of(u), "ID", std::string("u1"));
  EXPECT_EQ(GetField(Of(u), "ID"), "u1");
  model::Time t = model::Time::FromUnix(1700000000, 5);
  SetField(Of(u), "UpdatedAt", t);
  EXPECT_EQ(u.UpdatedAt, t);

  model::Chassis c;
  HasMany devices{"devices", "device", std::string("chassis"), {"d1", "d2"}, {}};
  SetHasManyIDs(Of(c), devices);
  EXPECT_EQ(c.DeviceIDs, (std::vector<std::string>{"d1", "d2"}));
  // A list whose target differs from the field's tag is left alone.
  HasMany wrong{"devices", "hat", std::nullopt, {"h1"}, {}};
  SetHasManyIDs(Of(c), wrong);
  EXPECT_EQ(c.DeviceIDs, (std::vector<std::string>{"d1", "d2"}));
}

TEST(FieldsDeathTest, SettingAMissingOrMistypedFieldPanics) {
  model::User u;
  EXPECT_DEATH(SetField(Of(u), "CreatedByUserID", std::string("x")), "Cannot set field CreatedByUserID on model");
  EXPECT_DEATH(SetField(Of(u), "Email", model::Time::Now()), "Cannot set field Email on model");
}

// A hand-made table whose tag has a part without "=" (tables written through
// the builder cannot compile such a tag).
struct Broken {
  std::string ID;
  std::string Ref;
};
const model::FieldInfo kBrokenFields[] = {
    {.name = "Ref", .bson_key = "ref", .relation = "belongsTo=device,inverse", .kind = model::Kind::kString,
     .addr = [](void* r) -> void* { return &static_cast<Broken*>(r)->Ref; }},
};
const model::RecordInfo kBrokenInfo{.type_name = "Broken", .model_name = "broken", .fields = kBrokenFields};

TEST(RelationsDeathTest, MalformedTag) {
  Broken b;
  ConstModel m{&kBrokenInfo, &b};
  EXPECT_DEATH(GetBelongsTos(m), "Malformed tag");
  EXPECT_DEATH(GetHasManys(m), "Malformed tag");
}

}  // namespace
}  // namespace fendal::odm::metadata
