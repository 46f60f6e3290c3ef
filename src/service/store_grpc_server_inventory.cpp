// Chassis and devices: the record shapes, with both containment lists
// recomputed by the locators on every write, the related records of a find,
// and where a device stands.
#include "dao/errors.h"
#include "dao/write_reads.h"
#include "locator/chassis_locator.h"
#include "locator/device_locator.h"
#include "serde/identity.h"
#include "serde/chassis_device.h"
#include "serde/facility.h"
#include "service/related_records.h"
#include "service/shapes.h"
#include "service/store_grpc_server.h"
#include "util/status_code.h"

namespace fendal::service {
namespace {

// Runs the chassis and device calls through the shared shapes and hooks extra steps into them. On
// a create or update, SetContainment asks the kind's locator for both ancestry lists and
// overwrites those on the record, whatever they held. On a find, RelatedWhenAsked adds related
// records to the response if the request wants them. Locating a device goes around the shapes: it
// asks the device locator once and converts what that found. Lists and deletes add no step.
struct Chasses {
  FENDAL_RESOURCE(Chassis, Chassis, chasses_dao, chassis, chasses)
  FENDAL_RESOURCE_FILTER(Chassis)
  static constexpr Texts kTexts{.create = "Failed creating new chassis",
                                .find = "Failed finding chassis",
                                .list = "Failed finding chasses",
                                .update_lookup = "Failed finding chassis",
                                .update = "Failed updating chassis",
                                .no_such = "No such chassis",
                                .del = "Failed deleting chassis"};
  // Converting between message and model can fail too, so those failures have texts apart from the
  // store's.
  static constexpr ConversionTexts kConversionTexts{.decode = "Failure decoding chassis",
                                                    .created = "Failed serializing new chassis",
                                                    .found = "Failed serializing chassis",
                                                    .listed = "Failed serializing chasses",
                                                    .updated = "Failed serializing chassis"};
};
// A new chassis's message is refused under a text of its own.
struct NewChasses : Chasses {
  // This hides the base's constant of the same name, and a shape sees it only with NewChasses as
  // its template argument, which CreateChassis alone passes. Only decode differs; the other four
  // are taken from the base so that they stay the same.
  static constexpr ConversionTexts kConversionTexts{.decode = "Failed decoding chassis",
                                                    .created = Chasses::kConversionTexts.created,
                                                    .found = Chasses::kConversionTexts.found,
                                                    .listed = Chasses::kConversionTexts.listed,
                                                    .updated = Chasses::kConversionTexts.updated};
};

struct Devices {
  FENDAL_RESOURCE(Device, Device, devices_dao, device, devices)
  FENDAL_RESOURCE_FILTER(Device)
  static constexpr Texts kTexts{.create = "Failed creating new device",
                                .find = "Failed finding device",
                                .list = "Failed finding devices",
                                .update_lookup = "Failed finding device",
                                .update = "Failed updating device",
                                .no_such = "No such device",
                                .del = "Failed deleting device"};
  static constexpr ConversionTexts kConversionTexts{.decode = "Failure decoding device",
                                                    .created = "Failed serializing newly added device",
                                                    .found = "Failed serializing device",
                                                    .listed = "Failed serializing devices",
                                                    .updated = "Failed serializing device"};
};

// Both containment lists of a record about to be written, chassis list
// first, from the stored parents (never cached copies); the first failure is
// logged and ends the request.
template <class Locator, class Record>
Error SetContainment(const Locator* locator, const Context& call_ctx, Record& record, std::string_view noun) {
  // Both look-ups must use this context: with the caller's, a parent could come from a cached copy
  // and outdated lists would be stored.
  const Context ctx = dao::ForWrite(call_ctx);
  auto chasses = locator->FindChassisAncestry(ctx, record);
  if (!chasses) return Logged(chasses.error(), std::string("Failed finding chassis ancestry for ") += noun);
  auto facilities = locator->FindFacilityAncestry(ctx, record);
  if (!facilities) return Logged(facilities.error(), std::string("Failed finding facility ancestry for ") += noun);
  // The record is touched only when both look-ups have succeeded, so a failure never leaves a new
  // chassis list beside an old facility list.
  record.AncestorChassisIDs = std::move(chasses).value();
  record.AncestorFacilityIDs = std::move(facilities).value();
  return {};
}

// The find's last step: the related records, when the request asks for them.
template <class Req, class Resp, class Sideload>
auto RelatedWhenAsked(const StoreDeps& deps, const Req& req, Resp* resp, Sideload sideload, std::string_view text) {
  // The request and the dependencies are captured by reference and the response as a pointer, so
  // the returned step must be used before the handler ends. The text is a view as well; the
  // callers pass literals, which outlive it.
  return [&deps, &req, resp, sideload, text](const CallInfo& call, const auto& record, auto&) -> Error {
    // An empty Error means success: the find goes on without relations and the sideload is not
    // run.
    if (!req.include_related()) return {};
    auto related = sideload(deps, call.ctx(), req, record);
    // Checked before the relations are moved, so a failed sideload puts none in the response.
    if (related.error) return Logged(related.error, text);
    *resp->mutable_relations() = std::move(related.relations);
    return {};
  };
}

}  // namespace

FENDAL_HANDLER(CreateChassis) {
  return Create<NewChasses>(FENDAL_CALL, req, resp, [this](const CallInfo& call, model::Chassis& chassis) {
    return SetContainment(deps_.chassis_locator, call.ctx(), chassis, "chassis");
  });
}
FENDAL_HANDLER(FindChassis) {
  return Find<Chasses>(FENDAL_CALL, req, resp,
                       RelatedWhenAsked(deps_, req, resp, SideloadChassisRelations,
                                        "Failed finding chassis related records"));
}
FENDAL_HANDLER(FindChasses) { return List<Chasses>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateChassis) {
  return Update<Chasses>(FENDAL_CALL, req, resp,
                         [this](const CallInfo& call, model::Chassis& stored, model::Chassis& from) {
                           // The new fields must be in place before the look-ups, which start from
                           // the record. When a chassis moves from parent A to parent B, the other
                           // order would store A's ancestry on a record that points at B.
                           stored.Assign(from);
                           return SetContainment(deps_.chassis_locator, call.ctx(), stored, "chassis");
                         });
}
FENDAL_HANDLER(DeleteChassis) { return Delete<Chasses>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreateDevice) {
  return Create<Devices>(FENDAL_CALL, req, resp, [this](const CallInfo& call, model::Device& device) {
    return SetContainment(deps_.device_locator, call.ctx(), device, "device");
  });
}
FENDAL_HANDLER(FindDevice) {
  return Find<Devices>(FENDAL_CALL, req, resp,
                       RelatedWhenAsked(deps_, req, resp, SideloadDeviceRelations,
                                        "Failed finding device related records"));
}
FENDAL_HANDLER(FindDevices) { return List<Devices>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateDevice) {
  return Update<Devices>(FENDAL_CALL, req, resp,
                         [this](const CallInfo& call, model::Device& stored, model::Device& from) {
                           // Assigned before the look-ups for the same reason as in UpdateChassis.
                           stored.Assign(from);
                           return SetContainment(deps_.device_locator, call.ctx(), stored, "device");
                         });
}
FENDAL_HANDLER(DeleteDevice) { return Delete<Devices>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(LocateDevice) {
  LogEntry("LocateDevice", req);
  auto located = deps_.device_locator->LocateDevice(call.ctx(), req.id());
  if (!located) return Failed(located.error(), "Failed locating device");
  // The two conversions that can fail are both done before the response is written, so an error
  // never leaves it half filled.
  auto device = serde::DeviceToPB(located->device);
  if (!device) return ToGrpcStatus(LoggedForRecord(located->device.ID, device.error(), "Failed serializing device"));
  // A device may stand in no chassis; the conversion then gets a null pointer.
  auto chassis = serde::ChassisToPB(located->chassis ? &*located->chassis : nullptr);
  if (!chassis)
    return ToGrpcStatus(LoggedForRecord(located->chassis->ID, chassis.error(), "Failed serializing chassis"));
  *resp->mutable_device() = std::move(device).value();
  // There are two layers here: the Result says that the conversion worked, and what it holds can
  // still be empty, in which case the field stays unset.
  if (*chassis) *resp->mutable_chassis() = std::move(**chassis);
  // Facility and team are optional as well, but their conversions return no Result, so they go
  // straight into the response.
  if (located->facility) *resp->mutable_facility() = serde::FacilityToPB(*located->facility);
  if (located->team) *resp->mutable_team() = serde::TeamToPB(*located->team);
  return ::grpc::Status::OK;
}

}  // namespace fendal::service
