#pragma once
// The Redfish computer system and Ethernet interfaces that agents report for
// their device.
#include <optional>
#include <vector>

#include "fendal/store/v1/redfish_computer_system.pb.h"
#include "fendal/store/v1/redfish_ethernet_interface.pb.h"
#include "model/redfish.h"
#include "serde/pb.h"
#include "util/error.h"

namespace fendal::serde {

// Refused with INVALID_ARGUMENT: no message, OEM JSON that is not an object.
// Fails with INTERNAL: a last reset time that is not RFC 3339, OEM text that
// is not JSON (logged as "Failed parsing OEM data"). The id and the update time
// are left to the handler and the store.
Result<model::RedfishComputerSystem> RedfishComputerSystemFromPB(const pb::RedfishComputerSystem* m);
// The last reset time goes out in whole seconds, in UTC.
Result<pb::RedfishComputerSystem> RedfishComputerSystemToPB(const model::RedfishComputerSystem& r);
Result<std::optional<pb::RedfishComputerSystem>> RedfishComputerSystemToPB(const model::RedfishComputerSystem* r);

// The interface type is kept by its full name, or as the decimal digits of a
// number the enum does not declare; it is always sent (0 for a text that
// names no value).
model::RedfishEthernetInterface RedfishEthernetInterfaceFromPB(const pb::RedfishEthernetInterface& m);
pb::RedfishEthernetInterface RedfishEthernetInterfaceToPB(const model::RedfishEthernetInterface& r);
// The interfaces of an upsert, in order, in a record without id; no interfaces
// give a record without a list.
model::RedfishEthernetInterfaces RedfishEthernetInterfacesFromPB(
    const PBList<pb::RedfishEthernetInterface>& interfaces);
PBList<pb::RedfishEthernetInterface> RedfishEthernetInterfacesToPB(
    const std::optional<std::vector<std::optional<model::RedfishEthernetInterface>>>& interfaces);

}  // namespace fendal::serde
