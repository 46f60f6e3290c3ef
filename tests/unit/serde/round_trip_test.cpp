// Every resource converted to its record and back: with every field set, and
// with every field absent (what then goes out is what the conversions always
// send).
#include <gtest/gtest.h>

#include <set>

#include "unit/serde/resources.h"

namespace fendal::serde::testing {
namespace {

// The message fields that do not survive a round trip: not converted, read
// only, or (the location's facility ids) taken from another field.
const std::map<std::string, std::set<std::string>> kNotRoundTripped = {
    {"Account", {"fendal.store.v1.Account.group_ids"}},
    {"Application",
     {"fendal.store.v1.Application.created_by_account_id", "fendal.store.v1.Application.deleted_by_account_id",
      "fendal.store.v1.Application.updated_by_account_id"}},
    {"Device", {"fendal.store.v1.Device.redfish_ethernet_interfaces"}},
    {"DeviceConfig",
     {"fendal.store.v1.DeviceConfig.tags", "fendal.store.v1.DeviceConfig.endpoints",
      "fendal.store.v1.DeviceConfig.ServiceInstance.id"}},
    {"Facility", {"fendal.store.v1.RedfishLocation.facility_ids"}},
    {"Hat", {"fendal.store.v1.Hat.updated_by_account_id"}},
    {"HatType", {"fendal.store.v1.HatType.capabilities"}},
    {"Invite", {"fendal.store.v1.Invite.deleted_by_account_id"}},
    {"Service", {"fendal.store.v1.Service.plan_ids"}},
    {"Subscription", {"fendal.store.v1.Subscription.deleted_by_account_id"}},
};

// Fills each prototype, converts it there and back, and expects no difference outside the listed
// exceptions. A field newly added to a message is filled by reflection, so it fails here until it
// is converted or listed.
TEST(RoundTrip, EveryFieldSet) {
  for (const Resource& resource : Resources()) {
    SCOPED_TRACE(resource.message);
    auto in = Full(*resource.prototype);
    auto out = resource.round_trip(in.get());
    // ASSERT leaves the whole test, so resources after a failed conversion are not tried; a mere
    // difference below is reported and the loop goes on.
    ASSERT_TRUE(out.ok()) << out.error().Text();
    auto it = kNotRoundTripped.find(resource.message);
    // The names apply at any depth: the Facility entry excludes a field of the nested
    // RedfishLocation.
    EXPECT_EQ(Differences(*in, **out, false, it == kNotRoundTripped.end() ? std::set<std::string>() : it->second), "");
  }
}

// An empty message still yields some output. For Account, "" comes back with created_at and
// updated_at both at the zero time, since a zero record time is sent rather than left out.
TEST(RoundTrip, EveryFieldAbsent) {
  const std::string z = kZeroTime;
  // The leading space lets this be appended directly to another field's text, as in "tainted:
  // false" + audit.
  const std::string audit = " created_at " + z + " updated_at " + z;
  struct Case {
    const char* message;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Account", "", audit},
      {"ApiKey", "", audit},
      {"Invite", "", "created_at " + z},
      {"LinkedAccount", "", "identity {}" + audit},
      {"Role", "", audit},
      {"SshKey", "", audit},
      {"Team", "", "owner_account_id: ''" + audit},
      {"Application", "", audit},
      {"DataSource", "", "owner_account_id: ''" + audit},
      {"Endpoint", "", audit},
      {"FileGroup", "", audit},
      {"FileInfo", "", "created_at " + z},
      {"Lambda", "", "run_at { all_devices {} }" + audit},
      {"LambdaTriggerType", "", audit},
      {"Plan", "", audit},
      {"Service", "", "plan_updateable: false" + audit},
      {"ServiceInstance", "", "owner_account_id: ''" + audit},
      {"StripeCheckoutSession", "stripe_info {}", "stripe_info {} created_at " + z},
      {"Subscription", "", audit},
      {"Tag", "", audit},
      {"Template", "", audit},
      {"ChassisType", "", "capabilities { device_capacity: 0 has_node_ident_led: false }" + audit},
      {"DeviceType", "", audit},
      {"Hat", "", audit},
      {"HatType", "", audit},
      {"Chassis", "", "tainted: false" + audit},
      {"Device", "", "owner_account_id: '' tainted: false" + audit},
      {"Facility", "", "location { altitude_meters: 0 latitude: 0 longitude: 0 } owner_account_id: ''" + audit},
      {"RedfishComputerSystem", "", ""},
      {"DeviceConfig", "", ""},
      {"RedfishEthernetInterface", "", "ethernet_interface_type: REIT_Physical"},
  };
  // Names collected here are compared with the size of the table, so a resource added there
  // without a case here fails the test.
  std::set<std::string> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    covered.insert(c.message);
    auto in = Parse(c.message, c.in);
    // Writing a default such as tainted: false matters: for a field that tracks presence, the
    // differ tells a set default from an unset field.
    auto expected = Parse(c.message, c.out);
    auto out = ResourceOf(c.message).round_trip(in.get());
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(Differences(*expected, **out), "");
  }
  // A set counts a repeated name once, so a duplicated case cannot hide a missing one.
  EXPECT_EQ(covered.size(), Resources().size());
}

}  // namespace
}  // namespace fendal::serde::testing
