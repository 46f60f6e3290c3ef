#pragma once
// The filters of the list queries. Every field adds one condition and all
// conditions hold together; an absent optional field or an empty list adds
// none. A text condition whose value is exactly kNilValue asks for the records
// that lack that stored key (which fields accept it is up to each query).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/types.h"

namespace fendal::dao {

inline constexpr const char* kNilValue = "{{nil}}";

// Stored key -> inclusion (1). Empty: whole records. `none` marks the
// projection of a caller that asks for no projection at all, as the
// related-record loading does (the list handlers pass theirs, possibly
// empty); both read whole records, but the caching wrappers write copies only
// of the results of the first. The mark is part of the value, so copies keep it.
struct Projection : std::map<std::string, int32_t> {
  using std::map<std::string, int32_t>::map;
  bool none = false;
};

inline Projection NoProjection() {
  Projection p;
  p.none = true;
  return p;
}
inline bool IsNoProjection(const Projection& projection) { return projection.none && projection.empty(); }

// Records owned by the account or by one of the teams (an empty list names no team).
struct OwnerUserIDOrOneOfOwnerTeamIDs {
  std::string UserID;
  std::vector<std::string> TeamIDs;
};

// Stored key -> value; each entry is an equality condition.
using FieldConditions = std::map<std::string, model::Any>;

struct AgentActionFilter {
  std::optional<std::string> ActionID;
  std::optional<std::string> ActionVerb;
  std::optional<std::string> DeviceID;
  std::optional<bool> Sent;
  std::optional<bool> Received;
  std::optional<bool> Attempted;
  std::optional<bool> Succeeded;
};

struct ApiKeyFilter {
  std::optional<std::string> CreatedByUserID;
  std::optional<std::string> PrivateKey;
};

struct ApplicationFilter {
  std::optional<std::string> CreatedByUserID;
};

struct ChassisFilter {
  std::optional<std::string> AssetTag;
  std::optional<std::string> ChassisTypeID;
  std::optional<std::string> CreatedByUserID;
  std::optional<std::string> FacilityID;
  std::optional<FieldConditions> Fields;
  std::optional<std::string> ID;
  std::vector<std::string> IDs;
  std::optional<std::string> Name;
  std::optional<std::string> OwnerTeamID;
  std::optional<std::string> OwnerUserID;
  std::optional<dao::OwnerUserIDOrOneOfOwnerTeamIDs> OwnerUserIDOrOneOfOwnerTeamIDs;
  std::optional<std::string> ParentChassisID;
  std::vector<std::string> TagIDs;  // carried, applied by no query
  std::optional<std::string> Type;
};

struct ChassisTypeFilter {
  std::vector<std::string> IDs;
  std::optional<std::string> Type;
};

struct DataSourceFilter {
  std::optional<std::string> Name;
  std::optional<std::string> OwnerTeamID;
  std::optional<std::string> OwnerUserID;
};

struct DeviceFilter {
  std::optional<std::string> AgentID;
  std::optional<std::string> AssetTag;
  std::optional<std::string> ChassisID;
  std::optional<std::string> CreatedByOrOwnerUserID;
  std::optional<std::string> CreatedByUserID;
  std::optional<std::string> DeviceTypeID;
  std::optional<FieldConditions> Fields;
  std::optional<std::string> ID;
  std::vector<std::string> IDs;
  std::optional<std::string> MacAddr;
  std::vector<std::string> MacAddrs;
  std::optional<std::string> Name;
  std::optional<std::string> OwnerTeamID;
  std::optional<std::string> OwnerUserID;
  std::optional<dao::OwnerUserIDOrOneOfOwnerTeamIDs> OwnerUserIDOrOneOfOwnerTeamIDs;
  std::optional<std::string> SerialNumber;
  std::vector<std::string> TagIDs;  // carried, applied by no query
};

struct DeviceTypeFilter {
  std::vector<std::string> IDs;
};

struct EndpointFilter {
  std::optional<std::string> DeviceID;
  std::optional<std::string> Name;
  std::optional<std::string> OwnerServiceInstanceID;
  std::optional<std::string> ServiceInstanceID;
};

struct FacilityFilter {
  std::optional<std::string> CreatedByUserID;
  std::vector<std::string> IDs;
  std::optional<std::string> OwnerTeamID;
  std::optional<std::string> OwnerUserID;
  std::optional<dao::OwnerUserIDOrOneOfOwnerTeamIDs> OwnerUserIDOrOneOfOwnerTeamIDs;
};

struct FileGroupFilter {
  std::optional<std::string> CreatedByUserID;
};

struct FileInfoFilter {
  // File contents: matches the stored MD5 digest of these bytes (empty: no condition).
  model::Bytes Contents;
  std::optional<std::string> Filename;
  // An MD5 digest; decides over Contents (empty: no condition).
  model::Bytes Hash;
  std::vector<std::string> IDs;
  std::optional<uint32_t> Length;
};

struct HatFilter {
  std::optional<std::string> CreatedByUserID;
};

struct HatTypeFilter {};

struct InviteFilter {
  std::optional<std::string> CreatedByUserID;
  std::optional<std::string> RecipientEmail;
  std::optional<std::string> TeamID;
  std::optional<std::string> Type;
};

struct LambdaFilter {
  std::optional<std::string> Name;
  std::optional<std::string> RunAtDeviceID;
  std::optional<std::string> ServiceID;
  std::optional<std::string> TriggerTypeID;
  std::optional<std::string> OwnerTeamID;
  std::optional<std::string> OwnerUserID;
  std::optional<dao::OwnerUserIDOrOneOfOwnerTeamIDs> OwnerUserIDOrOneOfOwnerTeamIDs;
};

struct LambdaTriggerTypeFilter {
  std::optional<std::string> CreatedByUserID;
  std::optional<std::string> OwnerTeamID;
  std::optional<std::string> OwnerUserID;
  std::optional<dao::OwnerUserIDOrOneOfOwnerTeamIDs> OwnerUserIDOrOneOfOwnerTeamIDs;
  std::optional<bool> RunsAtControlPlane;
  std::optional<bool> RunsAtDevices;
};

struct LinkedAccountFilter {
  std::optional<std::string> CreatedByUserID;
  std::optional<std::string> IdentityProvider;
  std::optional<std::string> UserID;
};

struct PlanFilter {
  std::vector<std::string> IDs;
  std::optional<std::string> ServiceID;
  std::optional<bool> Visible;
};

struct RoleFilter {};

struct ServiceFilter {
  std::optional<std::string> Tag;
  // false: only visible services; true: visible or not.
  bool IncludeNonVisible = false;
};

struct ServiceInstanceFilter {
  std::optional<std::string> CreatedByUserID;
  std::optional<bool> Deleted;  // true: only soft-deleted instances
  std::optional<std::string> DeviceID;
  std::optional<std::string> PlanID;
  std::optional<std::string> ServiceID;
  std::optional<std::string> ServiceTag;
  std::optional<std::string> UserID;
};

struct SshKeyFilter {
  std::optional<std::string> CreatedByUserID;
};

struct SubscriptionFilter {};

struct TagFilter {
  std::vector<std::string> IDs;
};

struct TeamFilter {
  std::optional<std::string> ID;
  std::optional<std::string> Name;
  std::optional<std::string> OwnerOrMemberOfUserID;
  std::optional<std::string> OwnerUserID;
};

struct TemplateFilter {
  std::optional<std::string> CreatedByUserID;
  std::optional<std::string> Name;
  std::optional<std::string> ServiceID;
};

struct UserFilter {
  std::optional<std::string> Email;
  std::optional<std::string> Username;
};

}  // namespace fendal::dao
