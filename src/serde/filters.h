#pragma once
// List filters and field masks into storage filters and projections. An
// absent filter sets no condition; an optional field keeps its presence and
// its value, "{{nil}}" included; a repeated field becomes the storage list.
#include "dao/filters.h"
#include "model/field_table.h"
#include "serde/pb.h"
#include "util/error.h"

namespace google::protobuf {
class FieldMask;
}

namespace fendal::store::v1 {
class AccountFilter;
class ApiKeyFilter;
class ApplicationFilter;
class ChassisFilter;
class ChassisTypeFilter;
class DataSourceFilter;
class DeviceFilter;
class DeviceTypeFilter;
class EndpointFilter;
class FacilityFilter;
class FileGroupFilter;
class FileInfoFilter;
class HatFilter;
class InviteFilter;
class LambdaFilter;
class LambdaTriggerTypeFilter;
class LinkedAccountFilter;
class OwnerAccountIdOrOneOfOwnerTeamIds;
class PlanFilter;
class ServiceFilter;
class ServiceInstanceFilter;
class SshKeyFilter;
class TagFilter;
class TeamFilter;
class TemplateFilter;
}  // namespace fendal::store::v1

namespace fendal::serde {

// The chassis type is matched in its stored short form; a number outside
// RedfishChassisType is refused with INVALID_ARGUMENT.
Result<dao::ChassisFilter> ChassisFilterFromPB(const pb::ChassisFilter* m);
dao::DeviceFilter DeviceFilterFromPB(const pb::DeviceFilter* m);

dao::UserFilter AccountFilterFromPB(const pb::AccountFilter* m);
dao::ApiKeyFilter ApiKeyFilterFromPB(const pb::ApiKeyFilter* m);
dao::ApplicationFilter ApplicationFilterFromPB(const pb::ApplicationFilter* m);
dao::ChassisTypeFilter ChassisTypeFilterFromPB(const pb::ChassisTypeFilter* m);
dao::DataSourceFilter DataSourceFilterFromPB(const pb::DataSourceFilter* m);
dao::DeviceTypeFilter DeviceTypeFilterFromPB(const pb::DeviceTypeFilter* m);
dao::EndpointFilter EndpointFilterFromPB(const pb::EndpointFilter* m);
dao::FacilityFilter FacilityFilterFromPB(const pb::FacilityFilter* m);
dao::FileGroupFilter FileGroupFilterFromPB(const pb::FileGroupFilter* m);
dao::FileInfoFilter FileInfoFilterFromPB(const pb::FileInfoFilter* m);
dao::HatFilter HatFilterFromPB(const pb::HatFilter* m);
// The invite type is matched in its stored full form.
dao::InviteFilter InviteFilterFromPB(const pb::InviteFilter* m);
dao::LambdaFilter LambdaFilterFromPB(const pb::LambdaFilter* m);
dao::LambdaTriggerTypeFilter LambdaTriggerTypeFilterFromPB(const pb::LambdaTriggerTypeFilter* m);
dao::LinkedAccountFilter LinkedAccountFilterFromPB(const pb::LinkedAccountFilter* m);
dao::PlanFilter PlanFilterFromPB(const pb::PlanFilter* m);
dao::ServiceFilter ServiceFilterFromPB(const pb::ServiceFilter* m);
dao::ServiceInstanceFilter ServiceInstanceFilterFromPB(const pb::ServiceInstanceFilter* m);
dao::SshKeyFilter SshKeyFilterFromPB(const pb::SshKeyFilter* m);
dao::TagFilter TagFilterFromPB(const pb::TagFilter* m);
dao::TeamFilter TeamFilterFromPB(const pb::TeamFilter* m);
dao::TemplateFilter TemplateFilterFromPB(const pb::TemplateFilter* m);

// Records owned by the account or by one of the teams; absent stays absent.
std::optional<dao::OwnerUserIDOrOneOfOwnerTeamIDs> OwnerUserIDOrOneOfOwnerTeamIDsFromPB(
    const pb::OwnerAccountIdOrOneOfOwnerTeamIds* m);

// The stored keys that the mask's paths name in the record kind (each path the
// API name of a field, matched exactly), each set to 1. An absent mask, or one
// whose paths name nothing, gives the empty projection: whole records.
dao::Projection ProjectionFromPB(const model::RecordInfo& kind, const google::protobuf::FieldMask* mask);
template <class R>
dao::Projection ProjectionFromPB(const google::protobuf::FieldMask* mask) {
  return ProjectionFromPB(R::Info(), mask);
}

}  // namespace fendal::serde
