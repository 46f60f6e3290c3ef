#pragma once
// Chassis types, device types, HATs and HAT types.
#include <vector>

#include "fendal/store/v1/chassis_type.pb.h"
#include "fendal/store/v1/device_type.pb.h"
#include "fendal/store/v1/hat.pb.h"
#include "fendal/store/v1/hat_type.pb.h"
#include "model/inventory.h"
#include "serde/pb.h"
#include "util/error.h"

namespace fendal::serde {

// FromPB: no message is refused with INVALID_ARGUMENT, as is a timestamp out
// of range.

// The capabilities are always sent; a device capacity keeps its low eight bits.
Result<model::ChassisType> ChassisTypeFromPB(const pb::ChassisType* m);
pb::ChassisType ChassisTypeToPB(const model::ChassisType& r);
PBList<pb::ChassisType> ChassisTypesToPB(const std::vector<model::ChassisType>& rs);

Result<model::DeviceType> DeviceTypeFromPB(const pb::DeviceType* m);
pb::DeviceType DeviceTypeToPB(const model::DeviceType& r);
PBList<pb::DeviceType> DeviceTypesToPB(const std::vector<model::DeviceType>& rs);

// Reads the updater, never sends it.
Result<model::Hat> HatFromPB(const pb::Hat* m);
pb::Hat HatToPB(const model::Hat& r);
PBList<pb::Hat> HatsToPB(const std::vector<model::Hat>& rs);

// The capabilities are neither read nor sent.
Result<model::HatType> HatTypeFromPB(const pb::HatType* m);
pb::HatType HatTypeToPB(const model::HatType& r);
PBList<pb::HatType> HatTypesToPB(const std::vector<model::HatType>& rs);

}  // namespace fendal::serde
