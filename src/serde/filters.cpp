/*
 * Turns the list filters and field masks of requests into the filters and projections that storage
 * takes. The filter functions other than ChassisFilterFromPB go through FilterFromPB, which starts
 * from an empty filter and runs a fill function only when there is a message. Inside the fill
 * functions, FENDAL_OPT copies an optional field when it is present, List copies a repeated field,
 * and FENDAL_OWNER_PAIR converts the nested owner condition. Names change on the way, as an
 * account id of the message becomes a user id of the filter. ProjectionFromPB stands apart and
 * maps mask paths to stored keys.
 */
#include "serde/filters.h"

#include <google/protobuf/field_mask.pb.h>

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
#include "fendal/store/v1/ops.pb.h"
#include "fendal/store/v1/plan_ops.pb.h"
#include "fendal/store/v1/service_instance_ops.pb.h"
#include "fendal/store/v1/service_ops.pb.h"
#include "fendal/store/v1/ssh_key_ops.pb.h"
#include "fendal/store/v1/tag_ops.pb.h"
#include "fendal/store/v1/team_ops.pb.h"
#include "fendal/store/v1/template_ops.pb.h"
#include "schema/enum_text.h"
#include "serde/field_rules.h"

namespace fendal::serde {

namespace {

// An optional field of the message into the storage filter's optional field.
#define FENDAL_OPT(out, m, field) \
  if ((m).has_##field()) (out) = (m).field()

// Keeps order and duplicates. A repeated field has no presence, so a message without ids gives an
// empty list, not an absent one.
std::vector<std::string> List(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

// The storage filter of a message, or the empty one for no message.
template <class F, class M, class Fill>
F FilterFromPB(const M* m, Fill&& fill) {
  // `fill` changes this filter in place and has no way to report a failure, so a conversion that
  // can refuse its input has to be written without this helper.
  F out;
  if (m) fill(*m, out);
  return out;
}

// The filters whose one condition is the creator.
template <class F, class M>
F CreatedByFilterFromPB(const M* m) {
  // F needs a CreatedByUserID and M a `created_by_account_id` with presence, or the call does not
  // compile. M is deduced from the argument, so callers name only F.
  return FilterFromPB<F>(m, [](const M& m, F& out) { FENDAL_OPT(out.CreatedByUserID, m, created_by_account_id); });
}

}  // namespace

std::optional<dao::OwnerUserIDOrOneOfOwnerTeamIDs> OwnerUserIDOrOneOfOwnerTeamIDsFromPB(
    const pb::OwnerAccountIdOrOneOfOwnerTeamIds* m) {
  if (!m) return std::nullopt;
  // The account id is read without a presence check: when only teams are sent, it arrives as its
  // default value beside the team ids.
  return dao::OwnerUserIDOrOneOfOwnerTeamIDs{m->account_id(), List(m->team_ids())};
}

// The presence check is needed because protobuf returns a default instance, not null, for an unset
// sub-message. Without the check, a filter that names no owner would get a present pair with
// nothing in it instead of an absent one.
#define FENDAL_OWNER_PAIR(out, m)                  \
  if ((m).has_owner_account_id_or_one_of_owner_team_ids()) \
  (out).OwnerUserIDOrOneOfOwnerTeamIDs =                   \
      OwnerUserIDOrOneOfOwnerTeamIDsFromPB(&(m).owner_account_id_or_one_of_owner_team_ids())

// Returns a Result, unlike the other filters, because the type number can be refused. No message
// still succeeds, with the empty filter.
Result<dao::ChassisFilter> ChassisFilterFromPB(const pb::ChassisFilter* m) {
  dao::ChassisFilter out;
  if (!m) return out;
  // Presence decides, not content: an asset tag sent as empty text is copied as a condition, while
  // one that was not sent leaves the field unset.
  FENDAL_OPT(out.AssetTag, *m, asset_tag);
  FENDAL_OPT(out.ChassisTypeID, *m, chassis_type_id);
  FENDAL_OPT(out.CreatedByUserID, *m, created_by_account_id);
  FENDAL_OPT(out.FacilityID, *m, facility_id);
  FENDAL_OPT(out.ID, *m, id);
  FENDAL_OPT(out.Name, *m, name);
  FENDAL_OPT(out.OwnerTeamID, *m, owner_team_id);
  FENDAL_OPT(out.OwnerUserID, *m, owner_account_id);
  FENDAL_OPT(out.ParentChassisID, *m, parent_chassis_id);
  // An unset type skips the look-up, so its default number is not matched by accident. Otherwise
  // emplace() makes the text present and ShortFormFromPB writes into it; on refusal the text would
  // stay empty, but the return drops the whole filter with it.
  if (m->has_type())
    if (Error err = ShortFormFromPB(pb::RedfishChassisType_descriptor(), m->type(), "type", &out.Type.emplace()))
      return err;
  out.IDs = List(m->ids());
  out.TagIDs = List(m->tag_ids());
  FENDAL_OWNER_PAIR(out, *m);
  return out;
}

dao::DeviceFilter DeviceFilterFromPB(const pb::DeviceFilter* m) {
  return FilterFromPB<dao::DeviceFilter>(m, [](const pb::DeviceFilter& m, dao::DeviceFilter& out) {
    FENDAL_OPT(out.AssetTag, m, asset_tag);
    FENDAL_OPT(out.ChassisID, m, chassis_id);
    // A condition of its own beside CreatedByUserID and OwnerUserID; nothing here makes the three
    // exclude one another.
    FENDAL_OPT(out.CreatedByOrOwnerUserID, m, create_by_or_owner_account_id);
    FENDAL_OPT(out.CreatedByUserID, m, created_by_account_id);
    FENDAL_OPT(out.ID, m, id);
    FENDAL_OPT(out.MacAddr, m, mac_addr);
    FENDAL_OPT(out.Name, m, name);
    FENDAL_OPT(out.OwnerTeamID, m, owner_team_id);
    FENDAL_OPT(out.OwnerUserID, m, owner_account_id);
    FENDAL_OPT(out.SerialNumber, m, serial_number);
    FENDAL_OPT(out.DeviceTypeID, m, device_type_id);
    out.IDs = List(m.ids());
    out.TagIDs = List(m.tag_ids());
    FENDAL_OPT(out.AgentID, m, agent_id);
    // Separate from the single MacAddr above: both are copied as sent, and neither is merged into
    // the other.
    out.MacAddrs = List(m.mac_addrs());
    FENDAL_OWNER_PAIR(out, m);
  });
}

// An account of the API is a User record in storage, hence the name of the filter type.
dao::UserFilter AccountFilterFromPB(const pb::AccountFilter* m) {
  return FilterFromPB<dao::UserFilter>(m, [](const pb::AccountFilter& m, dao::UserFilter& out) {
    FENDAL_OPT(out.Email, m, email);
    FENDAL_OPT(out.Username, m, username);
  });
}

dao::ApiKeyFilter ApiKeyFilterFromPB(const pb::ApiKeyFilter* m) {
  return FilterFromPB<dao::ApiKeyFilter>(m, [](const pb::ApiKeyFilter& m, dao::ApiKeyFilter& out) {
    FENDAL_OPT(out.CreatedByUserID, m, created_by_account_id);
    FENDAL_OPT(out.PrivateKey, m, private_key);
  });
}

dao::ApplicationFilter ApplicationFilterFromPB(const pb::ApplicationFilter* m) {
  return CreatedByFilterFromPB<dao::ApplicationFilter>(m);
}

dao::ChassisTypeFilter ChassisTypeFilterFromPB(const pb::ChassisTypeFilter* m) {
  return FilterFromPB<dao::ChassisTypeFilter>(m, [](const pb::ChassisTypeFilter& m, dao::ChassisTypeFilter& out) {
    // Copied as sent, without the enum look-up that `type` goes through in ChassisFilterFromPB, so
    // no value is refused here.
    FENDAL_OPT(out.Type, m, type);
    out.IDs = List(m.ids());
  });
}

dao::DataSourceFilter DataSourceFilterFromPB(const pb::DataSourceFilter* m) {
  return FilterFromPB<dao::DataSourceFilter>(m, [](const pb::DataSourceFilter& m, dao::DataSourceFilter& out) {
    FENDAL_OPT(out.Name, m, name);
    FENDAL_OPT(out.OwnerTeamID, m, owner_team_id);
    FENDAL_OPT(out.OwnerUserID, m, owner_account_id);
  });
}

dao::DeviceTypeFilter DeviceTypeFilterFromPB(const pb::DeviceTypeFilter* m) {
  return FilterFromPB<dao::DeviceTypeFilter>(
      m, [](const pb::DeviceTypeFilter& m, dao::DeviceTypeFilter& out) { out.IDs = List(m.ids()); });
}

dao::EndpointFilter EndpointFilterFromPB(const pb::EndpointFilter* m) {
  return FilterFromPB<dao::EndpointFilter>(m, [](const pb::EndpointFilter& m, dao::EndpointFilter& out) {
    FENDAL_OPT(out.Name, m, name);
    // The owning service instance and the service instance are distinct conditions; a message may
    // set one, both or neither.
    FENDAL_OPT(out.OwnerServiceInstanceID, m, owner_service_instance_id);
    FENDAL_OPT(out.ServiceInstanceID, m, service_instance_id);
    FENDAL_OPT(out.DeviceID, m, device_id);
  });
}

dao::FacilityFilter FacilityFilterFromPB(const pb::FacilityFilter* m) {
  return FilterFromPB<dao::FacilityFilter>(m, [](const pb::FacilityFilter& m, dao::FacilityFilter& out) {
    FENDAL_OPT(out.CreatedByUserID, m, created_by_account_id);
    FENDAL_OPT(out.OwnerTeamID, m, owner_team_id);
    FENDAL_OPT(out.OwnerUserID, m, owner_account_id);
    FENDAL_OWNER_PAIR(out, m);
  });
}

dao::FileGroupFilter FileGroupFilterFromPB(const pb::FileGroupFilter* m) {
  return CreatedByFilterFromPB<dao::FileGroupFilter>(m);
}

dao::FileInfoFilter FileInfoFilterFromPB(const pb::FileInfoFilter* m) {
  return FilterFromPB<dao::FileInfoFilter>(m, [](const pb::FileInfoFilter& m, dao::FileInfoFilter& out) {
    FENDAL_OPT(out.Filename, m, filename);
    // No presence check, so an unset hash and an empty one both give an empty Hash. Copying by
    // iterators keeps zero bytes inside the value.
    out.Hash.assign(m.hash().begin(), m.hash().end());
    out.IDs = List(m.ids());
    FENDAL_OPT(out.Length, m, length);
  });
}

dao::HatFilter HatFilterFromPB(const pb::HatFilter* m) { return CreatedByFilterFromPB<dao::HatFilter>(m); }

dao::InviteFilter InviteFilterFromPB(const pb::InviteFilter* m) {
  return FilterFromPB<dao::InviteFilter>(m, [](const pb::InviteFilter& m, dao::InviteFilter& out) {
    FENDAL_OPT(out.CreatedByUserID, m, created_by_account_id);
    FENDAL_OPT(out.RecipientEmail, m, recipient_email);
    FENDAL_OPT(out.TeamID, m, team_id);
    // Takes the full value name, where the chassis type takes the short form. The two stored forms
    // differ, so the look-ups are not interchangeable.
    if (m.has_type()) out.Type = schema::FullForm(m.type());
  });
}

dao::LambdaFilter LambdaFilterFromPB(const pb::LambdaFilter* m) {
  return FilterFromPB<dao::LambdaFilter>(m, [](const pb::LambdaFilter& m, dao::LambdaFilter& out) {
    FENDAL_OPT(out.Name, m, name);
    FENDAL_OPT(out.TriggerTypeID, m, trigger_type_id);
    FENDAL_OPT(out.OwnerTeamID, m, owner_team_id);
    FENDAL_OPT(out.OwnerUserID, m, owner_account_id);
    FENDAL_OPT(out.ServiceID, m, service_id);
    FENDAL_OWNER_PAIR(out, m);
  });
}

dao::LambdaTriggerTypeFilter LambdaTriggerTypeFilterFromPB(const pb::LambdaTriggerTypeFilter* m) {
  return FilterFromPB<dao::LambdaTriggerTypeFilter>(
      m, [](const pb::LambdaTriggerTypeFilter& m, dao::LambdaTriggerTypeFilter& out) {
        // Presence matters for these two flags: a sent false becomes a condition, while an unset
        // flag sets none.
        FENDAL_OPT(out.RunsAtControlPlane, m, runs_at_control_plane);
        FENDAL_OPT(out.RunsAtDevices, m, runs_at_devices);
        FENDAL_OPT(out.CreatedByUserID, m, created_by_account_id);
        FENDAL_OPT(out.OwnerTeamID, m, owner_team_id);
        FENDAL_OPT(out.OwnerUserID, m, owner_account_id);
        FENDAL_OWNER_PAIR(out, m);
      });
}

dao::LinkedAccountFilter LinkedAccountFilterFromPB(const pb::LinkedAccountFilter* m) {
  return FilterFromPB<dao::LinkedAccountFilter>(m, [](const pb::LinkedAccountFilter& m, dao::LinkedAccountFilter& out) {
    FENDAL_OPT(out.CreatedByUserID, m, created_by_account_id);
    FENDAL_OPT(out.IdentityProvider, m, identity_provider);
    FENDAL_OPT(out.UserID, m, account_id);
  });
}

dao::PlanFilter PlanFilterFromPB(const pb::PlanFilter* m) {
  return FilterFromPB<dao::PlanFilter>(m, [](const pb::PlanFilter& m, dao::PlanFilter& out) {
    FENDAL_OPT(out.ServiceID, m, service_id);
    // Three states: unset sets no condition, and a sent true or false is kept as such.
    FENDAL_OPT(out.Visible, m, visible);
  });
}

dao::ServiceFilter ServiceFilterFromPB(const pb::ServiceFilter* m) {
  return FilterFromPB<dao::ServiceFilter>(m, [](const pb::ServiceFilter& m, dao::ServiceFilter& out) {
    FENDAL_OPT(out.Tag, m, tag);
    // Read without a presence check, unlike `visible` of PlanFilter: unset and false arrive alike.
    out.IncludeNonVisible = m.include_non_visible();
  });
}

dao::ServiceInstanceFilter ServiceInstanceFilterFromPB(const pb::ServiceInstanceFilter* m) {
  return FilterFromPB<dao::ServiceInstanceFilter>(
      m, [](const pb::ServiceInstanceFilter& m, dao::ServiceInstanceFilter& out) {
        FENDAL_OPT(out.CreatedByUserID, m, created_by_account_id);
        FENDAL_OPT(out.PlanID, m, plan_id);
        FENDAL_OPT(out.ServiceID, m, service_id);
        FENDAL_OPT(out.ServiceTag, m, service_tag);
        // UserID is the owner of the instance, the same pairing as the rename in the conversion
        // table; the creator is the separate CreatedByUserID.
        FENDAL_OPT(out.UserID, m, owner_account_id);
        FENDAL_OPT(out.Deleted, m, deleted);
        FENDAL_OPT(out.DeviceID, m, device_id);
      });
}

dao::SshKeyFilter SshKeyFilterFromPB(const pb::SshKeyFilter* m) { return CreatedByFilterFromPB<dao::SshKeyFilter>(m); }

dao::TagFilter TagFilterFromPB(const pb::TagFilter* m) {
  return FilterFromPB<dao::TagFilter>(m, [](const pb::TagFilter& m, dao::TagFilter& out) { out.IDs = List(m.ids()); });
}

dao::TeamFilter TeamFilterFromPB(const pb::TeamFilter* m) {
  return FilterFromPB<dao::TeamFilter>(m, [](const pb::TeamFilter& m, dao::TeamFilter& out) {
    FENDAL_OPT(out.ID, m, id);
    FENDAL_OPT(out.Name, m, name);
    // The owner condition of a team is a single account, so neither a team owner nor the owner
    // pair is read here.
    FENDAL_OPT(out.OwnerUserID, m, owner_account_id);
  });
}

dao::TemplateFilter TemplateFilterFromPB(const pb::TemplateFilter* m) {
  return FilterFromPB<dao::TemplateFilter>(m, [](const pb::TemplateFilter& m, dao::TemplateFilter& out) {
    FENDAL_OPT(out.CreatedByUserID, m, created_by_account_id);
    FENDAL_OPT(out.Name, m, name);
    FENDAL_OPT(out.ServiceID, m, service_id);
  });
}

#undef FENDAL_OWNER_PAIR
#undef FENDAL_OPT

dao::Projection ProjectionFromPB(const model::RecordInfo& kind, const google::protobuf::FieldMask* mask) {
  dao::Projection out;
  if (!mask) return out;
  for (const std::string& path : mask->paths()) {
    // A path that names no field gives an empty key and is skipped, not refused. A mask with one
    // known and one unknown path therefore projects the known field alone, and a path given twice
    // sets the same key again.
    const std::string key = model::GetBsonNameByGrpcName(kind, path);
    if (!key.empty()) out[key] = 1;
  }
  return out;
}

}  // namespace fendal::serde
