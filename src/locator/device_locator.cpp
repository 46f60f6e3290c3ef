/*
 * Follows a device's stored links (device to chassis, chassis to facility or parent chassis,
 * either to a team) through the four stores. The ancestry methods hand back the stores' id lists,
 * while LocateDevice reads whole records and leaves the facility to LocateChassis, which climbs
 * the parent chain by recursion in LocateChassisIn. The levels of one climb share a single
 * `visited` list.
 */
#include "locator/device_locator.h"

#include <algorithm>

#include "dao/errors.h"
#include "log/logger.h"

namespace fendal::locator {
namespace {

const log::Logger& LocatorLogger() {
  static const log::Logger logger = log::Component("DeviceLocator");
  return logger;
}

void LogEntry(const log::Logger& logger, std::string_view msg, std::string_view key, const std::string& id) {
  // Testing the level first saves building the key text and the derived logger when tracing is
  // off.
  if (logger.Enabled(log::Level::Trace)) logger.WithField(std::string(key), id).Trace(msg);
}

}  // namespace

Result<IDs> DeviceLocator::FindChassisAncestry(const Context& ctx, const model::Device& device) const {
  LogEntry(LocatorLogger(), "FindChassisAncestry()", "device", device.ID);
  if (device.ChassisID.empty()) return IDs{};
  return chasses_dao_->FindAncestry(ctx, device.ChassisID);
}

Result<IDs> DeviceLocator::FindFacilityAncestry(const Context& ctx, const model::Device& device) const {
  LogEntry(LocatorLogger(), "FindFacilityAncestry()", "device", device.ID);
  if (device.ChassisID.empty()) return IDs{};
  // The device names only its chassis, so the chassis is read to learn its facility. Only the
  // chassis's own facility counts here; unlike LocateChassis, nothing climbs to the parents.
  auto chassis = chasses_dao_->FindByID(ctx, device.ChassisID);
  if (!chassis) return chassis.error();
  if (chassis->FacilityID.empty()) return IDs{};
  return facilities_dao_->FindAncestry(ctx, chassis->FacilityID);
}

Result<ChassisLocation> DeviceLocator::LocateChassis(const Context& ctx, const model::Chassis& chassis) const {
  std::vector<std::string> visited;
  return LocateChassisIn(ctx, chassis, visited);
}

// One level of the walk: `visited` holds the chassis below this one on the
// way up (the one the caller asked about first).
Result<ChassisLocation> DeviceLocator::LocateChassisIn(const Context& ctx, const model::Chassis& chassis,
                                                       std::vector<std::string>& visited) const {
  LogEntry(log::Root(), "LocateChassis()", "chassis", chassis.ID);
  const log::Logger& logger = LocatorLogger();
  // Recorded before the parent is tested, so that a chassis naming itself as its parent already
  // counts as seen.
  visited.push_back(chassis.ID);
  ChassisLocation location;

  if (!chassis.FacilityID.empty()) {
    auto facility = facilities_dao_->FindByID(ctx, chassis.FacilityID);
    if (!facility) {
      dao::LogDaoError(logger, facility.error(), "Failed looking up facility");
      return facility.error();
    }
    location.facility = std::move(facility).value();
  }
  // Runs at every level of the climb, though only the starting chassis's team reaches the caller.
  // A team missing at a parent leaves the levels below without a facility.
  if (!chassis.OwnerTeamID.empty()) {
    auto team = teams_dao_->FindByID(ctx, chassis.OwnerTeamID);
    if (!team) {
      dao::LogDaoError(logger, team.error(), "Failed looking up team");
      return team.error();
    }
    location.team = std::move(team).value();
  }
  if (chassis.FacilityID.empty() && !chassis.ParentChassisID.empty()) {
    // A loop of parent links, or a chain too deep to be real, has no facility
    // to find: the walk ends here without one.
    const bool seen = std::find(visited.begin(), visited.end(), chassis.ParentChassisID) != visited.end();
    // The count includes the starting chassis: with 64 visited one more parent is read, and the
    // 65th may still give its own facility but climbs no further.
    if (seen || static_cast<int>(visited.size()) > kMaxParentDepth) return location;

    auto parent = chasses_dao_->FindByID(ctx, chassis.ParentChassisID);
    if (!parent) {
      dao::LogDaoError(logger, parent.error(), "Failed locating parent chassis");
      return parent.error();
    }
    auto parent_location = LocateChassisIn(ctx, *parent, visited);
    // Only not-found from inside the parent's own walk is forgiven. With A under B under a missing
    // C, asking for A gives no facility and no error, while asking for B fails above. Other errors
    // are passed down, and logged again, at each level.
    if (parent_location) {
      location.facility = std::move(parent_location->facility);
    } else if (!parent_location.error().Is(dao::ErrNotFound)) {
      dao::LogDaoError(logger, parent_location.error(), "Failed locating parent chassis");
      return parent_location.error();
    }
  }
  return location;
}

Result<DeviceLocation> DeviceLocator::LocateDevice(const Context& ctx, const std::string& device_id) const {
  const log::Logger& logger = LocatorLogger();
  LogEntry(logger, "LocateDevice()", "device", device_id);

  auto device = devices_dao_->FindByID(ctx, device_id);
  if (!device) {
    dao::LogDaoError(logger, device.error(), "Failed looking up device");
    return device.error();
  }
  // The record is moved out of `device` here, so the steps below must read location.device.
  DeviceLocation location{std::move(device).value(), {}, {}, {}};
  if (!location.device.OwnerTeamID.empty()) {
    auto team = teams_dao_->FindByID(ctx, location.device.OwnerTeamID);
    if (!team) {
      dao::LogDaoError(logger, team.error(), "Failed looking up team");
      return team.error();
    }
    location.team = std::move(team).value();
  }
  if (location.device.ChassisID.empty()) return location;

  auto chassis = chasses_dao_->FindByID(ctx, location.device.ChassisID);
  if (!chassis) {
    dao::LogDaoError(logger, chassis.error(), "Failed looking up chassis");
    return chassis.error();
  }
  auto chassis_location = LocateChassis(ctx, *chassis);
  if (!chassis_location) {
    dao::LogDaoError(logger, chassis_location.error(), "Failed locating chassis");
    return chassis_location.error();
  }
  // Moved only now because LocateChassis reads the record by reference.
  location.chassis = std::move(chassis).value();
  location.facility = std::move(chassis_location->facility);
  // The chassis's team replaces the device's. The device's own team was still looked up first, so
  // a missing one fails the call even when the chassis has a team.
  if (chassis_location->team) location.team = std::move(chassis_location->team);
  return location;
}

std::unique_ptr<DeviceLocator> NewDeviceLocator(dao::ChassesDAO* chasses_dao, dao::DevicesDAO* devices_dao,
                                                dao::FacilitiesDAO* facilities_dao, dao::TeamsDAO* teams_dao) {
  return std::make_unique<DeviceLocator>(chasses_dao, devices_dao, facilities_dao, teams_dao);
}

}  // namespace fendal::locator
