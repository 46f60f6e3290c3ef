// The containment lists and the locations of chassis and devices, over
// in-memory stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dao/errors.h"
#include "locator/chassis_locator.h"
#include "locator/device_locator.h"
#include "log/logger.h"
#include "support/log_capture.h"
#include "support/memory_dao.h"

namespace fendal::locator {
namespace {

using IDList = std::vector<std::string>;
using fakes::MakeChassis;

model::Device MakeDevice(std::string id, std::string chassis = "", std::string team = "") {
  model::Device d;
  d.ID = std::move(id);
  d.ChassisID = std::move(chassis);
  d.OwnerTeamID = std::move(team);
  return d;
}

// Gives each test its own small world of records, which it may extend or overwrite with Put. The
// facility is named only by A, two levels above the chassis of D, so finding it takes a walk up
// the parents.
class LocatorTest : public ::testing::Test {
 protected:
  // Facility F1 stands inside F0. Chassis A (in F1) holds B, which holds C
  // (no facility of its own); device D sits in C. C belongs to team TC, D to TD.
  void SetUp() override {
    model::Facility f0;
    f0.ID = "F0";
    model::Facility f1;
    f1.ID = "F1";
    f1.ParentFacilityID = "F0";
    facilities.Put(f0);
    facilities.Put(f1);
    chasses.Put(MakeChassis("A", "", "F1"));
    chasses.Put(MakeChassis("B", "A"));
    chasses.Put(MakeChassis("C", "B", "", "TC"));
    // The teams need records of their own, since locating a device whose team is missing fails.
    for (const char* id : {"TC", "TD"}) {
      model::Team t;
      t.ID = id;
      teams.Put(t);
    }
    devices.Put(MakeDevice("D", "C", "TD"));
  }

  fakes::FakeChassesDAO chasses;
  fakes::FakeDevicesDAO devices;
  fakes::FakeFacilitiesDAO facilities;
  fakes::FakeTeamsDAO teams;
  // The locators take the addresses of the fakes, so the fakes are declared first: they are built
  // before the locators and destroyed after them.
  ChassisLocator chassis_locator{&chasses, &devices, &facilities};
  DeviceLocator device_locator{&chasses, &devices, &facilities, &teams};
  Context ctx = Context::Background();
};

// Chassis X is never stored: the lists come from the links in the record passed in. X itself is
// not part of its list, so parent C gives {A, B, C}.
TEST_F(LocatorTest, ChassisListsComeFromParentAndOwnFacility) {
  struct Case {
    model::Chassis chassis;
    IDList chasses, facilities;
  } cases[] = {
      {MakeChassis("X"), {}, {}},
      {MakeChassis("X", "", "F1"), {}, {"F0", "F1"}},
      {MakeChassis("X", "C"), {"A", "B", "C"}, {}},
      // A parent or facility that names no record is its own list.
      {MakeChassis("X", "nope", "gone"), {"nope"}, {"gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chassis.ParentChassisID + "/" + c.chassis.FacilityID);
    auto up = chassis_locator.FindChassisAncestry(ctx, c.chassis);
    ASSERT_TRUE(up.ok()) << up.error().Text();
    EXPECT_EQ(*up, c.chasses);
    auto around = chassis_locator.FindFacilityAncestry(ctx, c.chassis);
    ASSERT_TRUE(around.ok()) << around.error().Text();
    EXPECT_EQ(*around, c.facilities);
  }
}

TEST_F(LocatorTest, DeviceListsEndWithItsChassisAndThatChassisFacility) {
  // E names a facility directly, in contrast to C, whose facility is known only through A.
  chasses.Put(MakeChassis("E", "", "F1"));
  struct Case {
    model::Device device;
    IDList chasses, facilities;
  } cases[] = {
      {MakeDevice("X"), {}, {}},
      // Facilities of chassis further up are not consulted.
      {MakeDevice("X", "C"), {"A", "B", "C"}, {}},
      {MakeDevice("X", "E"), {"E"}, {"F0", "F1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.ChassisID);
    auto up = device_locator.FindChassisAncestry(ctx, c.device);
    ASSERT_TRUE(up.ok()) << up.error().Text();
    EXPECT_EQ(*up, c.chasses);
    auto around = device_locator.FindFacilityAncestry(ctx, c.device);
    ASSERT_TRUE(around.ok()) << around.error().Text();
    EXPECT_EQ(*around, c.facilities);
  }
}

// The facility list of a device needs the record of its chassis, so a missing chassis is an error
// here, while the chassis list above accepts a missing parent.
TEST_F(LocatorTest, AncestryFailuresPassThrough) {
  auto missing = device_locator.FindFacilityAncestry(ctx, MakeDevice("X", "nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(dao::ErrNotFound));

  Error broken = Error::New("aggregation failed");
  chasses.Fail("FindAncestry", broken);
  facilities.Fail("FindAncestry", broken);
  EXPECT_TRUE(chassis_locator.FindChassisAncestry(ctx, MakeChassis("X", "A")).error().Is(broken));
  EXPECT_TRUE(chassis_locator.FindFacilityAncestry(ctx, MakeChassis("X", "", "F1")).error().Is(broken));
  EXPECT_TRUE(device_locator.FindChassisAncestry(ctx, MakeDevice("X", "A")).error().Is(broken));
  // The device stands in A because A names a facility. In C, which names none, the list would be
  // empty without a facility query and the planted error would not show.
  EXPECT_TRUE(device_locator.FindFacilityAncestry(ctx, MakeDevice("X", "A")).error().Is(broken));
}

// From D the walk passes C and B, which name no facility, and ends at A with F1. The chassis
// reported is still C, the one that holds the device.
TEST_F(LocatorTest, LocateDeviceFindsNearestFacilityUpTheChain) {
  auto located = device_locator.LocateDevice(ctx, "D");
  ASSERT_TRUE(located.ok()) << located.error().Text();
  EXPECT_EQ(located->device.ID, "D");
  ASSERT_TRUE(located->chassis);
  EXPECT_EQ(located->chassis->ID, "C");
  ASSERT_TRUE(located->facility);
  EXPECT_EQ(located->facility->ID, "F1");
  ASSERT_TRUE(located->team);
  EXPECT_EQ(located->team->ID, "TC");  // the chassis's team wins

  // Put replaces the whole record, so parent B is given again to keep the way up to A.
  chasses.Put(MakeChassis("C", "B"));  // C without a team: the device's
  located = device_locator.LocateDevice(ctx, "D");
  ASSERT_TRUE(located.ok());
  ASSERT_TRUE(located->team);
  EXPECT_EQ(located->team->ID, "TD");

  // Without a chassis there is nothing to walk, and the device's own team is the only source.
  devices.Put(MakeDevice("Lone", "", "TD"));
  located = device_locator.LocateDevice(ctx, "Lone");
  ASSERT_TRUE(located.ok());
  EXPECT_FALSE(located->chassis);
  EXPECT_FALSE(located->facility);
  ASSERT_TRUE(located->team);
  EXPECT_EQ(located->team->ID, "TD");
}

// What the chassis names itself must exist; what lies further up only
// decides the facility, unless the failure is not a missing record.
TEST_F(LocatorTest, LocateChassisMissingRecordsAndFailures) {
  // An error other than ErrNotFound, to tell an unreadable store from a missing record further up.
  Error broken = Error::New("store down");
  struct Case {
    const char* name;
    model::Chassis chassis;
    std::function<void()> setup;
    bool fails;
    const char* facility;  // nullptr: none
  } cases[] = {
      {"own facility missing", MakeChassis("X", "", "gone"), [] {}, true, nullptr},
      {"own team missing", MakeChassis("X", "A", "", "gone"), [] {}, true, nullptr},
      {"own parent missing", MakeChassis("X", "gone"), [] {}, true, nullptr},
      {"parent's facility missing", MakeChassis("X", "P"),
       [&] { chasses.Put(MakeChassis("P", "", "gone")); }, false, nullptr},
      {"parent's team missing", MakeChassis("X", "P"),
       [&] { chasses.Put(MakeChassis("P", "A", "", "gone")); }, false, nullptr},
      {"grandparent missing", MakeChassis("X", "P"), [&] { chasses.Put(MakeChassis("P", "gone")); }, false, nullptr},
      {"grandparent unreadable", MakeChassis("X", "P"),
       [&] {
         // Q has no record, but the planted error answers before the lookup, so the walk meets
         // "store down" and not ErrNotFound.
         chasses.Put(MakeChassis("P", "Q"));
         chasses.FailFind("Q", broken);
       },
       true, nullptr},
      {"facility two levels up", MakeChassis("X", "C"), [] {}, false, "F1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's stores and run in order. Each setup that needs P puts it anew,
    // replacing the P of the case before.
    c.setup();
    auto located = device_locator.LocateChassis(ctx, c.chassis);
    EXPECT_EQ(!located.ok(), c.fails) << (located.ok() ? "" : located.error().Text());
    if (located.ok()) {
      // An empty id stands for no facility on both sides, so one comparison covers both outcomes.
      EXPECT_EQ(located->facility ? located->facility->ID : "", c.facility ? c.facility : "");
    }
  }
}

// L1, L2 and L3 form a ring and Self is its own parent. No chassis in them names a facility, so
// only the end of the walk itself can stop the search, and that must count as success.
TEST_F(LocatorTest, LocateChassisEndsOnParentLoopsWithoutFacility) {
  chasses.Put(MakeChassis("L1", "L2"));
  chasses.Put(MakeChassis("L2", "L3"));
  chasses.Put(MakeChassis("L3", "L1"));
  chasses.Put(MakeChassis("Self", "Self"));
  for (const char* id : {"L1", "Self"}) {
    SCOPED_TRACE(id);
    auto located = device_locator.LocateChassis(ctx, *chasses.Get(id));
    ASSERT_TRUE(located.ok()) << located.error().Text();
    EXPECT_FALSE(located->facility);
  }
  // Enters the same ring from a device, at L2 instead of L1.
  devices.Put(MakeDevice("DL", "L2"));
  auto device = device_locator.LocateDevice(ctx, "DL");
  ASSERT_TRUE(device.ok()) << device.error().Text();
  EXPECT_EQ(device->chassis->ID, "L2");
  EXPECT_FALSE(device->facility);
}

TEST_F(LocatorTest, LocateChassisWalksLongChainsButNotForever) {
  // A 30-level chain finds the facility at its top.
  chasses.Put(MakeChassis("K0", "", "F0"));
  // K29 is 29 links below K0, deeper than the 21 ancestors that the fakes' Ancestry would list.
  for (int i = 1; i < 30; ++i) chasses.Put(MakeChassis("K" + std::to_string(i), "K" + std::to_string(i - 1)));
  auto located = device_locator.LocateChassis(ctx, *chasses.Get("K29"));
  ASSERT_TRUE(located.ok()) << located.error().Text();
  ASSERT_TRUE(located->facility);
  EXPECT_EQ(located->facility->ID, "F0");

  // Past the depth limit the walk stops without a facility and without reading further.
  const int deep = DeviceLocator::kMaxParentDepth + 10;
  chasses.Put(MakeChassis("Z0", "", "F0"));
  // Z0, the only one with a facility, ends up ten links beyond the depth limit as seen from the
  // last chassis.
  for (int i = 1; i <= deep; ++i) chasses.Put(MakeChassis("Z" + std::to_string(i), "Z" + std::to_string(i - 1)));
  chasses.calls.clear();
  located = device_locator.LocateChassis(ctx, *chasses.Get("Z" + std::to_string(deep)));
  ASSERT_TRUE(located.ok()) << located.error().Text();
  EXPECT_FALSE(located->facility);
  EXPECT_LE(static_cast<int>(chasses.calls.size()), DeviceLocator::kMaxParentDepth);
}

// Separates the links a device names itself, which must exist, from an unknown device id; all of
// them give ErrNotFound.
TEST_F(LocatorTest, LocateDeviceFailures) {
  struct Case {
    const char* name;
    model::Device device;
  } cases[] = {
      {"team missing", MakeDevice("X", "", "gone")},
      {"chassis missing", MakeDevice("X", "gone")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the id X, so the second device replaces the first and its missing chassis is
    // the only fault left.
    devices.Put(c.device);
    auto located = device_locator.LocateDevice(ctx, "X");
    ASSERT_FALSE(located.ok());
    EXPECT_TRUE(located.error().Is(dao::ErrNotFound));
  }
  EXPECT_TRUE(device_locator.LocateDevice(ctx, "unknown").error().Is(dao::ErrNotFound));
}

TEST_F(LocatorTest, EntryAndFailureLines) {
  fendal::testing::LogCapture logs;
  Error broken = Error::New("store down");
  // D sits in C and C in B, so the lookup fails at the first parent, after C itself has been read.
  chasses.FailFind("B", broken);
  ASSERT_FALSE(device_locator.LocateDevice(ctx, "D").ok());
  // Succeeds although B still fails, because the ancestry of A does not involve B. It adds the
  // last expected line.
  ASSERT_TRUE(chassis_locator.FindChassisAncestry(ctx, MakeChassis("X", "A")).ok());
  const auto lines = logs.Take();

  // The order matters. The failure on B is logged twice: first where the parent is read, then by
  // LocateDevice as the error passes through it.
  const std::vector<std::string> want = {
      "level=trace msg=\"LocateDevice()\" component=DeviceLocator device=D",
      "level=trace msg=\"LocateChassis()\" chassis=C",
      "level=error msg=\"Failed locating parent chassis\" component=DeviceLocator error=\"store down\"",
      "level=error msg=\"Failed locating chassis\" component=DeviceLocator error=\"store down\"",
      "level=trace msg=\"ChassisLocator:FindChassisAncestry()\" chassis=X",
  };
  // Must stop the test on a mismatch, as the loop indexes `lines` by the size of `want`.
  ASSERT_EQ(lines.size(), want.size());
  // Cuts trailing newlines before comparing. For a line of nothing but newlines, npos + 1 wraps to
  // 0 and leaves an empty string.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i].substr(0, lines[i].find_last_not_of('\n') + 1), want[i]);
}

}  // namespace
}  // namespace fendal::locator
