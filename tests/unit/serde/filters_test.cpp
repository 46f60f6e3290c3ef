// List filters into storage filters, and field masks into projections.
#include <google/protobuf/field_mask.pb.h>
#include <gtest/gtest.h>

#include "fendal/store/v1/account_ops.pb.h"
#include "fendal/store/v1/api_key_ops.pb.h"
#include "fendal/store/v1/application_ops.pb.h"
#include "fendal/store/v1/chassis_ops.pb.h"
#include "fendal/store/v1/chassis_type_ops.pb.h"
#include "fendal/store/v1/data_source_ops.pb.h"
#include "fendal/store/v1/device_ops.pb.h"
#include "fendal/store/v1/device_type_ops.pb.h"
#include "fendal/store/v1/endpoint_ops.pb.h"
#include "fendal/store/v1/facility_ops.pb.h"
#include "fendal/store/v1/file_group_ops.pb.h"
#include "fendal/store/v1/file_info_ops.pb.h"
#include "fendal/store/v1/hat_ops.pb.h"
#include "fendal/store/v1/invite_ops.pb.h"
#include "fendal/store/v1/lambda_ops.pb.h"
#include "fendal/store/v1/lambda_trigger_type_ops.pb.h"
#include "fendal/store/v1/linked_account_ops.pb.h"
#include "fendal/store/v1/plan_ops.pb.h"
#include "fendal/store/v1/service_instance_ops.pb.h"
#include "fendal/store/v1/service_ops.pb.h"
#include "fendal/store/v1/ssh_key_ops.pb.h"
#include "fendal/store/v1/tag_ops.pb.h"
#include "fendal/store/v1/team_ops.pb.h"
#include "fendal/store/v1/template_ops.pb.h"
#include "serde/filters.h"
#include "unit/serde/resources.h"
#include "util/status_code.h"

namespace fendal::serde::testing {
namespace {

using Strings = std::vector<std::string>;

// A filter message of type F with every field set (see Full).
template <class F>
std::unique_ptr<F> Filled() {
  auto f = std::make_unique<F>();
  // Full builds from the default instance of F and returns a generic message. Copying it into a
  // concrete F saves the callers a cast.
  f->CopyFrom(*Full(F::default_instance()));
  return f;
}

// The values Full gives a text field and a list field of that name.
std::optional<std::string> S(const std::string& name) { return "s-" + name; }
// The values carry the name of their field, so a converter that reads the wrong one is caught: an
// ID taken from name would be "s-name" instead of "s-id". The two list entries differ, so a lost
// or swapped entry shows as well.
Strings L(const std::string& name) { return {"a-" + name, "b-" + name}; }

// The pair is a message of its own, so the expected values use its inner field names, account_id
// and team_ids, and not the name of the field that holds it in the filter.
void ExpectOwnerPair(const std::optional<dao::OwnerUserIDOrOneOfOwnerTeamIDs>& pair) {
  // Returns from this helper when the pair is missing, before the dereferences; the calling test
  // goes on with its other checks.
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->UserID, "s-account_id");
  EXPECT_EQ(pair->TeamIDs, L("team_ids"));
}

TEST(Filters, ChassisFieldByField) {
  // The filled message is destroyed at the end of this statement, while the filter is read
  // afterwards, so the filter must not point into it. The answer is a Result because the type can
  // be refused; the device filter below has no such case and is returned directly.
  auto f = ChassisFilterFromPB(Filled<pb::ChassisFilter>().get());
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->AssetTag, S("asset_tag"));
  EXPECT_EQ(f->ChassisTypeID, S("chassis_type_id"));
  EXPECT_EQ(f->CreatedByUserID, S("created_by_account_id"));
  EXPECT_EQ(f->FacilityID, S("facility_id"));
  EXPECT_EQ(f->ID, S("id"));
  EXPECT_EQ(f->Name, S("name"));
  EXPECT_EQ(f->OwnerTeamID, S("owner_team_id"));
  EXPECT_EQ(f->OwnerUserID, S("owner_account_id"));
  EXPECT_EQ(f->ParentChassisID, S("parent_chassis_id"));
  EXPECT_EQ(f->Type, "Card");  // RCT_Card, stored without its prefix
  EXPECT_EQ(f->IDs, L("ids"));
  EXPECT_EQ(f->TagIDs, L("tag_ids"));
  ExpectOwnerPair(f->OwnerUserIDOrOneOfOwnerTeamIDs);
  // Even with all message fields set, the filter carries no projection. Projections come from
  // field masks, tested at the end.
  EXPECT_FALSE(f->Fields.has_value());
}

TEST(Filters, DeviceFieldByField) {
  const dao::DeviceFilter f = DeviceFilterFromPB(Filled<pb::DeviceFilter>().get());
  EXPECT_EQ(f.AssetTag, S("asset_tag"));
  EXPECT_EQ(f.ChassisID, S("chassis_id"));
  // The message spells this field create_by, unlike created_by in the next one, and the expected
  // value follows that spelling.
  EXPECT_EQ(f.CreatedByOrOwnerUserID, S("create_by_or_owner_account_id"));
  EXPECT_EQ(f.CreatedByUserID, S("created_by_account_id"));
  EXPECT_EQ(f.ID, S("id"));
  EXPECT_EQ(f.MacAddr, S("mac_addr"));
  EXPECT_EQ(f.Name, S("name"));
  EXPECT_EQ(f.OwnerTeamID, S("owner_team_id"));
  EXPECT_EQ(f.OwnerUserID, S("owner_account_id"));
  EXPECT_EQ(f.SerialNumber, S("serial_number"));
  EXPECT_EQ(f.DeviceTypeID, S("device_type_id"));
  EXPECT_EQ(f.IDs, L("ids"));
  EXPECT_EQ(f.TagIDs, L("tag_ids"));
  EXPECT_EQ(f.AgentID, S("agent_id"));
  EXPECT_EQ(f.MacAddrs, L("mac_addrs"));
  ExpectOwnerPair(f.OwnerUserIDOrOneOfOwnerTeamIDs);
  EXPECT_FALSE(f.Fields.has_value());
}

TEST(Filters, ChassisType) {
  pb::ChassisFilter m;
  // A declared type loses its RCT_ prefix, which matches the form in which a record stores it.
  m.set_type(pb::RCT_RackMount);
  EXPECT_EQ(ChassisFilterFromPB(&m)->Type, "RackMount");
  // 99 is not declared, so no stored text could match it. It must be refused with an error, not
  // dropped, since a dropped condition would widen the result.
  m.set_type(static_cast<pb::RedfishChassisType>(99));
  auto refused = ChassisFilterFromPB(&m);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().StatusCode(), code::kInvalidArgument);
  EXPECT_EQ(refused.error().Text(), "invalid type: 99 is not a value of RedfishChassisType");
}

// Absent sets no condition; present sets one, also for empty text and for the
// text that selects records lacking the field.
TEST(Filters, PresenceAndValuesPassUnchanged) {
  // A null filter message is valid input and gives a filter without conditions, not an error.
  EXPECT_FALSE(ChassisFilterFromPB(nullptr)->Name.has_value());
  const dao::DeviceFilter none = DeviceFilterFromPB(nullptr);
  EXPECT_FALSE(none.Name || none.OwnerUserIDOrOneOfOwnerTeamIDs || !none.IDs.empty());
  pb::DeviceFilter m;
  m.set_name("");
  m.set_chassis_id(dao::kNilValue);
  // Setting one half of the pair is enough to make it present. The account half is then an empty
  // text, not absent, as the UserID check below shows.
  m.mutable_owner_account_id_or_one_of_owner_team_ids()->add_team_ids("t1");
  const dao::DeviceFilter f = DeviceFilterFromPB(&m);
  EXPECT_EQ(f.Name, "");
  // Written out instead of using the constant again, so that a change to the constant's text fails
  // here.
  EXPECT_EQ(f.ChassisID, "{{nil}}");
  EXPECT_FALSE(f.AssetTag.has_value());
  ASSERT_TRUE(f.OwnerUserIDOrOneOfOwnerTeamIDs.has_value());
  EXPECT_EQ(f.OwnerUserIDOrOneOfOwnerTeamIDs->UserID, "");
  EXPECT_EQ(f.OwnerUserIDOrOneOfOwnerTeamIDs->TeamIDs, Strings{"t1"});
  // Without the message there is no pair at all, unlike the half-filled one above.
  EXPECT_FALSE(OwnerUserIDOrOneOfOwnerTeamIDsFromPB(nullptr).has_value());
}

// Every other kind, each field set: the storage field it lands in.
TEST(Filters, EveryOtherKind) {
  // These conversions return their filter directly, without a Result, so the fields can be read at
  // once.
  auto user = AccountFilterFromPB(Filled<pb::AccountFilter>().get());
  EXPECT_EQ(user.Email, S("email"));
  EXPECT_EQ(user.Username, S("username"));
  auto api_key = ApiKeyFilterFromPB(Filled<pb::ApiKeyFilter>().get());
  EXPECT_EQ(api_key.CreatedByUserID, S("created_by_account_id"));
  EXPECT_EQ(api_key.PrivateKey, S("private_key"));
  EXPECT_EQ(ApplicationFilterFromPB(Filled<pb::ApplicationFilter>().get()).CreatedByUserID, S("created_by_account_id"));
  auto chassis_type = ChassisTypeFilterFromPB(Filled<pb::ChassisTypeFilter>().get());
  EXPECT_EQ(chassis_type.Type, S("type"));
  EXPECT_EQ(chassis_type.IDs, L("ids"));
  auto data_source = DataSourceFilterFromPB(Filled<pb::DataSourceFilter>().get());
  EXPECT_EQ(data_source.Name, S("name"));
  EXPECT_EQ(data_source.OwnerTeamID, S("owner_team_id"));
  EXPECT_EQ(data_source.OwnerUserID, S("owner_account_id"));
  EXPECT_EQ(DeviceTypeFilterFromPB(Filled<pb::DeviceTypeFilter>().get()).IDs, L("ids"));
  auto endpoint = EndpointFilterFromPB(Filled<pb::EndpointFilter>().get());
  EXPECT_EQ(endpoint.Name, S("name"));
  EXPECT_EQ(endpoint.OwnerServiceInstanceID, S("owner_service_instance_id"));
  EXPECT_EQ(endpoint.ServiceInstanceID, S("service_instance_id"));
  EXPECT_EQ(endpoint.DeviceID, S("device_id"));
  auto facility = FacilityFilterFromPB(Filled<pb::FacilityFilter>().get());
  EXPECT_EQ(facility.CreatedByUserID, S("created_by_account_id"));
  EXPECT_EQ(facility.OwnerTeamID, S("owner_team_id"));
  EXPECT_EQ(facility.OwnerUserID, S("owner_account_id"));
  // The source message is completely filled, so an empty storage field here is one that this
  // conversion does not set. The same holds for Contents, RunAtDeviceID, the plan's IDs and
  // OwnerOrMemberOfUserID below.
  EXPECT_TRUE(facility.IDs.empty());
  ExpectOwnerPair(facility.OwnerUserIDOrOneOfOwnerTeamIDs);
  EXPECT_EQ(FileGroupFilterFromPB(Filled<pb::FileGroupFilter>().get()).CreatedByUserID, S("created_by_account_id"));
  auto file_info = FileInfoFilterFromPB(Filled<pb::FileInfoFilter>().get());
  EXPECT_EQ(file_info.Filename, S("filename"));
  // Hash holds bytes, so it is turned back into text for the comparison. The bytes must be those
  // of "s-hash" as sent, with no decoding on the way.
  EXPECT_EQ(std::string(file_info.Hash.begin(), file_info.Hash.end()), "s-hash");
  EXPECT_TRUE(file_info.Contents.empty());
  EXPECT_EQ(file_info.IDs, L("ids"));
  // Full puts 7 into this number field.
  EXPECT_EQ(file_info.Length, 7u);
  EXPECT_EQ(HatFilterFromPB(Filled<pb::HatFilter>().get()).CreatedByUserID, S("created_by_account_id"));
  auto invite = InviteFilterFromPB(Filled<pb::InviteFilter>().get());
  EXPECT_EQ(invite.CreatedByUserID, S("created_by_account_id"));
  EXPECT_EQ(invite.RecipientEmail, S("recipient_email"));
  EXPECT_EQ(invite.TeamID, S("team_id"));
  EXPECT_EQ(invite.Type, "IT_JoinATeam");  // the full stored form
  auto lambda = LambdaFilterFromPB(Filled<pb::LambdaFilter>().get());
  EXPECT_EQ(lambda.Name, S("name"));
  EXPECT_EQ(lambda.TriggerTypeID, S("trigger_type_id"));
  EXPECT_EQ(lambda.OwnerTeamID, S("owner_team_id"));
  EXPECT_EQ(lambda.OwnerUserID, S("owner_account_id"));
  EXPECT_EQ(lambda.ServiceID, S("service_id"));
  EXPECT_FALSE(lambda.RunAtDeviceID.has_value());
  ExpectOwnerPair(lambda.OwnerUserIDOrOneOfOwnerTeamIDs);
  auto trigger_type = LambdaTriggerTypeFilterFromPB(Filled<pb::LambdaTriggerTypeFilter>().get());
  EXPECT_EQ(trigger_type.RunsAtControlPlane, true);
  EXPECT_EQ(trigger_type.RunsAtDevices, true);
  EXPECT_EQ(trigger_type.CreatedByUserID, S("created_by_account_id"));
  EXPECT_EQ(trigger_type.OwnerTeamID, S("owner_team_id"));
  EXPECT_EQ(trigger_type.OwnerUserID, S("owner_account_id"));
  ExpectOwnerPair(trigger_type.OwnerUserIDOrOneOfOwnerTeamIDs);
  auto linked = LinkedAccountFilterFromPB(Filled<pb::LinkedAccountFilter>().get());
  EXPECT_EQ(linked.CreatedByUserID, S("created_by_account_id"));
  EXPECT_EQ(linked.IdentityProvider, S("identity_provider"));
  // account_id in the message becomes UserID in storage, in line with the other fields where
  // account on the outside is user on the inside.
  EXPECT_EQ(linked.UserID, S("account_id"));
  auto plan = PlanFilterFromPB(Filled<pb::PlanFilter>().get());
  EXPECT_EQ(plan.ServiceID, S("service_id"));
  EXPECT_EQ(plan.Visible, true);
  EXPECT_TRUE(plan.IDs.empty());
  auto service = ServiceFilterFromPB(Filled<pb::ServiceFilter>().get());
  EXPECT_EQ(service.Tag, S("tag"));
  EXPECT_TRUE(service.IncludeNonVisible);
  // IncludeNonVisible is a plain flag, not an optional one, so a null message must leave it at
  // false.
  EXPECT_FALSE(ServiceFilterFromPB(nullptr).IncludeNonVisible);
  auto instance = ServiceInstanceFilterFromPB(Filled<pb::ServiceInstanceFilter>().get());
  EXPECT_EQ(instance.CreatedByUserID, S("created_by_account_id"));
  EXPECT_EQ(instance.PlanID, S("plan_id"));
  EXPECT_EQ(instance.ServiceID, S("service_id"));
  EXPECT_EQ(instance.ServiceTag, S("service_tag"));
  // The instance's owner is stored as UserID, not OwnerUserID as in most filters above.
  EXPECT_EQ(instance.UserID, S("owner_account_id"));
  EXPECT_EQ(instance.Deleted, true);
  EXPECT_EQ(instance.DeviceID, S("device_id"));
  EXPECT_EQ(SshKeyFilterFromPB(Filled<pb::SshKeyFilter>().get()).CreatedByUserID, S("created_by_account_id"));
  EXPECT_EQ(TagFilterFromPB(Filled<pb::TagFilter>().get()).IDs, L("ids"));
  auto team = TeamFilterFromPB(Filled<pb::TeamFilter>().get());
  EXPECT_EQ(team.ID, S("id"));
  EXPECT_EQ(team.Name, S("name"));
  EXPECT_EQ(team.OwnerUserID, S("owner_account_id"));
  EXPECT_FALSE(team.OwnerOrMemberOfUserID.has_value());
  auto tmpl = TemplateFilterFromPB(Filled<pb::TemplateFilter>().get());
  EXPECT_EQ(tmpl.CreatedByUserID, S("created_by_account_id"));
  EXPECT_EQ(tmpl.Name, S("name"));
  EXPECT_EQ(tmpl.ServiceID, S("service_id"));
}

TEST(Projections, MaskPathsByKind) {
  struct Case {
    // The kind supplies the field table, so the same path can give different stored keys.
    const model::RecordInfo* kind;
    std::vector<std::string> paths;
    dao::Projection want;
  };
  // Paths are API names and the results are stored keys. For a Device, asset_tag gives assetTag,
  // id gives _id and owner_account_id gives ownerUser, while the same owner_account_id on a Team
  // gives owner. A repeated path yields one entry. A path that matches no API name is skipped
  // without an error, so a mask of such paths gives an empty projection.
  const Case cases[] = {
      {&model::Device::Info(), {"asset_tag", "id", "owner_account_id"}, {{"assetTag", 1}, {"_id", 1}, {"ownerUser", 1}}},
      // No API name, a stored key, a dotted path, an unknown name: nothing.
      {&model::Device::Info(), {"indicator_led", "ownerTeam", "location.name", "nope", "reserved_at"}, {}},
      {&model::Device::Info(), {"name", "name"}, {{"name", 1}}},
      {&model::User::Info(), {"hashed_password", "email"}, {{"password", 1}, {"email", 1}}},
      {&model::Chassis::Info(), {"child_chassis_ids", "type"}, {{"children", 1}, {"type", 1}}},
      {&model::Facility::Info(), {"location", "parent_facility_id"}, {{"location", 1}, {"parent", 1}}},
      {&model::Team::Info(), {"member_account_ids", "owner_account_id"}, {{"members", 1}, {"owner", 1}}},
      {&model::ServiceInstance::Info(), {"plan_id", "private_metadata"}, {{"plan", 1}, {"privateMetadata", 1}}},
      {&model::Subscription::Info(), {"metric_family_regex"}, {{"MetricFamilyRegex", 1}}},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so paths do not carry over. add_paths does not check them, which
    // lets the unknown names reach the conversion.
    google::protobuf::FieldMask mask;
    for (const std::string& p : c.paths) mask.add_paths(p);
    EXPECT_EQ(ProjectionFromPB(*c.kind, &mask), c.want) << c.kind->type_name;
  }
  // The form that takes the record type as a template argument must accept a missing mask and give
  // an empty projection.
  EXPECT_TRUE(ProjectionFromPB<model::Device>(nullptr).empty());
}

}  // namespace
}  // namespace fendal::serde::testing
