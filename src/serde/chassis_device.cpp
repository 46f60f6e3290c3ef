/*
 * Converts chassis and device records to and from their messages through the shared helpers,
 * adding for the reading direction only the step that fills OEM from its JSON text.
 */
#include "serde/chassis_device.h"

#include "serde/convert.h"

namespace fendal::serde {

Result<model::Chassis> ChassisFromPB(const pb::Chassis* m) {
  return RecordFromPB<model::Chassis>(m, "chassis", [](const pb::Chassis& m, model::Chassis* r) {
    return ReadInto(ObjectOrNullFromJson(m.oem_json()), &r->OEM);
  });
}

Result<pb::Chassis> ChassisToPB(const model::Chassis& r) { return WithOemToPB<pb::Chassis>(r); }
Result<std::optional<pb::Chassis>> ChassisToPB(const model::Chassis* r) {
  // The explicit template arguments fix the expected function type, which picks the by-reference
  // overload of ChassisToPB, not this one.
  return OptionalToPB<pb::Chassis, model::Chassis>(r, &ChassisToPB);
}
Result<PBList<pb::Chassis>> ChassesToPB(const std::vector<model::Chassis>& rs) {
  // The lambda settles the overload, since the bare name would stand for both.
  return FallibleListToPB(rs, [](const model::Chassis& r) { return ChassisToPB(r); });
}

Result<model::Device> DeviceFromPB(const pb::Device* m) {
  return RecordFromPB<model::Device>(m, "device", [](const pb::Device& m, model::Device* r) {
    // Unlike the chassis, a device reads its OEM with OemFromJson, which is also given the field's
    // name.
    return ReadInto(OemFromJson(m.oem_json(), "oem_json"), &r->OEM);
  });
}

Result<pb::Device> DeviceToPB(const model::Device& r) { return WithOemToPB<pb::Device>(r); }
Result<std::optional<pb::Device>> DeviceToPB(const model::Device* r) {
  return OptionalToPB<pb::Device, model::Device>(r, &DeviceToPB);
}
Result<PBList<pb::Device>> DevicesToPB(const std::vector<model::Device>& rs) {
  return FallibleListToPB(rs, [](const model::Device& r) { return DeviceToPB(r); });
}

}  // namespace fendal::serde
