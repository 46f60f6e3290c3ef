#pragma once
// The containment lists of a chassis: the chassis above it (through its
// parent) and the facilities above it (through its own facility), each
// outermost first, as the stores' ancestry queries give them.
#include <memory>
#include <string>
#include <vector>

#include "dao/contracts.h"
#include "model/inventory.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::locator {

using IDs = std::vector<std::string>;

class ChassisLocator {
 public:
  // Holds the contracts; owns none. The devices contract is kept for callers
  // that reach devices through the locator but is not read here.
  ChassisLocator(dao::ChassesDAO* chasses_dao, dao::DevicesDAO* devices_dao, dao::FacilitiesDAO* facilities_dao)
      : chasses_dao_(chasses_dao), devices_dao_(devices_dao), facilities_dao_(facilities_dao) {}

  // The chassis above `chassis`, outermost first, ending with its parent;
  // empty without a parent.
  Result<IDs> FindChassisAncestry(const Context& ctx, const model::Chassis& chassis) const;
  // The facilities above the chassis's own facility, outermost first, ending
  // with that facility; empty without one.
  Result<IDs> FindFacilityAncestry(const Context& ctx, const model::Chassis& chassis) const;

 private:
  dao::ChassesDAO* chasses_dao_;
  [[maybe_unused]] dao::DevicesDAO* devices_dao_;
  dao::FacilitiesDAO* facilities_dao_;
};

std::unique_ptr<ChassisLocator> NewChassisLocator(dao::ChassesDAO* chasses_dao, dao::DevicesDAO* devices_dao,
                                                  dao::FacilitiesDAO* facilities_dao);

}  // namespace fendal::locator
