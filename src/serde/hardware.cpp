/*
 * Supplies the message and record conversions of four hardware resources, one macro line for each.
 */
#include "serde/hardware.h"

#include "serde/convert.h"

namespace fendal::serde {

FENDAL_UNIFORM_RESOURCE(ChassisType, ChassisTypes, ChassisType, "chassis_type")
FENDAL_UNIFORM_RESOURCE(DeviceType, DeviceTypes, DeviceType, "device_type")
FENDAL_UNIFORM_RESOURCE(Hat, Hats, Hat, "hat")
FENDAL_UNIFORM_RESOURCE(HatType, HatTypes, HatType, "hat_type")

}  // namespace fendal::serde
