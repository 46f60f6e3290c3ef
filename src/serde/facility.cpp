/*
 * Converts facilities both ways by the uniform rules, then completes the location of an incoming
 * facility from the facility's own fields.
 */
#include "serde/facility.h"

#include "serde/convert.h"

namespace fendal::serde {

Result<model::Facility> FacilityFromPB(const pb::Facility* m) {
  return RecordFromPB<model::Facility>(m, "facility", [](const pb::Facility&, model::Facility* r) {
    // RecordFromPB runs this after the uniform rules, so Name, Description and ChildFacilityIDs
    // are already filled in.
    r->Location.Name = r->Name;
    r->Location.Description = r->Description;
    r->Location.FacilityIDs = r->ChildFacilityIDs;
    return Error();
  });
}

pb::Facility FacilityToPB(const model::Facility& r) { return MessageToPB<pb::Facility>(r); }

std::optional<pb::Facility> FacilityToPB(const model::Facility* r) {
  if (!r) return std::nullopt;
  return FacilityToPB(*r);
}

PBList<pb::Facility> FacilitiesToPB(const std::vector<model::Facility>& rs) {
  return ListToPB(rs, [](const model::Facility& r) { return FacilityToPB(r); });
}

}  // namespace fendal::serde
