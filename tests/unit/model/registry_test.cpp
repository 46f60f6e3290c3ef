// The registry, collection names and the tables' relation tags.
#include <gtest/gtest.h>

#include <set>

#include "model/model.h"

using namespace fendal::model;

TEST(Registry, ThirtyModelsInOrder) {
  std::vector<std::string> names;
  for (const auto& e : AllModels()) {
    names.emplace_back(e.name);
    EXPECT_EQ(e.name, e.info->model_name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "action", "agentAction", "apiKey", "chassis", "chassisType", "config", "dataSource",
                       "device", "deviceType", "endpoint", "facility", "fileGroup", "fileInfo", "hat", "hatType",
                       "invite", "lambda", "lambdaTriggerType", "linkedAccount", "plan", "role", "service",
                       "serviceInstance", "sshKey", "stripeCheckoutSession", "subscription", "tag", "team",
                       "template", "user"}));
  EXPECT_EQ(FindModel("application"), nullptr);
  EXPECT_EQ(FindModel("redfishComputerSystem"), nullptr);
  EXPECT_EQ(FindModel("netbootProfile"), nullptr);
  RecordPtr d = NewModel("device");
  ASSERT_TRUE(d);
  ASSERT_NE(d.As<Device>(), nullptr);
  EXPECT_EQ(d.As<Chassis>(), nullptr);
}

TEST(Registry, CollectionNames) {
  const std::pair<const char*, const char*> table[] = {
      {"action", "actions"}, {"agentAction", "agentActions"}, {"apiKey", "apiKeys"},
      {"application", "applications"}, {"chassis", "chasses"}, {"chassisType", "chassisTypes"},
      {"config", "configs"}, {"dataSource", "dataSources"}, {"device", "devices"}, {"deviceType", "deviceTypes"},
      {"endpoint", "endpoints"}, {"facility", "facilities"}, {"fileGroup", "fileGroups"}, {"fileInfo", "fs.files"},
      {"hat", "hats"}, {"hatType", "hatTypes"}, {"invite", "invites"}, {"lambda", "lambdas"},
      {"lambdaTriggerType", "lambdaTriggerTypes"}, {"linkedAccount", "linkedAccounts"}, {"plan", "plans"},
      {"redfishComputerSystem", "redfishComputerSystems"},
      {"redfishEthernetInterfaces", "redfishEthernetInterfaces"}, {"role", "roles"}, {"service", "services"},
      {"serviceInstance", "serviceInstances"}, {"sshKey", "sshKeys"}, {"subscription", "subscriptions"},
      {"tag", "tags"}, {"team", "teams"}, {"template", "templates"}, {"user", "users"},
      {"netbootProfile", "netbootProfiles"}, {"agent", "agents"}};
  for (auto [model, collection] : table) EXPECT_EQ(CollectionName(model), collection) << model;
}

TEST(FieldTables, CrossTableCheckPassesAndEveryTableIsSound) {
  EXPECT_FALSE(CheckFieldTables()) << CheckFieldTables().Text();
  for (const RecordInfo* info : AllRecordInfos()) {
    std::set<std::string_view> names, keys;
    for (const FieldInfo& f : info->fields) {
      EXPECT_TRUE(names.insert(f.name).second) << info->type_name << "." << f.name;
      EXPECT_TRUE(keys.insert(f.bson_key).second) << info->type_name << "." << f.bson_key;
      EXPECT_NE(f.ops, nullptr);
      if (f.kind == Kind::kRecord || f.kind == Kind::kOptRecord || f.kind == Kind::kRecordList ||
          f.kind == Kind::kOptRecordList || f.kind == Kind::kRecordMap) {
        EXPECT_NE(f.nested, nullptr) << info->type_name << "." << f.name;
      }
    }
    // Every record kind has its id under "_id".
    if (!info->model_name.empty() && info->Field("ID")) {
      EXPECT_EQ(info->Field("ID")->bson_key, "_id");
    }
  }
}

TEST(FieldTables, TypeErasedAccess) {
  RecordPtr r = NewModel("team");
  ASSERT_TRUE(r);
  *r.String("OwnerUserID") = "u1";
  *r.StringList("DeviceIDs") = std::vector<std::string>{"d1"};
  *r.TimeValue("CreatedAt") = Time::FromUnix(10);
  *r.OptTime("DeletedAt") = Time::FromUnix(11);
  r.ID() = "t1";
  EXPECT_EQ(r.String("DeviceIDs"), nullptr);  // wrong kind
  EXPECT_EQ(r.String("Nope"), nullptr);
  RecordPtr copy = r.Clone();
  r.As<Team>()->OwnerUserID = "changed";
  const Team* t = copy.As<Team>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ID, "t1");
  EXPECT_EQ(t->OwnerUserID, "u1");
  EXPECT_EQ(t->DeviceIDs->at(0), "d1");
  EXPECT_EQ(t->CreatedAt, Time::FromUnix(10));
  EXPECT_EQ(*t->DeletedAt, Time::FromUnix(11));
  // Lambda's trigger type carries a hasMany tag on a single id.
  const FieldInfo* trig = Lambda::Info().Field("TriggerTypeID");
  EXPECT_EQ(trig->relation, "hasMany=lambdaTriggerType");
  EXPECT_EQ(trig->kind, Kind::kString);
  EXPECT_EQ(Device::Info().FieldByApiName("owner_account_id")->bson_key, "ownerUser");
  EXPECT_EQ(Device::Info().FieldByApiName(""), nullptr);
}

// The grammar that table definitions are checked against while compiling.
#include "model/field_ops.h"
static_assert(tagcheck::Valid("belongsTo=team,inverse=devices"));
static_assert(tagcheck::Valid("inverse=devices,belongsTo=team"));
static_assert(tagcheck::Valid("hasMany=netbootProfile"));
static_assert(!tagcheck::Valid("belongsTo"));             // part without "="
static_assert(!tagcheck::Valid("belongsTo=teams"));       // unknown target
static_assert(!tagcheck::Valid("inverse=devices"));       // no target
static_assert(!tagcheck::Valid("belongsTo=team,hasMany=device"));
static_assert(!tagcheck::Valid("belongsTo=team,colour=red"));
static_assert(!tagcheck::Valid("belongsTo=team,"));
