/*
 * Describes the record types to generic code and builds their behaviour on that description. A
 * constexpr table ties a record's members to their stored, JSON and API names; MakeRecordInfo
 * wraps the table and the type's Info() hands it out. Assign and Equals go through AssignExcept
 * and EqualsExcept, naming the fields to leave aside, while ContentJson gives Info() to RecordJson
 * and ComputeHash turns the resulting text into a content key. An edit to a row can therefore
 * reach stored documents, API names and content keys alike.
 */
#include "model/automation.h"

#include "model/audit_fields.h"
#include "model/field_ops.h"
#include "model/inventory.h"
#include "model/record_ops.h"
#include "util/md5.h"
#include "util/stringarray.h"

namespace fendal::model {

namespace {

// A row gives the member, its field name, then its key in the stored document. The field name is
// also the string by which Assign and Equals leave a field aside, so RunAtDeviceID here and in
// Application::Assign must change together.
constexpr FieldInfo kApplicationFields[] = {
    F<&Application::ID>("ID", "_id").Omit().Api("id"),
    F<&Application::Name>("Name", "name").Api("name"),
    F<&Application::RunAtDeviceID>("RunAtDeviceID", "runAtDevice").Omit().Api("run_at_device_id").Rel("belongsTo=device"),
    FENDAL_AUDIT_FULL(Application),
};

// No row has Omit, so a module held inside a Lambda is stored with all three keys even when a
// value is empty.
constexpr FieldInfo kLuaRocksModuleFields[] = {
    F<&LuaRocksModule::Module>("Module", "module").Api("module"),
    F<&LuaRocksModule::Version>("Version", "version").Api("version"),
    F<&LuaRocksModule::FileInfoIDsByModule>("FileInfoIDsByModule", "fileInfosByModule").Api("file_info_ids_by_module").Rel("belongsTo=fileInfoByModule"),
};

// One field goes by several names, and they do not follow from each other: OwnerUserID is stored
// as ownerUser but is owner_account_id in the API, while FileInfoIDs is stored as fileInfos and is
// file_info_ids in the API. Changing a stored key cuts the field off from documents already
// written under the old one.
constexpr FieldInfo kLambdaFields[] = {
    F<&Lambda::ID>("ID", "_id").Omit().Api("id"),
    F<&Lambda::Description>("Description", "description").Omit().Api("description"),
    F<&Lambda::FileInfoIDs>("FileInfoIDs", "fileInfos").Omit().Api("file_info_ids").Rel("hasMany=fileInfo"),
    F<&Lambda::LuaRocksModules>("LuaRocksModules", "luaRocksModules").Omit().Api("luarocks_modules"),
    F<&Lambda::Name>("Name", "name").Api("name"),
    F<&Lambda::OwnerTeamID>("OwnerTeamID", "ownerTeam").Omit().Api("owner_team_id").Rel("belongsTo=team,inverse=lambdas"),
    F<&Lambda::OwnerUserID>("OwnerUserID", "ownerUser").Omit().Api("owner_account_id").Rel("belongsTo=user"),
    F<&Lambda::RunAtAllDevices>("RunAtAllDevices", "runAtAllDevices").Api("run_at_all_devices"),
    F<&Lambda::RunAtDeviceID>("RunAtDeviceID", "runAtDevice").Omit().Api("run_at_device_id"),
    F<&Lambda::RunAtDevicesWithTagIDs>("RunAtDevicesWithTagIDs", "runAtDevicesWithTags").Omit().Api("run_at_devices_with_tag_ids"),
    F<&Lambda::Script>("Script", "script").Api("script"),
    F<&Lambda::ScriptContentType>("ScriptContentType", "scriptContentType").Api("script_content_type"),
    F<&Lambda::ServiceID>("ServiceID", "service").Omit().Api("service_id").Rel("belongsTo=service,inverse=lambdas"),
    F<&Lambda::TriggerTypeID>("TriggerTypeID", "triggerType").Omit().Api("trigger_type_id").Rel("hasMany=lambdaTriggerType"),
    FENDAL_AUDIT_FULL(Lambda),
};

// Script and ScriptContentType have Omit here but not in the Lambda table: a trigger type without
// a script is stored without the two keys, a lambda without one is stored with empty values.
constexpr FieldInfo kLambdaTriggerTypeFields[] = {
    F<&LambdaTriggerType::ID>("ID", "_id").Omit().Api("id"),
    F<&LambdaTriggerType::Description>("Description", "description").Api("description"),
    F<&LambdaTriggerType::Name>("Name", "name").Api("name"),
    F<&LambdaTriggerType::OwnerTeamID>("OwnerTeamID", "ownerTeam").Omit().Api("owner_team_id").Rel("belongsTo=team,inverse=lambdaTriggerTypes"),
    F<&LambdaTriggerType::OwnerUserID>("OwnerUserID", "ownerUser").Omit().Api("owner_account_id").Rel("belongsTo=user"),
    F<&LambdaTriggerType::Script>("Script", "script").Omit().Api("script"),
    F<&LambdaTriggerType::ScriptContentType>("ScriptContentType", "scriptContentType").Omit().Api("script_content_type"),
    FENDAL_AUDIT_FULL(LambdaTriggerType),
};

constexpr FieldInfo kDataSourceFields[] = {
    F<&DataSource::ID>("ID", "_id").Omit().Api("id"),
    F<&DataSource::Description>("Description", "description").Omit().Api("description"),
    F<&DataSource::Name>("Name", "name").Api("name"),
    F<&DataSource::OwnerTeamID>("OwnerTeamID", "ownerTeam").Omit().Api("owner_team_id").Rel("belongsTo=team"),
    F<&DataSource::OwnerUserID>("OwnerUserID", "ownerUser").Omit().Api("owner_account_id").Rel("belongsTo=user"),
    F<&DataSource::Properties>("Properties", "properties").Omit().Api("properties"),
    F<&DataSource::Type>("Type", "type").Api("type"),
    F<&DataSource::URL>("URL", "url").Api("url"),
    FENDAL_AUDIT_FULL(DataSource),
};

// The ID row has no Omit, unlike the _id rows of the other tables here, so a template's _id is
// written even when it is empty.
constexpr FieldInfo kTemplateFields[] = {
    F<&Template::ID>("ID", "_id").Api("id"),
    F<&Template::Contents>("Contents", "contents").Api("contents"),
    F<&Template::Name>("Name", "name").Api("name"),
    F<&Template::ServiceID>("ServiceID", "service").Omit().Api("service_id").Rel("belongsTo=service"),
    FENDAL_AUDIT_FULL(Template),
};

constexpr FieldInfo kFileGroupFields[] = {
    F<&FileGroup::ID>("ID", "_id").Omit().Api("id"),
    F<&FileGroup::Description>("Description", "description").Omit().Api("description"),
    F<&FileGroup::FileInfoIDs>("FileInfoIDs", "fileInfos").Omit().Api("file_info_ids").Rel("hasMany=fileInfo"),
    F<&FileGroup::Name>("Name", "name").Api("name"),
    FENDAL_AUDIT_FULL(FileGroup),
};

// In JSON text a FileInfo is written under its field names, every member always.
constexpr FieldInfo kFileInfoFields[] = {
    F<&FileInfo::ID>("ID", "_id").Omit().Json("ID"),
    F<&FileInfo::Filename>("Filename", "filename").Omit().Json("Filename"),
    F<&FileInfo::Size>("Size", "size").Json("Size"),
    F<&FileInfo::CreatedAt>("CreatedAt", "createdAt").Json("CreatedAt"),
};

// The rows are written by hand because Action has no UpdatedAt or UpdatedByUserID member, and both
// audit groups name those, so neither would compile here.
constexpr FieldInfo kActionFields[] = {
    F<&Action::ID>("ID", "_id").Omit().JsonOmit("id"),
    F<&Action::DeviceIDs>("DeviceIDs", "devices").Omit().Rel("hasMany=device"),
    F<&Action::Metadata>("Metadata", "metadata").Omit(),
    F<&Action::Verb>("Verb", "verb"),
    F<&Action::CreatedAt>("CreatedAt", "createdAt"),
    F<&Action::CreatedByUserID>("CreatedByUserID", "createdBy"),
    F<&Action::DeletedAt>("DeletedAt", "deletedAt").Omit(),
    F<&Action::DeletedByUserID>("DeletedByUserID", "deletedBy").Omit(),
};

// The four progress flags have no Omit, so a false is stored as a false and not as a missing key.
// The times are listed by hand since the record holds no user ids for an audit group to point at.
constexpr FieldInfo kAgentActionFields[] = {
    F<&AgentAction::ID>("ID", "_id").Omit().JsonOmit("id"),
    F<&AgentAction::ActionID>("ActionID", "action").Rel("belongsTo=action"),
    F<&AgentAction::ActionVerb>("ActionVerb", "actionVerb"),
    F<&AgentAction::Attempted>("Attempted", "attempted"),
    F<&AgentAction::DeviceID>("DeviceID", "device").Rel("belongsTo=device"),
    F<&AgentAction::Log>("Log", "log"),
    F<&AgentAction::Metadata>("Metadata", "metadata").Omit(),
    F<&AgentAction::Received>("Received", "received"),
    F<&AgentAction::Sent>("Sent", "sent"),
    F<&AgentAction::Succeeded>("Succeeded", "succeeded"),
    F<&AgentAction::CreatedAt>("CreatedAt", "createdAt"),
    F<&AgentAction::UpdatedAt>("UpdatedAt", "updatedAt").Omit(),
    F<&AgentAction::DeletedAt>("DeletedAt", "deletedAt").Omit(),
};

// Configuration value records: the JSON key equals the stored key unless the
// row says otherwise.
#define C(T, Field, key) F<&T::Field>(#Field, key).Json(key)
// Takes the field name from the member itself and uses one key for both forms:
// C_OMIT(ConfigAptSource, Distribution, "distribution") becomes a row named Distribution, with the
// key distribution in the document and in the JSON text, left out of both when empty.
#define C_OMIT(T, Field, key) F<&T::Field>(#Field, key).Omit().JsonOmit(key)

constexpr FieldInfo kConfigAptSourceFields[] = {
    C(ConfigAptSource, ArchiveType, "archiveType"),
    C(ConfigAptSource, Components, "components"),
    C_OMIT(ConfigAptSource, Distribution, "distribution"),
    C(ConfigAptSource, RepositoryURL, "repositoryUrl"),
};
// UnarchiveStripComponents is left out of both forms when absent, while Size and UnixFileMode are
// written even at 0.
constexpr FieldInfo kConfigFileDeployFields[] = {
    C(ConfigFileDeploy, DestPath, "destPath"),
    C(ConfigFileDeploy, ExcludeDirs, "excludeDirs"),
    C(ConfigFileDeploy, Size, "size"),
    C(ConfigFileDeploy, Unarchive, "unarchive"),
    C_OMIT(ConfigFileDeploy, UnarchiveStripComponents, "unarchiveStripComponents"),
    C(ConfigFileDeploy, UnixFileMode, "unixFileMode"),
};
constexpr FieldInfo kConfigBundleFields[] = {
    C_OMIT(ConfigBundle, FileDeploys, "fileDeploys"),
    C(ConfigBundle, Name, "name"),
    C_OMIT(ConfigBundle, PackageDependencies, "packageDependencies"),
};
// The last three rows cannot use C_OMIT, which would put the stored key into the JSON text as
// well: UnixDomainSocketPath is stored as uds, written in JSON under its field name and called
// uds_path in the API.
constexpr FieldInfo kConfigEndpointFields[] = {
    C(ConfigEndpoint, ID, "id"),
    C_OMIT(ConfigEndpoint, Description, "description"),
    C(ConfigEndpoint, Name, "name"),
    C_OMIT(ConfigEndpoint, SupportedProtocolSchemes, "supportedProtocolSchemes"),
    // No JSON keys of their own: named by the field names, always written.
    F<&ConfigEndpoint::TcpPort>("TcpPort", "tcpPort").Omit().Json("TcpPort").Api("tcp_port"),
    F<&ConfigEndpoint::UdpPort>("UdpPort", "udpPort").Omit().Json("UdpPort").Api("udp_port"),
    F<&ConfigEndpoint::UnixDomainSocketPath>("UnixDomainSocketPath", "uds").Omit().Json("UnixDomainSocketPath").Api("uds_path"),
};
constexpr FieldInfo kConfigLuaModuleFields[] = {
    C(ConfigLuaModule, Module, "module"),
    C_OMIT(ConfigLuaModule, ScriptFileID, "scriptFile"),
};
// LuaModules is written even when the lambda has none, but an empty ScriptFileID drops its key;
// the trigger type table below does the same.
constexpr FieldInfo kConfigLambdaFields[] = {
    C(ConfigLambda, ID, "id"),
    C(ConfigLambda, LuaModules, "luaModules"),
    C_OMIT(ConfigLambda, ScriptFileID, "scriptFile"),
    C(ConfigLambda, ScriptContentType, "scriptContentType"),
    C(ConfigLambda, TriggerTypeID, "triggerType"),
};
constexpr FieldInfo kConfigLambdaTriggerTypeFields[] = {
    C(ConfigLambdaTriggerType, ID, "id"),
    C(ConfigLambdaTriggerType, LuaModules, "luaModules"),
    C_OMIT(ConfigLambdaTriggerType, ScriptFileID, "scriptFile"),
    C(ConfigLambdaTriggerType, ScriptContentType, "scriptContentType"),
};
constexpr FieldInfo kConfigServiceInstanceFields[] = {
    C(ConfigServiceInstance, DashboardURL, "dashboardUrl"),
    C(ConfigServiceInstance, Metadata, "metadata"),
    C(ConfigServiceInstance, PlanID, "plan"),
    C(ConfigServiceInstance, ServiceID, "service"),
};
constexpr FieldInfo kConfigSystemdServiceFields[] = {
    C(ConfigSystemdService, Name, "name"),
    // Left out of the document when empty, but always in the JSON text.
    F<&ConfigSystemdService::ServiceFileID>("ServiceFileID", "serviceFile").Omit().Json("serviceFile"),
    C_OMIT(ConfigSystemdService, Started, "started"),
};
// ComputeHash builds on the JSON text made from this table and from the tables of the nested
// Config records. Renaming a JSON key, or swapping C for C_OMIT, can give an unchanged
// configuration a new content key. The ID row overrides the key set by the macro, so _id in the
// document is id in JSON. Hash and DeletedAt use F directly and are given no JSON key.
constexpr FieldInfo kConfigFields[] = {
    C_OMIT(Config, ID, "_id").JsonOmit("id"),
    C(Config, AgentID, "agent"),
    C_OMIT(Config, AptKeyFileIDs, "aptKeyFiles"),
    C_OMIT(Config, AptSources, "aptSources"),
    C_OMIT(Config, Bundles, "bundles"),
    C_OMIT(Config, ChassisID, "chassis"),
    C_OMIT(Config, ChassisTypeID, "chassisType"),
    C_OMIT(Config, DeviceTypeID, "deviceType"),
    C_OMIT(Config, Endpoints, "endpoints"),
    C_OMIT(Config, FileIDs, "files"),
    C_OMIT(Config, FileInfos, "fileInfos"),
    F<&Config::Hash>("Hash", "hash"),
    C_OMIT(Config, HatID, "hat"),
    C_OMIT(Config, HatTypeID, "hatType"),
    C_OMIT(Config, IndicatorLED, "indicatorLED"),
    C_OMIT(Config, Lambdas, "lambdas"),
    C_OMIT(Config, LambdaTriggerTypes, "lambdaTriggerTypes"),
    C_OMIT(Config, LuaModules, "luaModules"),
    C_OMIT(Config, ServiceInstances, "serviceInstances"),
    C_OMIT(Config, SubscriptionIDs, "subscriptions"),
    C_OMIT(Config, SystemdServices, "systemdServices"),
    C(Config, CreatedAt, "createdAt"),
    F<&Config::DeletedAt>("DeletedAt", "deletedAt").Omit(),
};
#undef C
#undef C_OMIT

// Pastes the type name into the constant's name and also passes it as text, so INFO(Lambda, ...)
// defines kLambdaInfo with the name "Lambda". Being constexpr, the constants are ready before any
// dynamic initialization, so Info() may be called from another file's static initializers.
#define INFO(T, model, table) constexpr RecordInfo k##T##Info = MakeRecordInfo<T, table>(#T, model)
INFO(Application, "application", kApplicationFields);
INFO(LuaRocksModule, "", kLuaRocksModuleFields);
INFO(Lambda, "lambda", kLambdaFields);
INFO(LambdaTriggerType, "lambdaTriggerType", kLambdaTriggerTypeFields);
INFO(DataSource, "dataSource", kDataSourceFields);
INFO(Template, "template", kTemplateFields);
INFO(FileGroup, "fileGroup", kFileGroupFields);
INFO(FileInfo, "fileInfo", kFileInfoFields);
INFO(Action, "action", kActionFields);
INFO(AgentAction, "agentAction", kAgentActionFields);
INFO(ConfigAptSource, "", kConfigAptSourceFields);
INFO(ConfigFileDeploy, "", kConfigFileDeployFields);
INFO(ConfigBundle, "", kConfigBundleFields);
INFO(ConfigEndpoint, "", kConfigEndpointFields);
INFO(ConfigLuaModule, "", kConfigLuaModuleFields);
INFO(ConfigLambda, "", kConfigLambdaFields);
INFO(ConfigLambdaTriggerType, "", kConfigLambdaTriggerTypeFields);
INFO(ConfigServiceInstance, "", kConfigServiceInstanceFields);
INFO(ConfigSystemdService, "", kConfigSystemdServiceFields);
INFO(Config, "config", kConfigFields);
#undef INFO

}  // namespace

// Must stand outside the unnamed namespace, since it defines members of types declared in
// fendal::model, and after the INFO lines, whose constants it names. The reference returned stays
// valid for the whole run.
#define DEFINE_INFO(T) \
  const RecordInfo& T::Info() { return k##T##Info; }
DEFINE_INFO(Application)
DEFINE_INFO(LuaRocksModule)
DEFINE_INFO(Lambda)
DEFINE_INFO(LambdaTriggerType)
DEFINE_INFO(DataSource)
DEFINE_INFO(Template)
DEFINE_INFO(FileGroup)
DEFINE_INFO(FileInfo)
DEFINE_INFO(Action)
DEFINE_INFO(AgentAction)
DEFINE_INFO(ConfigAptSource)
DEFINE_INFO(ConfigFileDeploy)
DEFINE_INFO(ConfigBundle)
DEFINE_INFO(ConfigEndpoint)
DEFINE_INFO(ConfigLuaModule)
DEFINE_INFO(ConfigLambda)
DEFINE_INFO(ConfigLambdaTriggerType)
DEFINE_INFO(ConfigServiceInstance)
DEFINE_INFO(ConfigSystemdService)
DEFINE_INFO(Config)
#undef DEFINE_INFO

// ---------------------------------------------------------------- Assign

void Application::Assign(const Application& o) { AssignExcept(*this, o, {"RunAtDeviceID"}); }
// The empty list leaves no field aside, where Application passes RunAtDeviceID. The same holds for
// the four below.
void Lambda::Assign(const Lambda& o) { AssignExcept(*this, o, {}); }
void LambdaTriggerType::Assign(const LambdaTriggerType& o) { AssignExcept(*this, o, {}); }
void DataSource::Assign(const DataSource& o) { AssignExcept(*this, o, {}); }
void Template::Assign(const Template& o) { AssignExcept(*this, o, {}); }
void FileGroup::Assign(const FileGroup& o) { AssignExcept(*this, o, {}); }

// ---------------------------------------------------------------- Equals

bool LuaRocksModule::Equals(const LuaRocksModule* o) const {
  // The map deep: both absent, or the same keys mapping to the same ids.
  return o && Module == o->Module && Version == o->Version && FileInfoIDsByModule == o->FileInfoIDsByModule;
}

bool LuaRocksModulesEqual(const std::optional<std::vector<LuaRocksModule>>& a,
                          const std::optional<std::vector<LuaRocksModule>>& b) {
  // Counting an absent list as 0 makes absent and empty equal. It also guards the loop: with
  // equal, nonzero counts both lists are present, and with 0 the loop body, which dereferences
  // them, is not entered.
  const size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  // Order counts here: modules x, y against y, x are unequal, unlike the run-at tags of a Lambda.
  for (size_t i = 0; i < na; ++i)
    if (!(*a)[i].Equals(&(*b)[i])) return false;
  return true;
}

// Three steps, cheapest to reason about first: the plain fields through the table, then the two
// lists that need a rule of their own. A null argument is unequal.
bool Lambda::Equals(const Lambda* o) const {
  // The two names must match the field names in kLambdaFields; each is a field compared by its own
  // rule below, and one added here without such a step would no longer count towards equality.
  if (!o || !EqualsExcept(*this, *o, {"LuaRocksModules", "RunAtDevicesWithTagIDs"})) return false;
  if (!LuaRocksModulesEqual(LuaRocksModules, o->LuaRocksModules)) return false;
  // Run-at tags as sets: order and repetition do not count, absent equals empty.
  static const std::vector<std::string> kNone;
  // Tags a, b, b against b, a leave an empty difference, so the lambdas are equal; a, b against a
  // leaves b, so they are not.
  return stringarray::SymmetricDifference(RunAtDevicesWithTagIDs.value_or(kNone),
                                          o->RunAtDevicesWithTagIDs.value_or(kNone))
      .empty();
}

// The null test comes first, so && stops before o is dereferenced, here and in the three below.
bool LambdaTriggerType::Equals(const LambdaTriggerType* o) const { return o && EqualsExcept(*this, *o, {}); }
bool DataSource::Equals(const DataSource* o) const { return o && EqualsExcept(*this, *o, {}); }
bool Template::Equals(const Template* o) const { return o && EqualsExcept(*this, *o, {}); }
bool FileGroup::Equals(const FileGroup* o) const { return o && EqualsExcept(*this, *o, {}); }

// ---------------------------------------------------------------- others

bool Lambda::ShouldDeployToDevice(const Device& device) const {
  // A direct match on the device id is enough by itself; the tags are not looked at.
  if (RunAtDeviceID == device.ID) return true;
  // Without this test a lambda with no tags would pass the loop below without a single check and
  // be deployed to every device.
  if (!RunAtDevicesWithTagIDs || RunAtDevicesWithTagIDs->empty()) return false;
  static const std::vector<std::string> kNone;
  // Both branches are const lvalues of the same type, so this binds to the device's own list or to
  // kNone without copying; kNone is static and outlives the reference.
  const auto& tags = device.TagIDs ? *device.TagIDs : kNone;
  // The device must carry every tag of the lambda, and may carry more. Tags a, b match a device
  // with a, b, c but not one with a, c; a device without tags fails at the first one.
  for (const auto& t : *RunAtDevicesWithTagIDs)
    if (!stringarray::Contains(tags, t)) return false;
  return true;
}

// The size is appended as decimal text with nothing between: report.txt with size 42 hashes the
// bytes of report.txt42. ID and CreatedAt do not enter, so records that differ only there hash
// alike.
Bytes FileInfo::ComputeHash() const { return MD5Digest(Filename + std::to_string(Size)); }

// Independent of any record: neither name nor size is mixed in, so the result cannot be compared
// with that of ComputeHash.
Bytes FileInfo::ComputeHashForContents(const Bytes& contents) { return MD5Digest(contents); }

// Produces either the whole text or an error; text written before a failure is dropped with the
// local string.
Result<std::string> Config::ContentJson() const {
  std::string out;
  if (Error err = RecordJson(Info(), this, &out)) return err;
  return out;
}

Config::ContentKey Config::ComputeHash() const {
  // The digest is of empty input, not of the JSON text: stored keys depend on
  // this exact form.
  const Bytes empty_digest = MD5Digest("");
  // Uses the same function callers can reach, so the text they see is byte for byte the one in the
  // key.
  auto json = ContentJson();
  // The digest still goes out with the error, so a caller that looks only at the bytes gets the
  // same 16 for every configuration that fails.
  if (!json.ok()) return {empty_digest, json.error()};
  // The key holds the text itself, not a digest of it, so its length follows the configuration:
  // 300 bytes of JSON give a key of 316.
  Bytes out(json->begin(), json->end());
  // The digest goes after the text; putting it first would change every key and stop it matching
  // those already stored.
  out.insert(out.end(), empty_digest.begin(), empty_digest.end());
  return {std::move(out), {}};
}

}  // namespace fendal::model
