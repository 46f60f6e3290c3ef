// Chassis types, device types, HAT types and HATs.
#include "serde/hardware.h"
#include "service/shapes.h"
#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

// Answers the create, find, list, update and delete calls of four kinds of hardware record. Each
// kind is a struct that binds a store to its failure texts, and each handler picks a shape and
// passes the struct as its template argument. Control goes straight to the shape, so a change
// there reaches all four kinds at once. Only the chassis type update adds a step of its own.
struct ChassisTypes {
  FENDAL_RESOURCE(ChassisType, ChassisType, chassis_types_dao, chassis_type, chassis_types)
  FENDAL_RESOURCE_FILTER(ChassisType)
  static constexpr Texts kTexts{"Failed creating new chassis type", "Failed finding chassis type",
                                "Failed finding chassis types",     "Failed finding chassis type",
                                "Failed updating chassis type",     "No such chassis type",
                                "Failed deleting chassis type"};
};

// The texts go by position: create, find, list, look-up of an update, write of an update, missing
// record, delete. All seven are plain texts, so two that are swapped still compile and only show
// up as a wrong message.
struct DeviceTypes {
  FENDAL_RESOURCE(DeviceType, DeviceType, device_types_dao, device_type, device_types)
  FENDAL_RESOURCE_FILTER(DeviceType)
  static constexpr Texts kTexts{"Failed creating new device type", "Failed finding device type",
                                "Failed finding device types",     "Failed finding device type",
                                "Failed updating device type",     "No such device type",
                                "Failed deleting device type"};
};

// No filter is declared for this kind, unlike the other three. The second and fourth texts differ
// only in case: "HAT type" belongs to a find, "hat type" to the look-up of an update.
struct HatTypes {
  FENDAL_RESOURCE(HatType, HatType, hat_types_dao, hat_type, hat_types)
  static constexpr Texts kTexts{"Failed creating new hat type", "Failed finding HAT type", "Failed finding HAT types",
                                "Failed finding hat type",      "Failed updating hat type", "No such hat type",
                                "Failed deleting hat type"};
};

struct Hats {
  FENDAL_RESOURCE(Hat, Hat, hats_dao, hat, hats)
  FENDAL_RESOURCE_FILTER(Hat)
  static constexpr Texts kTexts{"Failed creating new HAT", "Failed finding HAT",  "Failed finding HATs",
                                "Failed finding HAT",      "Failed updating HAT", "No such HAT",
                                "Failed deleting HAT"};
};

}  // namespace

FENDAL_HANDLER(CreateChassisType) { return Create<ChassisTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindChassisType) { return Find<ChassisTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindChassisTypes) { return List<ChassisTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateChassisType) {
  // The step passed here takes the place in which UpdateDevice copies the request's fields onto
  // the stored record, so it decides how they are assigned, not the shape's default.
  return Update<ChassisTypes>(FENDAL_CALL, req, resp, AssignByActingAccount());
}
FENDAL_HANDLER(DeleteChassisType) { return Delete<ChassisTypes>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreateDeviceType) { return Create<DeviceTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindDeviceType) { return Find<DeviceTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindDeviceTypes) { return List<DeviceTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateDeviceType) { return Update<DeviceTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteDeviceType) { return Delete<DeviceTypes>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreateHatType) { return Create<HatTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindHatType) { return Find<HatTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindHatTypes) { return List<HatTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateHatType) { return Update<HatTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteHatType) { return Delete<HatTypes>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreateHat) { return Create<Hats>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindHat) { return Find<Hats>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindHats) { return List<Hats>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateHat) { return Update<Hats>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteHat) { return Delete<Hats>(FENDAL_CALL, req, resp); }

}  // namespace fendal::service
