#pragma once
// Where a device stands: the containment lists of a device (the chassis above
// it, its own chassis last, and the facilities above its chassis's facility),
// and the located device with its chassis, the facility it stands in and the
// team it belongs to.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dao/contracts.h"
#include "locator/chassis_locator.h"
#include "model/accounts.h"
#include "model/inventory.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::locator {

// The facility a chassis stands in (the nearest up its parent chain) and its
// own owning team; either may be absent.
struct ChassisLocation {
  std::optional<model::Facility> facility;
  std::optional<model::Team> team;
};

struct DeviceLocation {
  model::Device device;
  std::optional<model::Chassis> chassis;
  std::optional<model::Facility> facility;
  // The chassis's team when it has one, else the device's own.
  std::optional<model::Team> team;
};

class DeviceLocator {
 public:
  // How far LocateChassis walks up a parent chain before it gives up looking
  // for a facility; stored parent links can also form a loop, which ends the
  // walk the same way.
  static constexpr int kMaxParentDepth = 64;

  DeviceLocator(dao::ChassesDAO* chasses_dao, dao::DevicesDAO* devices_dao, dao::FacilitiesDAO* facilities_dao,
                dao::TeamsDAO* teams_dao)
      : chasses_dao_(chasses_dao), devices_dao_(devices_dao), facilities_dao_(facilities_dao), teams_dao_(teams_dao) {}

  // The chassis above the device, outermost first, ending with its own
  // chassis; empty without a chassis.
  Result<IDs> FindChassisAncestry(const Context& ctx, const model::Device& device) const;
  // The facilities above the facility of the device's own chassis, ending with
  // that facility; empty without a chassis or when the chassis has none. The
  // chassis is read, so a chassis that does not exist fails.
  Result<IDs> FindFacilityAncestry(const Context& ctx, const model::Device& device) const;

  // The chassis's own facility, else its parent's (and so on up); a record
  // missing further up the chain, a loop of parents or a chain deeper than
  // kMaxParentDepth leave the facility out without an error. A missing
  // facility, team or parent named by the chassis itself fails.
  Result<ChassisLocation> LocateChassis(const Context& ctx, const model::Chassis& chassis) const;
  Result<DeviceLocation> LocateDevice(const Context& ctx, const std::string& device_id) const;

 private:
  Result<ChassisLocation> LocateChassisIn(const Context& ctx, const model::Chassis& chassis,
                                          std::vector<std::string>& visited) const;

  dao::ChassesDAO* chasses_dao_;
  dao::DevicesDAO* devices_dao_;
  dao::FacilitiesDAO* facilities_dao_;
  dao::TeamsDAO* teams_dao_;
};

std::unique_ptr<DeviceLocator> NewDeviceLocator(dao::ChassesDAO* chasses_dao, dao::DevicesDAO* devices_dao,
                                                dao::FacilitiesDAO* facilities_dao, dao::TeamsDAO* teams_dao);

}  // namespace fendal::locator
