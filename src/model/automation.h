/*
 * Declares plain value types whose members are public and carry no checks; what they mean to
 * storage, JSON and the API lives in the table behind each type's static Info(). A new member
 * needs a row in that table, or code working through Info() will not know it. References between
 * records are ids held as strings, while a Config holds its parts by value. Assign, Equals and the
 * hash methods are built on the tables or on a few members, and none of them loads another record.
 */
#pragma once
// Records of what runs on devices and what is shipped to them: applications,
// lambdas and trigger types, data sources, templates, file groups, stored-file
// metadata, actions and device configurations.
#include <optional>
#include <string>
#include <vector>

#include "model/field_table.h"
#include "model/types.h"
#include "util/error.h"

namespace fendal::model {

// A forward declaration is enough because Device is only taken by reference here; the source file
// includes its full definition.
struct Device;

struct Application {
  std::string ID;
  std::string Name;
  std::string RunAtDeviceID;
  Time CreatedAt;
  std::string CreatedByUserID;
  // Optional, so that no deletion is an absent value and not some special time; CreatedAt and
  // UpdatedAt are always present.
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Application& other);
};

// Has no ID of its own: it exists as an element of Lambda::LuaRocksModules and is compared by its
// contents.
struct LuaRocksModule {
  std::string Module;
  std::string Version;
  OptStringMap FileInfoIDsByModule;

  static const RecordInfo& Info();
  bool Equals(const LuaRocksModule* other) const;
};

// False when the lengths differ (absent counts as length 0), otherwise true
// when the modules at every position are equal.
bool LuaRocksModulesEqual(const std::optional<std::vector<LuaRocksModule>>& a,
                          const std::optional<std::vector<LuaRocksModule>>& b);

struct Lambda {
  std::string ID;
  std::string Description;
  OptStrings FileInfoIDs;
  // An absent list and an empty one are distinct values, but Equals treats them as the same.
  std::optional<std::vector<LuaRocksModule>> LuaRocksModules;
  std::string Name;
  std::string OwnerTeamID;
  std::string OwnerUserID;
  bool RunAtAllDevices = false;
  std::string RunAtDeviceID;
  // Compared as a set by Equals. For deployment a device needs all of these tags, and an empty or
  // absent list matches no device.
  OptStrings RunAtDevicesWithTagIDs;
  std::string Script;
  std::string ScriptContentType;
  std::string ServiceID;
  std::string TriggerTypeID;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Lambda& other);
  bool Equals(const Lambda* other) const;
  // True when the device's ID equals RunAtDeviceID, or when at least one run-at tag is set and the
  // device has all of them. Ids and tags are compared as exact text.
  bool ShouldDeployToDevice(const Device& device) const;
};

struct LambdaTriggerType {
  std::string ID;
  std::string Description;
  std::string Name;
  std::string OwnerTeamID;
  std::string OwnerUserID;
  std::string Script;
  std::string ScriptContentType;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const LambdaTriggerType& other);
  bool Equals(const LambdaTriggerType* other) const;
};

struct DataSource {
  std::string ID;
  std::string Description;
  std::string Name;
  std::string OwnerTeamID;
  std::string OwnerUserID;
  OptStringMap Properties;
  std::string Type;
  std::string URL;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const DataSource& other);
  bool Equals(const DataSource* other) const;
};

struct Template {
  std::string ID;
  std::string Contents;
  std::string Name;
  std::string ServiceID;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Template& other);
  bool Equals(const Template* other) const;
};

struct FileGroup {
  std::string ID;
  std::string Description;
  OptStrings FileInfoIDs;
  std::string Name;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const FileGroup& other);
  bool Equals(const FileGroup* other) const;
};

struct FileInfo {
  std::string ID;
  std::string Filename;
  // 32 bits wide, so it holds at most 4294967295; a larger size wraps on conversion, and
  // ComputeHash would then use the wrapped number.
  uint32_t Size = 0;
  Time CreatedAt;

  static const RecordInfo& Info();
  // MD5 of Filename followed by the decimal Size.
  Bytes ComputeHash() const;
  // MD5 of the file's contents.
  static Bytes ComputeHashForContents(const Bytes& contents);
};

// One action can name several devices through DeviceIDs, where an AgentAction names a single
// action and a single device.
struct Action {
  std::string ID;
  OptStrings DeviceIDs;
  OptStringMap Metadata;
  std::string Verb;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;

  static const RecordInfo& Info();
};

struct AgentAction {
  std::string ID;
  std::string ActionID;
  std::string ActionVerb;
  // The four flags are independent and start false; nothing in this type makes one follow from
  // another.
  bool Attempted = false;
  std::string DeviceID;
  std::string Log;
  OptStringMap Metadata;
  bool Received = false;
  bool Sent = false;
  bool Succeeded = false;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;

  static const RecordInfo& Info();
};

struct ConfigAptSource {
  std::string ArchiveType;
  OptStrings Components;
  std::string Distribution;
  std::string RepositoryURL;

  static const RecordInfo& Info();
};

struct ConfigFileDeploy {
  std::string DestPath;
  OptStrings ExcludeDirs;
  uint32_t Size = 0;
  bool Unarchive = false;
  // Optional, so that an unset count can be told from a count of 0.
  std::optional<uint32_t> UnarchiveStripComponents;
  // A plain number: the octal mode 0644 is held as 420.
  uint32_t UnixFileMode = 0;

  static const RecordInfo& Info();
};

struct ConfigBundle {
  std::optional<std::map<std::string, ConfigFileDeploy>> FileDeploys;  // keyed by stored-file id
  std::string Name;
  OptStrings PackageDependencies;

  static const RecordInfo& Info();
};

struct ConfigEndpoint {
  std::string ID;
  std::string Description;
  std::string Name;
  OptStrings SupportedProtocolSchemes;
  uint32_t TcpPort = 0;
  uint32_t UdpPort = 0;
  std::string UnixDomainSocketPath;

  static const RecordInfo& Info();
};

struct ConfigLuaModule {
  std::string Module;
  std::string ScriptFileID;

  static const RecordInfo& Info();
};

struct ConfigLambda {
  std::string ID;
  std::optional<std::vector<ConfigLuaModule>> LuaModules;
  // Refers to the script by file id, where Lambda holds the text itself in Script.
  std::string ScriptFileID;
  std::string ScriptContentType;
  std::string TriggerTypeID;

  static const RecordInfo& Info();
};

struct ConfigLambdaTriggerType {
  std::string ID;
  std::optional<std::vector<ConfigLuaModule>> LuaModules;
  std::string ScriptFileID;
  std::string ScriptContentType;

  static const RecordInfo& Info();
};

struct ConfigServiceInstance {
  std::string DashboardURL;
  OptStringMap Metadata;
  std::string PlanID;
  std::string ServiceID;

  static const RecordInfo& Info();
};

struct ConfigSystemdService {
  std::string Name;
  std::string ServiceFileID;
  bool Started = false;

  static const RecordInfo& Info();
};

// Several parts have types of their own, such as ConfigLambda for Lambda, so a field added to a
// Lambda does not appear here until it is added to the matching Config type and its table.
struct Config {
  std::string ID;
  std::string AgentID;
  OptStrings AptKeyFileIDs;
  std::optional<std::vector<ConfigAptSource>> AptSources;
  std::optional<std::vector<ConfigBundle>> Bundles;
  std::string ChassisID;
  std::string ChassisTypeID;
  std::string DeviceTypeID;
  std::optional<std::vector<ConfigEndpoint>> Endpoints;
  OptStrings FileIDs;
  // Absence has two levels: the whole list may be missing, or a single entry in it, so check both
  // before reading a FileInfo.
  std::optional<std::vector<std::optional<FileInfo>>> FileInfos;
  // ComputeHash is const and does not fill this in; whoever wants the key kept must assign it.
  OptBytes Hash;
  std::string HatID;
  std::string HatTypeID;
  std::optional<std::string> IndicatorLED;
  std::optional<std::vector<ConfigLambda>> Lambdas;
  std::optional<std::vector<ConfigLambdaTriggerType>> LambdaTriggerTypes;
  std::optional<std::vector<ConfigLuaModule>> LuaModules;
  std::optional<std::vector<ConfigServiceInstance>> ServiceInstances;
  OptStrings SubscriptionIDs;
  std::optional<std::vector<ConfigSystemdService>> SystemdServices;
  Time CreatedAt;
  std::optional<Time> DeletedAt;

  static const RecordInfo& Info();
  // The content key: the configuration's JSON text followed by the 16 bytes
  // of the MD5 digest of empty input. When the JSON text cannot be produced
  // (a time outside the years 0..9999) the key is the 16 bytes alone, given
  // with the error: auto [hash, err] = config.ComputeHash();
  struct ContentKey {
    // Filled in even on failure, so test err before using it as a key. Its length varies with the
    // configuration, so do not assume the 16 bytes of a bare MD5.
    Bytes hash;
    Error err;
  };
  // Works the JSON text out afresh on each call, so keep the result when it is needed more than
  // once.
  ContentKey ComputeHash() const;
  // The JSON text the content key is built from.
  Result<std::string> ContentJson() const;
};

}  // namespace fendal::model
