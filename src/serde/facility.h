#pragma once
// Facilities and their Redfish location.
#include <optional>
#include <vector>

#include "fendal/store/v1/facility.pb.h"
#include "model/inventory.h"
#include "serde/pb.h"
#include "util/error.h"

namespace fendal::serde {

// The location takes its name, description and facility ids from the
// facility itself; only its geometric and postal parts are read from the
// location message. Refused with INVALID_ARGUMENT: no message, a timestamp out
// of range.
Result<model::Facility> FacilityFromPB(const pb::Facility* m);
// The stored location is always sent, whole.
pb::Facility FacilityToPB(const model::Facility& r);
std::optional<pb::Facility> FacilityToPB(const model::Facility* r);
PBList<pb::Facility> FacilitiesToPB(const std::vector<model::Facility>& rs);

}  // namespace fendal::serde
