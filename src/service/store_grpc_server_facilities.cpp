// Facilities and tags (the record shapes as they stand), and what devices
// report of themselves in the form of the Redfish schema, one record per
// device, replaced whole on every report.
#include "serde/facility.h"
#include "serde/filters.h"
#include "serde/redfish.h"
#include "serde/services.h"
#include "service/shapes.h"
#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

struct Facilities {
  FENDAL_RESOURCE(Facility, Facility, facilities_dao, facility, facilities)
  FENDAL_RESOURCE_FILTER(Facility)
  static constexpr Texts kTexts{.create = "Failed creating new facility",
                                .find = "Failed finding facility",
                                .list = "Failed finding facilities",
                                .update_lookup = "Failed finding facility",
                                .update = "Failed updating facility",
                                .no_such = "No such facility",
                                .del = "Failed deleting facility"};
};

struct Tags {
  FENDAL_RESOURCE(Tag, Tag, tags_dao, tag, tags)
  FENDAL_RESOURCE_FILTER(Tag)
  static constexpr Texts kTexts{.create = "Failed creating new tag",
                                .find = "Failed finding tag",
                                .list = "Failed finding tags",
                                .update_lookup = "Failed finding tag",
                                .update = "Failed updating tag",
                                .no_such = "No such tag",
                                .del = "Failed deleting tag"};
};

}  // namespace

FENDAL_HANDLER(CreateFacility) { return Create<Facilities>(FENDAL_CALL, *req, resp); }
FENDAL_HANDLER(FindFacility) { return Find<Facilities>(FENDAL_CALL, *req, resp); }
FENDAL_HANDLER(FindFacilities) { return List<Facilities>(FENDAL_CALL, *req, resp); }
FENDAL_HANDLER(UpdateFacility) { return Update<Facilities>(FENDAL_CALL, *req, resp); }
FENDAL_HANDLER(DeleteFacility) { return Delete<Facilities>(FENDAL_CALL, *req, resp); }

FENDAL_HANDLER(CreateTag) { return Create<Tags>(FENDAL_CALL, *req, resp); }
FENDAL_HANDLER(FindTag) { return Find<Tags>(FENDAL_CALL, *req, resp); }
FENDAL_HANDLER(FindTags) { return List<Tags>(FENDAL_CALL, *req, resp); }
FENDAL_HANDLER(UpdateTag) { return Update<Tags>(FENDAL_CALL, *req, resp); }
FENDAL_HANDLER(DeleteTag) { return Delete<Tags>(FENDAL_CALL, *req, resp); }

FENDAL_HANDLER(FindRedfishComputerSystem) {
  LogEntry("FindRedfishComputerSystem", *req);
  CallContext call(ctx, watcher_);
  auto system = deps_.redfish_computer_systems_dao->FindByID(call.ctx(), req->id());
  if (!system) return Failed(system.error(), "Failed finding redfish computer system");
  auto out = serde::RedfishComputerSystemToPB(*system);
  if (!out) return Failed(out.error(), "Failed serializing redfish computer system for return");
  *resp->mutable_redfish_computer_system() = std::move(out).value();
  return ::grpc::Status::OK;
}

FENDAL_HANDLER(UpsertRedfishComputerSystem) {
  LogEntry("UpsertRedfishComputerSystem", *req);
  auto system = serde::RedfishComputerSystemFromPB(req->has_redfish_computer_system() ? &req->redfish_computer_system()
                                                                                       : nullptr);
  if (!system) return Failed(system.error(), "Failed deserializing redfish computer system from storage");
  system->ID = req->id();
  CallContext call(ctx, watcher_);
  if (Error err = deps_.redfish_computer_systems_dao->Upsert(call.ctx(), *system))
    return Failed(err, "Failed updating redfish computer system");
  auto out = serde::RedfishComputerSystemToPB(*system);
  if (!out) return Failed(out.error(), "Failed serializing redfish computer system for return");
  *resp->mutable_redfish_computer_system() = std::move(out).value();
  return ::grpc::Status::OK;
}

FENDAL_HANDLER(UpsertRedfishEthernetInterfaces) {
  LogEntry("UpsertRedfishEthernetInterfaces", *req);
  auto interfaces = serde::RedfishEthernetInterfacesFromPB(req->redfish_ethernet_interfaces());
  interfaces.ID = req->id();
  CallContext call(ctx, watcher_);
  if (Error err = deps_.redfish_ethernet_interfaces_dao->Upsert(call.ctx(), interfaces))
    return Failed(err, "Failed updating redfish ethernet interfaces");
  *resp->mutable_redfish_ethernet_interfaces() = serde::RedfishEthernetInterfacesToPB(interfaces.Interfaces);
  return ::grpc::Status::OK;
}

FENDAL_HANDLER(FindRedfishEthernetInterfaces) {
  LogEntry("FindRedfishEthernetInterfaces", *req);
  CallContext call(ctx, watcher_);
  auto interfaces = deps_.redfish_ethernet_interfaces_dao->FindByID(call.ctx(), req->id());
  if (!interfaces) return Failed(interfaces.error(), "Failed finding redfish ethernet interfaces");
  *resp->mutable_redfish_ethernet_interfaces() = serde::RedfishEthernetInterfacesToPB(interfaces->Interfaces);
  return ::grpc::Status::OK;
}

}  // namespace fendal::service
