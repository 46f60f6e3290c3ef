// The registry, collection names and the tables' relation tags.
#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <vector>

#include "model/model.h"

using namespace fendal::model;

// The whole vector is compared, so a model added, dropped or moved fails here even if its own
// entry is right. The loop also ties each entry's lookup name to the name its table carries.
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
  // These three have collection names, as the next test shows, but having one does not make a name
  // findable here: the lookup gives null, so a caller has to test the result.
  EXPECT_EQ(FindModel("application"), nullptr);
  EXPECT_EQ(FindModel("redfishComputerSystem"), nullptr);
  EXPECT_EQ(FindModel("netbootProfile"), nullptr);
  RecordPtr d = NewModel("device");
  ASSERT_TRUE(d);
  ASSERT_NE(d.As<Device>(), nullptr);
  // As checks the kind held and yields null on a mismatch, so asking a device record for a Chassis
  // does not reinterpret its memory.
  EXPECT_EQ(d.As<Chassis>(), nullptr);
}

TEST(Registry, CollectionNames) {
  // Several names do not follow from adding an s: chassis becomes chasses, facility becomes
  // facilities, redfishEthernetInterfaces stays as it is, and fileInfo maps to fs.files, the files
  // collection of GridFS's default bucket.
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
  // Made once: every ask gets the same text, which the typed form shares.
  EXPECT_EQ(CollectionName("chassis").data(), CollectionName("chassis").data());
  // Comparing data() checks for the same storage, not just equal letters; a typed form that built
  // its own copy of the text would fail.
  EXPECT_EQ(CollectionOf<Chassis>().data(), CollectionName("chassis").data());
  EXPECT_EQ(CollectionOf(FileInfo::Info()), "fs.files");
  EXPECT_EQ(CollectionName("nothingNamesThis"), "") << "only kinds and relation targets have collections";
}

TEST(Registry, EveryKindOnceRegisteredOnesFirst) {
  // The 33 are the 30 registered models followed by three unregistered kinds at indexes 30 to 32.
  // This must be an ASSERT, since the lines below index into the list and would read past the end
  // of a shorter one.
  ASSERT_EQ(RecordKinds().size(), 33u);
  for (size_t i = 0; i < AllModels().size(); ++i) EXPECT_EQ(RecordKinds()[i], AllModels()[i].info);
  EXPECT_EQ(RecordKinds()[30], &Application::Info());
  EXPECT_EQ(RecordKinds()[31], &RedfishComputerSystem::Info());
  EXPECT_EQ(RecordKinds()[32], &RedfishEthernetInterfaces::Info());
  // A table listed twice would collapse to one pointer in the set and leave it smaller than the
  // list. Taking begin and end from separate calls works only while both calls refer to the same
  // sequence.
  std::set<const RecordInfo*> distinct(AllRecordInfos().begin(), AllRecordInfos().end());
  EXPECT_EQ(distinct.size(), AllRecordInfos().size());
}

// The id and audit fields are found once per table, by name and type.
TEST(FieldTables, AuditFieldsResolvedWithTheTable) {
  const AuditFields& device = Device::Info().audit;
  EXPECT_EQ(device.id, Device::Info().Field("ID"));
  EXPECT_EQ(device.created_at, Device::Info().Field("CreatedAt"));
  EXPECT_EQ(device.created_by, Device::Info().Field("CreatedByUserID"));
  EXPECT_EQ(device.deleted_at, Device::Info().Field("DeletedAt"));
  EXPECT_EQ(device.deleted_by, Device::Info().Field("DeletedByUserID"));
  EXPECT_EQ(device.updated_at, Device::Info().Field("UpdatedAt"));
  EXPECT_EQ(device.updated_by, Device::Info().Field("UpdatedByUserID"));
  // A table lacking an audit field holds null in that slot, so code that walks the audit fields
  // has to test each pointer before using it.
  const AuditFields& user = User::Info().audit;  // a kind without a creator
  EXPECT_EQ(user.created_by, nullptr);
  EXPECT_EQ(user.deleted_by, nullptr);
  EXPECT_NE(user.updated_by, nullptr);
  const AuditFields& file = FileInfo::Info().audit;
  EXPECT_NE(file.created_at, nullptr);
  EXPECT_EQ(file.updated_at, nullptr);
  EXPECT_FALSE(ChassisCapabilities::Info().audit.id);  // a value record
}

// Hand-made tables for what the start-up check must refuse (tables written
// through the builder cannot hold a malformed tag; they fail to compile).
struct Left {
  std::string ID;
  std::string Right;
};
struct Right {
  std::string ID;
  std::string Left;
};
// Accessors of the shape FieldInfo::addr expects: from an untyped record to the address of its ID.
// The cast is unchecked, so the pointer passed must really be a Left, or a Right for the one
// below.
void* LeftID(void* r) { return &static_cast<Left*>(r)->ID; }
void* RightID(void* r) { return &static_cast<Right*>(r)->ID; }

// Sets only what the cross-table check is tried on here; ops, kind and nested keep their defaults,
// so such a field is not fit for reading or copying records.
FieldInfo HandMade(std::string_view name, std::string_view key, void* (*addr)(void*), Relation rel = {}) {
  FieldInfo f;
  f.name = name;
  f.bson_key = key;
  f.addr = addr;
  f.relation = rel;
  return f;
}
RecordInfo HandMade(std::string_view type, std::string_view model, std::span<const FieldInfo> fields) {
  RecordInfo info;
  info.type_name = type;
  info.model_name = model;
  info.fields = fields;
  // The audit pointer refers to the caller's own array element, so that array must outlive the
  // returned table. Looping by value would leave the pointer dangling. The match is by name alone,
  // whatever key the field is stored under.
  for (const FieldInfo& f : fields)
    if (f.name == "ID") info.audit.id = &f;
  return info;
}

// Left.Right claims that the field stored under "left" in the right table points back to it. That
// field exists and targets left, but its inverse is "other" where "right" is needed, so the pair
// does not close.
TEST(FieldTables, CrossTableCheckRefusesTablesThatDoNotPointBack) {
  Relation to_right, to_left;
  to_right.target = "right";
  to_right.inverse = "left";
  to_left.target = "left";
  to_left.inverse = "other";
  const FieldInfo left_fields[] = {HandMade("ID", "_id", &LeftID), HandMade("Right", "right", nullptr, to_right)};
  const FieldInfo right_fields[] = {HandMade("ID", "_id", &RightID), HandMade("Left", "left", nullptr, to_left)};
  // HandMade still records this field as the audit id because it is named ID; the error expected
  // below concerns its key, "id" instead of "_id".
  const FieldInfo no_id_fields[] = {HandMade("ID", "id", nullptr)};
  const RecordInfo left = HandMade("Left", "left", left_fields), right = HandMade("Right", "right", right_fields),
                   no_id = HandMade("NoID", "noID", no_id_fields);
  const struct {
    const char* name;
    // The tables passed in are all the check knows: with left alone, the target "right" becomes
    // unknown. Order matters too: Right.Left is also wrong, as left has no field under "other",
    // but the expected text names the fault in the table listed first.
    std::vector<const RecordInfo*> kinds;
    const char* want;
  } cases[] = {
      {"inverse points elsewhere", {&left, &right}, "Malformed tag on Left.Right: inverse left does not point back"},
      {"unknown target", {&left}, "Malformed tag on Left.Right: unknown target right"},
      {"id not under _id", {&no_id}, "Malformed tag on NoID: no ID stored under _id"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckFieldTables(c.kinds).Text(), c.want) << c.name;
}

TEST(FieldTables, CrossTableCheckPassesAndEveryTableIsSound) {
  EXPECT_FALSE(CheckFieldTables()) << CheckFieldTables().Text();
  for (const RecordInfo* info : AllRecordInfos()) {
    // Fresh sets for each table: names and keys must be unique within one table, while different
    // tables may share them. A repeat makes insert report false, and either kind of lookup would
    // then be ambiguous.
    std::set<std::string_view> names, keys;
    for (const FieldInfo& f : info->fields) {
      EXPECT_TRUE(names.insert(f.name).second) << info->type_name << "." << f.name;
      EXPECT_TRUE(keys.insert(f.bson_key).second) << info->type_name << "." << f.bson_key;
      EXPECT_NE(f.ops, nullptr);
      // These five kinds hold other records, singly, in a list or in a map, and need the nested
      // table to describe them.
      if (f.kind == Kind::kRecord || f.kind == Kind::kOptRecord || f.kind == Kind::kRecordList ||
          f.kind == Kind::kOptRecordList || f.kind == Kind::kRecordMap) {
        EXPECT_NE(f.nested, nullptr) << info->type_name << "." << f.name;
      }
    }
    // Every record kind has its id under "_id".
    if (!info->model_name.empty() && info->Field("ID")) {
      // Reached only by tables with both a model name and an ID field; value records are passed
      // over.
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
  // A typed accessor gives null both for a field of another kind and for an unknown name. The
  // unchecked dereferences above therefore rely on the Team table having those names with those
  // kinds.
  EXPECT_EQ(r.String("DeviceIDs"), nullptr);  // wrong kind
  EXPECT_EQ(r.String("Nope"), nullptr);
  // The copy is taken before the original changes, so finding "u1" in it afterwards proves that
  // the two share no string.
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
  EXPECT_TRUE(trig->relation.has_many);
  EXPECT_EQ(trig->relation.target, "lambdaTriggerType");
  EXPECT_EQ(trig->kind, Kind::kString);
  // One field goes by different names: the API's owner_account_id is stored as ownerUser. Some
  // fields have no API name, so an empty query has to find nothing instead of one of those.
  EXPECT_EQ(Device::Info().FieldByApiName("owner_account_id")->bson_key, "ownerUser");
  EXPECT_EQ(Device::Info().FieldByApiName(""), nullptr);
}

TEST(FieldTables, StoredKeysByFieldNameAndApiName) {
  const RecordInfo& d = Device::Info();
  // The same stored key is reached from two sides, the API's owner_team_id and the member name
  // OwnerTeamID. Each lookup takes its own spelling only: the stored key ownerTeam is refused as
  // an API name. Failure is an empty string, which callers must test for before using it as a key.
  EXPECT_EQ(GetBsonNameByGrpcName(d, "owner_team_id"), "ownerTeam");
  EXPECT_EQ(GetBsonNameByGrpcName(d, "id"), "_id");
  EXPECT_EQ(GetBsonNameByGrpcName(d, "ownerTeam"), "");
  EXPECT_EQ(GetBsonNameByGrpcName(d, "reserved_at"), "");  // no API name
  EXPECT_EQ(GetBsonName(d, "OwnerTeamID"), "ownerTeam");
  EXPECT_EQ(GetBsonName(d, "ID"), "_id");
  EXPECT_EQ(GetBsonName(d, "NoSuchField"), "");
}

// The grammar that table definitions are checked against while compiling.
#include "model/field_ops.h"
// Parts may come in either order, and the inverse may be left out. A target needs no registry
// entry: netbootProfile is accepted although FindModel does not know it.
static_assert(tagcheck::Valid("belongsTo=team,inverse=devices"));
static_assert(tagcheck::Valid("inverse=devices,belongsTo=team"));
static_assert(tagcheck::Valid("hasMany=netbootProfile"));
static_assert(!tagcheck::Valid("belongsTo"));             // part without "="
static_assert(!tagcheck::Valid("belongsTo=teams"));       // unknown target
static_assert(!tagcheck::Valid("inverse=devices"));       // no target
// Two targets in one tag conflict, an unknown part name is refused, and a trailing comma leaves an
// empty last part, which has no "=".
static_assert(!tagcheck::Valid("belongsTo=team,hasMany=device"));
static_assert(!tagcheck::Valid("belongsTo=team,colour=red"));
static_assert(!tagcheck::Valid("belongsTo=team,"));
static_assert(tagcheck::Parse("hasMany=device,inverse=chassis").has_many);
static_assert(tagcheck::Parse("hasMany=device,inverse=chassis").target == "device");
static_assert(tagcheck::Parse("hasMany=device,inverse=chassis").inverse == "chassis");
// has_many tells the two relation forms apart, and an omitted inverse parses as empty text.
static_assert(!tagcheck::Parse("belongsTo=team").has_many && tagcheck::Parse("belongsTo=team").inverse.empty());
