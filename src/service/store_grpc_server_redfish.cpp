// What devices report of themselves in the form of the Redfish schema, one
// record per device, replaced whole on every report.
#include "serde/redfish.h"
#include "service/shapes.h"
#include "service/store_grpc_server.h"

namespace fendal::service {

// Reads and overwrites two kinds of record, computer systems and ethernet interfaces, each under
// the id in the request. A find goes from the DAO through a conversion to the response. An upsert
// converts the message, stamps the id on the model, stores it and answers from that same model
// without reading it back. A failed step returns at once, before the response is filled.
FENDAL_HANDLER(FindRedfishComputerSystem) {
  LogEntry("FindRedfishComputerSystem", req);
  auto system = deps_.redfish_computer_systems_dao->FindByID(call.ctx(), req.id());
  if (!system) return Failed(system.error(), "Failed finding redfish computer system");
  auto out = serde::RedfishComputerSystemToPB(*system);
  if (!out)
    return ToGrpcStatus(LoggedForRecord(req.id(), out.error(), "Failed serializing redfish computer system for return"));
  *resp->mutable_redfish_computer_system() = std::move(out).value();
  return ::grpc::Status::OK;
}

FENDAL_HANDLER(UpsertRedfishComputerSystem) {
  LogEntry("UpsertRedfishComputerSystem", req);
  // An unset field goes in as null, because the plain getter would return an empty default message
  // and hide that nothing was sent.
  auto system = serde::RedfishComputerSystemFromPB(req.has_redfish_computer_system() ? &req.redfish_computer_system()
                                                                                       : nullptr);
  if (!system) return Failed(system.error(), "Failed deserializing redfish computer system from storage");
  // The id comes from the request, not from the message body, and must be set before Upsert, which
  // is handed only the model.
  system->ID = req.id();
  if (Error err = deps_.redfish_computer_systems_dao->Upsert(call.ctx(), *system))
    return Failed(err, "Failed updating redfish computer system");
  // The record is already stored here, so a failed conversion reports an error without undoing the
  // write.
  auto out = serde::RedfishComputerSystemToPB(*system);
  if (!out) return Failed(out.error(), "Failed serializing redfish computer system for return");
  *resp->mutable_redfish_computer_system() = std::move(out).value();
  return ::grpc::Status::OK;
}

FENDAL_HANDLER(UpsertRedfishEthernetInterfaces) {
  LogEntry("UpsertRedfishEthernetInterfaces", req);
  // This conversion has no failure branch, so a request without interfaces still goes on to the
  // upsert.
  auto interfaces = serde::RedfishEthernetInterfacesFromPB(req.redfish_ethernet_interfaces());
  interfaces.ID = req.id();
  if (Error err = deps_.redfish_ethernet_interfaces_dao->Upsert(call.ctx(), interfaces))
    return Failed(err, "Failed updating redfish ethernet interfaces");
  *resp->mutable_redfish_ethernet_interfaces() = serde::RedfishEthernetInterfacesToPB(interfaces.Interfaces);
  return ::grpc::Status::OK;
}

FENDAL_HANDLER(FindRedfishEthernetInterfaces) {
  LogEntry("FindRedfishEthernetInterfaces", req);
  auto interfaces = deps_.redfish_ethernet_interfaces_dao->FindByID(call.ctx(), req.id());
  if (!interfaces) return Failed(interfaces.error(), "Failed finding redfish ethernet interfaces");
  *resp->mutable_redfish_ethernet_interfaces() = serde::RedfishEthernetInterfacesToPB(interfaces->Interfaces);
  return ::grpc::Status::OK;
}

}  // namespace fendal::service
