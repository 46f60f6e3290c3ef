/*
 * Converts Redfish computer systems and Ethernet interfaces between messages and records. Shared
 * helpers do the general conversion, and the code here adds the fields that need their own
 * handling, such as the reset time and the interface type. Converting a system can fail either
 * way, while the interface conversions return plain values.
 */
#include "serde/redfish.h"

#include "schema/enum_text.h"
#include "serde/convert.h"
#include "serde/util_time.h"
#include "util/status_code.h"

namespace fendal::serde {

Result<model::RedfishComputerSystem> RedfishComputerSystemFromPB(const pb::RedfishComputerSystem* m) {
  return RecordFromPB<model::RedfishComputerSystem>(
      m, "redfish_computer_system", [](const pb::RedfishComputerSystem& m, model::RedfishComputerSystem* r) {
        if (m.has_last_reset_time()) {
          Result<model::ZonedTime> t = util::ParseRFC3339(m.last_reset_time());
          // A bad time is given the INTERNAL status, and as it returns here the OEM text is not
          // looked at.
          if (!t) return Error::Status(code::kInternal, t.error().Text());
          // Instant and offset are stored apart, so that RedfishComputerSystemToPB can hand both
          // to the formatter.
          r->LastResetTime = t->instant;
          r->LastResetTimeOffset = t->offset_seconds;
        }
        return ReadInto(OemFromJson(m.oem_json(), "oem_json"), &r->OEM);
      });
}

Result<pb::RedfishComputerSystem> RedfishComputerSystemToPB(const model::RedfishComputerSystem& r) {
  auto m = WithOemToPB<pb::RedfishComputerSystem>(r);
  // The result is tested first because a failed conversion holds no message to set the time on;
  // its error is returned unchanged.
  if (m && r.LastResetTime) m->set_last_reset_time(util::FormatRFC3339(*r.LastResetTime, r.LastResetTimeOffset));
  return m;
}

Result<std::optional<pb::RedfishComputerSystem>> RedfishComputerSystemToPB(const model::RedfishComputerSystem* r) {
  // The explicit template arguments settle which overload of this name is meant.
  return OptionalToPB<pb::RedfishComputerSystem, model::RedfishComputerSystem>(r, &RedfishComputerSystemToPB);
}

model::RedfishEthernetInterface RedfishEthernetInterfaceFromPB(const pb::RedfishEthernetInterface& m) {
  model::RedfishEthernetInterface r;
  uniform::FromPB(m, &r);
  if (m.has_ethernet_interface_type())
    r.EthernetInterfaceType = schema::EnumText(pb::RedfishEthernetInterfaceType_descriptor(), m.ethernet_interface_type());
  return r;
}

pb::RedfishEthernetInterface RedfishEthernetInterfaceToPB(const model::RedfishEthernetInterface& r) {
  auto m = MessageToPB<pb::RedfishEthernetInterface>(r);
  m.set_ethernet_interface_type(schema::FromFullForm<pb::RedfishEthernetInterfaceType>(r.EthernetInterfaceType));
  return m;
}

model::RedfishEthernetInterfaces RedfishEthernetInterfacesFromPB(
    const PBList<pb::RedfishEthernetInterface>& interfaces) {
  model::RedfishEthernetInterfaces r;
  // Leaves Interfaces absent rather than present and empty.
  if (interfaces.empty()) return r;
  auto& out = r.Interfaces.emplace();
  out.reserve(interfaces.size());
  for (const auto& m : interfaces) out.emplace_back(RedfishEthernetInterfaceFromPB(m));
  return r;
}

PBList<pb::RedfishEthernetInterface> RedfishEthernetInterfacesToPB(
    const std::optional<std::vector<std::optional<model::RedfishEthernetInterface>>>& interfaces) {
  PBList<pb::RedfishEthernetInterface> out;
  if (!interfaces) return out;
  out.Reserve(static_cast<int>(interfaces->size()));
  // An absent entry still takes a place, as a blank message, so positions match the record's list.
  for (const auto& r : *interfaces) *out.Add() = r ? RedfishEthernetInterfaceToPB(*r) : pb::RedfishEthernetInterface();
  return out;
}

}  // namespace fendal::serde
