#pragma once
// Chassis and devices.
#include <optional>
#include <vector>

#include "fendal/store/v1/chassis.pb.h"
#include "fendal/store/v1/device.pb.h"
#include "model/inventory.h"
#include "serde/pb.h"
#include "util/error.h"

namespace fendal::serde {

// Refused with INVALID_ARGUMENT: no message, an enum number outside its enum,
// a timestamp out of range. OEM JSON that is neither an object nor null fails
// with INTERNAL.
Result<model::Chassis> ChassisFromPB(const pb::Chassis* m);
// Fails with INTERNAL when the OEM map cannot be written as JSON.
Result<pb::Chassis> ChassisToPB(const model::Chassis& r);
// No chassis gives no message.
Result<std::optional<pb::Chassis>> ChassisToPB(const model::Chassis* r);
// Stops at the first failure, which it returns as a gRPC status.
Result<PBList<pb::Chassis>> ChassesToPB(const std::vector<model::Chassis>& rs);

// As for chassis, but OEM JSON must be an object: text that is not JSON is
// logged ("Failed parsing OEM data") and fails with INTERNAL, any other JSON
// value is refused with INVALID_ARGUMENT. The Redfish Ethernet interfaces of
// the message are neither read nor sent.
Result<model::Device> DeviceFromPB(const pb::Device* m);
Result<pb::Device> DeviceToPB(const model::Device& r);
Result<std::optional<pb::Device>> DeviceToPB(const model::Device* r);
Result<PBList<pb::Device>> DevicesToPB(const std::vector<model::Device>& rs);

}  // namespace fendal::serde
