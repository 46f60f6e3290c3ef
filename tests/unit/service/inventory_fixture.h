#pragma once
// The handler fixture with the locators over its chassis, device, facility
// and team fakes and an executor for related records. All fakes share the
// fixture's lock.
#include "support/handler_fixture.h"
#include "locator/chassis_locator.h"
#include "locator/device_locator.h"

namespace fendal::service::testing {

class InventoryTest : public HandlerTest {
 protected:
  locator::ChassisLocator chassis_locator{&chasses, &devices, &facilities};
  locator::DeviceLocator device_locator{&chasses, &devices, &facilities, &teams};
  Executor executor{8};

  InventoryTest() {
    deps.chassis_locator = &chassis_locator;
    deps.device_locator = &device_locator;
    deps.related_records_executor = &executor;
  }

  // Facility F1 stands inside F0; chassis A (in F1) holds B, which holds C
  // (of team TC, no facility of its own); device D (of team TD) sits in C.
  void PutNest() {
    model::Facility f0, f1;
    f0.ID = "F0";
    f1.ID = "F1";
    f1.ParentFacilityID = "F0";
    facilities.Put(f0);
    facilities.Put(f1);
    chasses.Put(fakes::MakeChassis("A", "", "F1"));
    chasses.Put(fakes::MakeChassis("B", "A"));
    chasses.Put(fakes::MakeChassis("C", "B", "", "TC"));
    teams.Add("TC");
    teams.Add("TD");
    model::Device d;
    d.ID = "D";
    d.ChassisID = "C";
    d.OwnerTeamID = "TD";
    devices.Put(d);
  }
  static std::string ErrorLine(const std::string& msg, const std::string& error,
                               const std::string& component = "StoreGrpcServer") {
    return "level=error msg=\"" + msg + "\" component=" + component + " error=\"" + error + "\"\n";
  }
};

}  // namespace fendal::service::testing
