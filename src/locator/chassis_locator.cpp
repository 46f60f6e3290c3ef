/*
 * Answers both containment questions from the link fields of the chassis passed in, without
 * reading that chassis from a store. The matching store's ancestry list, or its error, goes back
 * unchanged and unlogged.
 */
#include "locator/chassis_locator.h"

#include "log/logger.h"

namespace fendal::locator {

Result<IDs> ChassisLocator::FindChassisAncestry(const Context& ctx, const model::Chassis& chassis) const {
  if (log::Root().Enabled(log::Level::Trace))
    log::Root().WithField("chassis", chassis.ID).Trace("ChassisLocator:FindChassisAncestry()");
  // The query starts at the parent, which keeps the chassis itself out of the list; without a
  // parent no store is asked.
  if (chassis.ParentChassisID.empty()) return IDs{};
  return chasses_dao_->FindAncestry(ctx, chassis.ParentChassisID);
}

Result<IDs> ChassisLocator::FindFacilityAncestry(const Context& ctx, const model::Chassis& chassis) const {
  if (log::Root().Enabled(log::Level::Trace))
    log::Root().WithField("chassis", chassis.ID).Trace("ChassisLocator:FindFacilityAncestry()");
  if (chassis.FacilityID.empty()) return IDs{};
  return facilities_dao_->FindAncestry(ctx, chassis.FacilityID);
}

std::unique_ptr<ChassisLocator> NewChassisLocator(dao::ChassesDAO* chasses_dao, dao::DevicesDAO* devices_dao,
                                                  dao::FacilitiesDAO* facilities_dao) {
  return std::make_unique<ChassisLocator>(chasses_dao, devices_dao, facilities_dao);
}

}  // namespace fendal::locator
