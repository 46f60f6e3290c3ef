// Every relation tag of the registered kinds and applications, row by row.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "model/model.h"

using namespace fendal::model;

namespace {

// The tag text a relation was read from.
std::string TagOf(const Relation& r) {
  // has_many alone picks the prefix, and target follows it unchanged. With has_many true, target
  // "chassis" and inverse "parent", the two lines build "hasMany=chassis,inverse=parent".
  std::string tag = std::string(r.has_many ? "hasMany=" : "belongsTo=") + std::string(r.target);
  // An empty inverse marks a one-sided relation, so the suffix is left off altogether and
  // Chassis.TagIDs comes out as plain "hasMany=tag". account_owner is not part of this text, so a
  // change to it can't show in the row comparison; the second test reads it directly.
  if (!r.inverse.empty()) tag += ",inverse=" + std::string(r.inverse);
  return tag;
}

}  // namespace

// Builds one row per relation from the field tables and compares the two sets in both directions.
// A row with an inverse has a partner on the target kind, and the inverse names the partner's
// stored key, not its field name: Chassis.ChildChassisIDs says inverse=parent, and
// Chassis.ParentChassisID is stored as "parent" with inverse=children. The loops don't follow
// these pairs, so changing one side means editing both rows by hand.
TEST(RelationTags, ExactlyTheDeclaredRelations) {
  using Row = std::tuple<std::string, std::string, std::string, std::string>;  // kind, field, key, tag
  // As this is a set, rows may stand in any order. Field and key are separate columns because one
  // can't be derived from the other: Team.OwnerUserID is stored as "owner", while
  // Chassis.OwnerUserID is stored as "ownerUser". Partners may have the same cardinality too:
  // Device.HatID and Hat.DeviceID are both belongsTo, and Team.MemberUserIDs and User.TeamIDs are
  // both hasMany.
  const std::set<Row> want = {
      {"Chassis", "ChildChassisIDs", "children", "hasMany=chassis,inverse=parent"},
      {"Chassis", "DeviceIDs", "devices", "hasMany=device,inverse=chassis"},
      {"Chassis", "FacilityID", "facility", "belongsTo=facility,inverse=chasses"},
      {"Chassis", "OwnerTeamID", "ownerTeam", "belongsTo=team,inverse=chasses"},
      {"Chassis", "ParentChassisID", "parent", "belongsTo=chassis,inverse=children"},
      {"Device", "ChassisID", "chassis", "belongsTo=chassis,inverse=devices"},
      {"Device", "EndpointIDs", "endpoints", "hasMany=endpoint,inverse=device"},
      {"Device", "HatID", "hat", "belongsTo=hat,inverse=device"},
      {"Device", "OwnerTeamID", "ownerTeam", "belongsTo=team,inverse=devices"},
      {"Device", "ServiceInstanceIDs", "serviceInstances", "hasMany=serviceInstance,inverse=devices"},
      {"Endpoint", "DeviceID", "device", "belongsTo=device,inverse=endpoints"},
      {"Endpoint", "ServiceInstanceID", "serviceInstance", "belongsTo=serviceInstance,inverse=endpoints"},
      {"Facility", "ChassisIDs", "chasses", "hasMany=chassis,inverse=facility"},
      {"Facility", "ChildFacilityIDs", "children", "hasMany=facility,inverse=parent"},
      {"Facility", "OwnerTeamID", "ownerTeam", "belongsTo=team,inverse=facilities"},
      {"Facility", "ParentFacilityID", "parent", "belongsTo=facility,inverse=children"},
      {"Hat", "DeviceID", "device", "belongsTo=device,inverse=hat"},
      {"Lambda", "OwnerTeamID", "ownerTeam", "belongsTo=team,inverse=lambdas"},
      {"Lambda", "ServiceID", "service", "belongsTo=service,inverse=lambdas"},
      {"LambdaTriggerType", "OwnerTeamID", "ownerTeam", "belongsTo=team,inverse=lambdaTriggerTypes"},
      {"LinkedAccount", "UserID", "user", "belongsTo=user,inverse=linkedAccounts"},
      {"Service", "LambdaIDs", "lambdas", "hasMany=lambda,inverse=service"},
      {"ServiceInstance", "DeviceIDs", "devices", "hasMany=device,inverse=serviceInstances"},
      {"ServiceInstance", "EndpointIDs", "endpoints", "hasMany=endpoint,inverse=serviceInstance"},
      {"ServiceInstance", "UserID", "user", "belongsTo=user,inverse=serviceInstances"},
      {"Team", "ChassisIDs", "chasses", "hasMany=chassis,inverse=ownerTeam"},
      {"Team", "DeviceIDs", "devices", "hasMany=device,inverse=ownerTeam"},
      {"Team", "FacilityIDs", "facilities", "hasMany=facility,inverse=ownerTeam"},
      {"Team", "LambdaIDs", "lambdas", "hasMany=lambda,inverse=ownerTeam"},
      {"Team", "LambdaTriggerTypeIDs", "lambdaTriggerTypes", "hasMany=lambdaTriggerType,inverse=ownerTeam"},
      {"Team", "MemberUserIDs", "members", "hasMany=user,inverse=teams"},
      {"User", "LinkedAccountIDs", "linkedAccounts", "hasMany=linkedAccount,inverse=user"},
      {"User", "ServiceInstanceIDs", "serviceInstances", "hasMany=serviceInstance,inverse=user"},
      {"User", "TeamIDs", "teams", "hasMany=team,inverse=members"},
      // One-sided.
      {"Action", "DeviceIDs", "devices", "hasMany=device"},
      {"AgentAction", "ActionID", "action", "belongsTo=action"},
      {"AgentAction", "DeviceID", "device", "belongsTo=device"},
      {"Application", "RunAtDeviceID", "runAtDevice", "belongsTo=device"},
      {"Chassis", "ChassisTypeID", "chassisType", "belongsTo=chassisType"},
      {"Chassis", "TagIDs", "tags", "hasMany=tag"},
      {"ChassisType", "ImageFileInfoID", "imageFileInfo", "belongsTo=fileInfo"},
      {"DeviceType", "ImageFileInfoID", "imageFileInfo", "belongsTo=fileInfo"},
      {"HatType", "ImageFileInfoID", "imageFileInfo", "belongsTo=fileInfo"},
      {"Service", "ImageFileInfoID", "imageFileInfo", "belongsTo=fileInfo"},
      {"DataSource", "OwnerTeamID", "ownerTeam", "belongsTo=team"},
      {"Chassis", "OwnerUserID", "ownerUser", "belongsTo=user"},
      {"DataSource", "OwnerUserID", "ownerUser", "belongsTo=user"},
      {"Device", "OwnerUserID", "ownerUser", "belongsTo=user"},
      {"Facility", "OwnerUserID", "ownerUser", "belongsTo=user"},
      {"Lambda", "OwnerUserID", "ownerUser", "belongsTo=user"},
      {"LambdaTriggerType", "OwnerUserID", "ownerUser", "belongsTo=user"},
      {"Device", "CompatiblePlanIDs", "compatiblePlans", "hasMany=plan"},
      {"Device", "ConfigID", "config", "belongsTo=config"},
      {"Device", "DeviceTypeID", "deviceType", "belongsTo=deviceType"},
      {"Device", "NetbootProfileID", "netbootProfile", "belongsTo=netbootProfile"},
      {"Device", "TagIDs", "tags", "hasMany=tag"},
      {"FileGroup", "FileInfoIDs", "fileInfos", "hasMany=fileInfo"},
      {"Lambda", "FileInfoIDs", "fileInfos", "hasMany=fileInfo"},
      {"Hat", "HatTypeID", "hatType", "belongsTo=hatType"},
      {"Invite", "TeamID", "team", "belongsTo=team"},
      {"Plan", "ServiceID", "service", "belongsTo=service"},
      {"ServiceInstance", "ServiceID", "service", "belongsTo=service"},
      {"Template", "ServiceID", "service", "belongsTo=service"},
      {"ServiceInstance", "AgentIDs", "agents", "hasMany=agent"},
      {"ServiceInstance", "PlanID", "plan", "belongsTo=plan"},
      {"ServiceInstance", "SshKeyIDs", "sshKeys", "hasMany=sshKey"},
      {"Team", "OwnerUserID", "owner", "belongsTo=user"},
      {"User", "RoleIDs", "roles", "hasMany=role"},
      {"Lambda", "TriggerTypeID", "triggerType", "hasMany=lambdaTriggerType"},
  };
  std::set<Row> got;
  // Walks the registered kinds only. Tagged fields of value records have no row in the table, so
  // walking those as well would report them as unexpected. Fields without a relation are skipped.
  for (const RecordInfo* k : RecordKinds())
    for (const FieldInfo& f : k->fields)
      if (f.relation)
        got.insert({std::string(k->type_name), std::string(f.name), std::string(f.bson_key), TagOf(f.relation)});
  // A changed tag fails twice, here as missing and below as unexpected, because the tag is part of
  // the tuple. The message gives kind and field only; the key and tag have to be looked up in the
  // table.
  for (const Row& r : want) EXPECT_TRUE(got.count(r)) << "missing " << std::get<0>(r) << "." << std::get<1>(r);
  // Without this reverse pass, a relation newly added to a kind would go unnoticed until someone
  // added its row.
  for (const Row& r : got) EXPECT_TRUE(want.count(r)) << "unexpected " << std::get<0>(r) << "." << std::get<1>(r);
  // Tags on value records stay as written (never read).
  EXPECT_EQ(TagOf(LuaRocksModule::Info().Field("FileInfoIDsByModule")->relation), "belongsTo=fileInfoByModule");
  // Value records are reached by type and field name, since the walk above doesn't visit them.
  EXPECT_EQ(TagOf(RedfishLocation::Info().Field("FacilityIDs")->relation), "hasMany=facility");
}

// The team's lists own their targets: adopting one takes it from its account
// owner, and the team's soft delete hands it to the deleter. No other list does.
TEST(RelationTags, OnlyTheTeamsOwningListsNameAnAccountOwner) {
  // Collects "Kind.Field" names, so one comparison at the end catches both a list that lost its
  // account owner and a field that gained one.
  std::set<std::string> owning;
  for (const RecordInfo* k : RecordKinds())
    for (const FieldInfo& f : k->fields)
      if (!f.relation.account_owner.empty()) {
        // The value is a stored key on the list's target, not on the team. Team.ChassisIDs points
        // at chassis, and Chassis.OwnerUserID is stored under "ownerUser"; the other four targets
        // have the same key.
        EXPECT_EQ(f.relation.account_owner, "ownerUser") << k->type_name << "." << f.name;
        owning.insert(std::string(k->type_name) + "." + std::string(f.name));
      }
  // Team.MemberUserIDs is absent although it is a list on the team: its targets are users, whose
  // partner key is "teams" and which have no "ownerUser" relation.
  EXPECT_EQ(owning, (std::set<std::string>{"Team.ChassisIDs", "Team.DeviceIDs", "Team.FacilityIDs", "Team.LambdaIDs",
                                           "Team.LambdaTriggerTypeIDs"}));
}
