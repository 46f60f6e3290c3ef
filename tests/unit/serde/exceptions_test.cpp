// What each resource does differently from the shared rules, as tables: what
// a message becomes when it comes back, what its record stores, and what a
// stored record is answered with.
#include <gtest/gtest.h>

#include <limits>

#include "serde/chassis_device.h"
#include "serde/device_config.h"
#include "serde/facility.h"
#include "serde/identity.h"
#include "serde/redfish.h"
#include "serde/services.h"
#include "unit/serde/resources.h"
#include "util/status_code.h"

namespace fendal::serde::testing {
namespace {

// `out` holds the fields to compare (others are not looked at); `absent`
// names the fields that must not be set.
struct Case {
  // The message's type name, which selects both the parser and the conversions to run.
  const char* message;
  // Protobuf text format; an empty text is a message with no field set.
  const char* in;
  const char* out;
  // Needed beside `out`, because a field that `out` leaves out is not compared: a row with an
  // empty `out` checks nothing but the names listed here.
  std::vector<const char*> absent = {};
};

// Compares in two passes: the fields written in `out` must have the same values in `got`, then the
// names in `absent` must be unset. The message type is passed by name so that `out` can be parsed
// as the same type as `got`.
void ExpectMessage(const Message& got, const std::string& message, const std::string& out,
                   const std::vector<const char*>& absent) {
  EXPECT_EQ(Differences(*Parse(message, out), got, true), "") << "got: " << got.ShortDebugString();
  for (const char* name : absent) {
    const auto* fd = got.GetDescriptor()->FindFieldByName(name);
    // A misspelt name must fail here; otherwise it would count as absent. The assertion leaves
    // this helper, not the calling test, so the caller's remaining rows still run.
    ASSERT_NE(fd, nullptr) << name;
    const auto* r = got.GetReflection();
    // Reflection does not allow HasField on a repeated field, so a list counts as absent when it
    // is empty. For a singular field without presence, HasField is false at the default value.
    EXPECT_FALSE(fd->is_repeated() ? r->FieldSize(got, fd) > 0 : r->HasField(got, fd)) << name << " is set";
  }
}

TEST(Exceptions, WhatComesBack) {
  // Each row goes from message to record and back. Numbers that keep eight bits wrap: 300 is 256 +
  // 44 and comes back as 44, 255 is unchanged, and 256 becomes 0; the facility's rack_offset
  // follows the same rule. In OEM JSON the keys come back sorted, null values inside an object
  // survive, and the last of two equal keys wins, so "k" is 5 and not 1e3. A reset time loses its
  // fraction but keeps its offset.
  const Case cases[] = {
      // An optional text sent empty is answered absent; ignored fields are dropped.
      {"Account", "first: '' group_ids: 'g'", "", {"first", "group_ids"}},
      {"Invite", "type: IT_JoinATeam", "type: IT_JoinATeam"},
      {"Invite", "deleted_by_account_id: 'u'", "", {"deleted_by_account_id"}},
      {"Team", "lambda_trigger_ids: 'l1'", "lambda_trigger_ids: 'l1'"},
      {"Application", "created_by_account_id: 'a' deleted_by_account_id: 'b' updated_by_account_id: 'c'", "",
       {"created_by_account_id", "deleted_by_account_id", "updated_by_account_id"}},
      {"Subscription", "deleted_at { seconds: 1 } deleted_by_account_id: 'u'", "deleted_at { seconds: 1 }",
       {"deleted_by_account_id"}},
      {"DataSource", "type: DST_Prometheus owner_team_id: 't'", "type: DST_Prometheus owner_team_id: 't'"},
      // Endpoint transports: a zero port or an empty path is no transport.
      {"Endpoint", "tcp { port: 0 }", "", {"tcp", "udp", "uds"}},
      {"Endpoint", "udp { port: 53 }", "udp { port: 53 }", {"tcp", "uds"}},
      {"Endpoint", "uds { path: '/run/s' }", "uds { path: '/run/s' }", {"tcp", "udp"}},
      {"Endpoint", "owner_service_instance_id: ''", "", {"owner_service_instance_id"}},
      // Lambda run-at: `devices` is not kept, an empty device id is all devices.
      {"Lambda", "run_at { devices { device_ids: 'd' } }", "run_at { all_devices {} }"},
      {"Lambda", "run_at { device { device_id: '' } }", "run_at { all_devices {} }"},
      {"Lambda", "run_at { device { device_id: 'd1' } }", "run_at { device { device_id: 'd1' } }"},
      {"Lambda", "run_at { tagged_devices { tag_ids: 't1' tag_ids: 't2' } }",
       "run_at { tagged_devices { tag_ids: 't1' tag_ids: 't2' } }"},
      {"Lambda", "owner_account_id: ''", "", {"owner_team_id", "owner_account_id"}},
      // Plan metadata: keys sorted, an empty object or null sends nothing.
      {"Plan", R"(metadata_json: '{"b":1,"a":"x<y"}')", R"(metadata_json: '{"a":"x\\u003cy","b":1}')"},
      {"Plan", R"(metadata_json: '{}' private_metadata_json: 'null')", "",
       {"metadata_json", "private_metadata_json"}},
      {"Service", "plan_ids: 'p1'", "plan_updateable: false", {"plan_ids"}},
      {"StripeCheckoutSession", "stripe_info { price_ids: 'p' url: 'u' } existing_service_instance_id: ''",
       "stripe_info { price_ids: 'p' url: 'u' }", {"existing_service_instance_id"}},
      // Device capacity keeps its low eight bits.
      {"ChassisType", "capabilities { device_capacity: 300 }", "capabilities { device_capacity: 44 }"},
      {"ChassisType", "capabilities { device_capacity: 255 }", "capabilities { device_capacity: 255 }"},
      {"ChassisType", "capabilities { device_capacity: 256 has_node_ident_led: true }",
       "capabilities { device_capacity: 0 has_node_ident_led: true }"},
      {"Hat", "updated_by_account_id: 'u'", "", {"updated_by_account_id"}},
      {"HatType", "capabilities {}", "", {"capabilities"}},
      // Chassis and device: enums, presence, owners, OEM data.
      {"Chassis", "environmental_class: REC_A3 type: RCT_RackMount", "environmental_class: REC_A3 type: RCT_RackMount"},
      {"Chassis", "depth_mm: 0 hot_pluggable: false", "depth_mm: 0 hot_pluggable: false", {"height_mm", "replaceable"}},
      {"Chassis", "owner_team_id: ''", "", {"owner_team_id", "owner_account_id"}},
      {"Chassis", R"(oem_json: 'null')", "", {"oem_json"}},
      {"Chassis", R"(oem_json: '{"b":[1,2.5],"a":{"z":null,"y":true}}')",
       R"(oem_json: '{"a":{"y":true,"z":null},"b":[1,2.5]}')"},
      {"Device", "indicator_led: RILED_Off", "indicator_led: RILED_Off"},
      {"Device", "", "", {"indicator_led", "oem_json", "reserved_at", "reserved_by_account_id"}},
      {"Device", "owner_team_id: ''", "owner_account_id: ''", {"owner_team_id"}},
      {"Device", R"(oem_json: '{}')", "", {"oem_json"}},
      {"Device", R"(oem_json: ' { "k" : 1e3 , "k" : 5 } ')", R"(oem_json: '{"k":5}')"},
      {"Device", "redfish_ethernet_interfaces { mtu_size: 1 }", "", {"redfish_ethernet_interfaces"}},
      // Facility: the location names the facility and its children.
      {"Facility",
       "name: 'site' child_facility_ids: 'c1' location { name: 'other' description: 'd' facility_ids: 'x' "
       "latitude: 51.5 placement { rack_offset: 300 } postal_address { city: 'Oslo' } }",
       "location { name: 'site' facility_ids: 'c1' latitude: 51.5 placement { rack_offset: 44 } "
       "postal_address { city: 'Oslo' house_number: 0 } }"},
      {"Facility", "location { placement { rack_offset: 255 } }", "location { placement { rack_offset: 255 } }"},
      {"Facility", "location { placement { } postal_address { road_branch: 'a' road_sub_branch: 'b' } }",
       "location { placement { rack_offset: 0 } postal_address { road_branch: 'a' road_sub_branch: 'b' } }"},
      // Redfish: presence kept, reset time in whole seconds, the interface type by name.
      {"RedfishComputerSystem", "last_reset_time: '2021-03-04T05:06:07.5+02:00' redfish_processor_summary { count: 2 }",
       "last_reset_time: '2021-03-04T05:06:07+02:00' redfish_processor_summary { count: 2 }"},
      {"RedfishComputerSystem", R"(oem_json: '{"a":1}' host_name: '')", R"(oem_json: '{"a":1}' host_name: '')",
       {"redfish_memory_summary", "bios_version"}},
      {"RedfishEthernetInterface", "ethernet_interface_type: REIT_Virtual mtu_size: 0",
       "ethernet_interface_type: REIT_Virtual mtu_size: 0", {"speed_mbps", "dhcp_v4"}},
      // Configurations: service instances are sent without id, subscriptions from the store.
      {"DeviceConfig", "service_instances { id: 'x' plan_id: 'p' } indicator_led: RILED_Lit",
       "service_instances { plan_id: 'p' } indicator_led: RILED_Lit"},
      {"DeviceConfig", "subscriptions { id: 'sub-2' metric_family_regex: 'sent' capture_interval_ms: 1 }",
       "subscriptions { id: 'sub-2' metric_family_regex: 's-metric_family_regex' capture_interval_ms: 7 }"},
      {"DeviceConfig", "bundles { file_deploys { key: 'f' value { unarchive_strip_components: 0 } } }",
       "bundles { file_deploys { key: 'f' value { unarchive_strip_components: 0 } } }"},
      {"DeviceConfig", "tags: 't' endpoints { id: 'e' }", "", {"tags", "endpoints", "indicator_led"}},
  };
  for (const Case& c : cases) {
    // The checks run inside a helper shared by all rows, so the trace is what tells which row
    // failed.
    SCOPED_TRACE(std::string(c.message) + " {" + c.in + "}");
    ExpectMessage(*RoundTripText(c.message, c.in), c.message, c.out, c.absent);
  }
}

// Looks at the record halfway through the round trip, which shows the direction in which a value
// is lost. An Application's created_by_account_id is already empty in the record, so it is dropped
// on the way in; its updated_by_account_id is stored as "u" and yet not answered, so it is dropped
// on the way out.
TEST(Exceptions, WhatIsStored) {
  struct Stored {
    const char* message;
    const char* in;
    // The record's own name for the field, which can differ from the message's: lambda_trigger_ids
    // is stored in LambdaTriggerTypeIDs.
    const char* field;
    const char* json;  // the record field's value as JSON
  };
  // The stored text of an enum depends on the kind: Invite keeps IT_JoinATeam whole, while
  // DataSource stores Prometheus without its prefix. Absent and zero stay apart, as DepthMM is
  // null when not sent and 0 when sent as 0. Empty lists differ too: SubscriptionIDs is [] but
  // AptKeyFileIDs is null. Numbers in OEM data lose integer precision, so 12345678901234567890 is
  // stored as 12345678901234567000.
  const Stored cases[] = {
      {"Invite", "type: IT_JoinATeam", "Type", R"("IT_JoinATeam")"},
      {"Invite", "", "Type", R"("IT_Unknown")"},
      {"DataSource", "type: DST_Prometheus", "Type", R"("Prometheus")"},
      {"Application", "created_by_account_id: 'a'", "CreatedByUserID", R"("")"},
      {"Application", "updated_by_account_id: 'u'", "UpdatedByUserID", R"("u")"},
      {"Hat", "updated_by_account_id: 'u'", "UpdatedByUserID", R"("u")"},
      {"Team", "lambda_trigger_ids: 'l1'", "LambdaTriggerTypeIDs", R"(["l1"])"},
      {"ServiceInstance", "owner_account_id: 'u1'", "UserID", R"("u1")"},
      {"Lambda", "", "RunAtAllDevices", "true"},
      {"Lambda", "run_at { devices { device_ids: 'd' } }", "RunAtAllDevices", "false"},
      {"Lambda", "run_at { devices { device_ids: 'd' } }", "RunAtDevicesWithTagIDs", "null"},
      {"Chassis", "environmental_class: REC_A3", "EnvironmentalClass", R"("A3")"},
      {"Chassis", "", "DepthMM", "null"},
      {"Chassis", "depth_mm: 0", "DepthMM", "0"},
      {"Chassis", "owner_team_id: ''", "OwnerUserID", R"("")"},
      {"Chassis", R"(oem_json: 'null')", "OEM", "null"},
      {"Device", "indicator_led: RILED_Off", "IdentScheme", R"("Off")"},
      {"Device", "", "IdentScheme", "null"},
      {"Device", R"(oem_json: '{}')", "OEM", "{}"},
      {"Device", R"(oem_json: '{"n":12345678901234567890}')", "OEM", R"({"n":12345678901234567000})"},
      {"Device", "owner_team_id: 't1'", "OwnerTeamID", R"("t1")"},
      {"RedfishEthernetInterface", "ethernet_interface_type: REIT_Virtual", "EthernetInterfaceType", R"("REIT_Virtual")"},
      {"RedfishEthernetInterface", "", "EthernetInterfaceType", R"("")"},
      {"DeviceConfig", "indicator_led: RILED_Lit", "IndicatorLED", R"("Lit")"},
      {"DeviceConfig", "subscriptions { id: 'a' metric_family_regex: 'r' }", "SubscriptionIDs", R"(["a"])"},
      {"DeviceConfig", "", "SubscriptionIDs", "[]"},
      {"DeviceConfig", "", "AptKeyFileIDs", "null"},
      {"DeviceConfig", "", "Lambdas", "[]"},
      {"DeviceConfig", "lambdas { id: 'l' }", "Lambdas",
       R"([{"id":"l","luaModules":[],"scriptContentType":"","triggerType":""}])"},
  };
  for (const Stored& c : cases)
    EXPECT_EQ(StoredJson(c.message, c.in, c.field), c.json) << c.message << " {" << c.in << "} " << c.field;
}

// Values a client cannot send: enum numbers the enum does not declare.
TEST(Exceptions, UndeclaredEnumNumbers) {
  struct Undeclared {
    const char* message;
    const char* field;
    // Set as a raw number, because no declared name exists for it.
    int number;
    const char* stored;  // JSON of the record field, or the refusal
    const char* record_field;
  };
  // Two outcomes. Invite and RedfishEthernetInterface accept the number and store a text, "" for 5
  // and "7" for 7; the other kinds refuse, and the error names the message field, the number and
  // the enum type.
  const Undeclared cases[] = {
      {"Invite", "type", 5, R"("")", "Type"},
      {"RedfishEthernetInterface", "ethernet_interface_type", 7, R"("7")", "EthernetInterfaceType"},
      {"DataSource", "type", 7, "error: invalid type: 7 is not a value of DataSourceType", "Type"},
      {"Chassis", "environmental_class", 9, "error: invalid environmental_class: 9 is not a value of RedfishEnvironmentalClass",
       "EnvironmentalClass"},
      {"Chassis", "thermal_direction", -1, "error: invalid thermal_direction: -1 is not a value of RedfishThermalDirection",
       "ThermalDirection"},
      {"Chassis", "type", 99, "error: invalid type: 99 is not a value of RedfishChassisType", "Type"},
      {"Device", "indicator_led", 3, "error: invalid indicator_led: 3 is not a value of RedfishIndicatorLED", "IdentScheme"},
      {"DeviceConfig", "indicator_led", 3, "error: invalid indicator_led: 3 is not a value of RedfishIndicatorLED",
       "IndicatorLED"},
  };
  for (const Undeclared& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    auto m = Parse(c.message, "");
    // Reflection is used because the rows pick the message and field by name. SetEnumValue keeps
    // an undeclared number in the field for an open enum, as in proto3; for a closed one it would
    // go to the unknown fields and the conversion would see nothing.
    m->GetReflection()->SetEnumValue(m.get(), m->GetDescriptor()->FindFieldByName(c.field), c.number);
    // StoredJson gives a refusal as text starting with "error: ", so one column can hold both
    // outcomes.
    EXPECT_EQ(StoredJson(c.message, *m, c.record_field), c.stored);
    auto out = ResourceOf(c.message).round_trip(m.get());
    if (out.ok()) {
      // Stored texts that name no value go out as 0, present.
      const auto* fd = (*out)->GetDescriptor()->FindFieldByName(c.field);
      EXPECT_EQ((*out)->GetReflection()->GetEnumValue(**out, fd), 0);
    } else {
      // The bad value came in with the message, hence an invalid argument. Bad values found in a
      // stored record are reported as internal instead, as the list test below shows.
      EXPECT_EQ(out.error().StatusCode(), code::kInvalidArgument);
    }
  }
}

// Starts from records filled by hand, to reach stored states that the round trips above do not:
// texts that name no enum value, several targets set at once, and times with nanoseconds.
TEST(Exceptions, WhatStoredRecordsAreAnsweredWith) {
  struct Answer {
    const char* message;
    // Deferred so that the conversion runs inside the loop, under its row's trace, and returns a
    // base pointer so that conversions with different message types fit one table.
    std::function<Result<std::unique_ptr<Message>>()> to_pb;
    const char* out;
    std::vector<const char*> absent = {};
  };
  // Brings two kinds of conversion to one type: those that return a Result and those that return
  // the message itself. The requires test decides at compile time, and since the lambda is
  // generic, the branch not taken is not instantiated; dereferencing a plain message would not
  // compile.
  auto own = [](auto m) -> Result<std::unique_ptr<Message>> {
    if constexpr (requires { m.ok(); }) {
      if (!m) return m.error();
      // decltype(*m) is a reference type, so the reference must be stripped before new can name
      // the concrete message. The value is then moved out of the Result onto the heap.
      return std::unique_ptr<Message>(new std::remove_cvref_t<decltype(*m)>(std::move(*m)));
    } else {
      return std::unique_ptr<Message>(new decltype(m)(std::move(m)));
    }
  };
  // Unknown texts fall back differently by field: a Chassis class "A5" is answered as REC_A1, an
  // empty IdentScheme as RILED_Blinking, and an unknown DataSource type as unset. "JoinATeam" is
  // unknown for Invite, because its stored form carries the IT_ prefix. With both ports set, an
  // Endpoint answers TCP. A Lambda with no target at all is answered as all devices, even though
  // RunAtAllDevices is false.
  const Answer cases[] = {
      {"Chassis", [&] { model::Chassis c; c.EnvironmentalClass = "A5"; c.ThermalDirection = "RTD_Sealed"; return own(ChassisToPB(c)); },
       "environmental_class: REC_A1 thermal_direction: RTD_BackToFront", {"type"}},
      {"Device", [&] { model::Device d; d.IdentScheme = ""; return own(DeviceToPB(d)); }, "indicator_led: RILED_Blinking"},
      {"DataSource", [&] { model::DataSource d; d.Type = "Bogus"; return own(DataSourceToPB(d)); }, "", {"type"}},
      {"Invite", [&] { model::Invite i; i.Type = "JoinATeam"; return own(InviteToPB(i)); }, "", {"type"}},
      {"Endpoint", [&] { model::Endpoint e; e.TcpPort = 80; e.UdpPort = 53; return own(EndpointToPB(e)); },
       "tcp { port: 80 }", {"udp", "uds"}},
      {"Lambda", [&] { model::Lambda l; l.RunAtAllDevices = false; return own(LambdaToPB(l)); }, "run_at { all_devices {} }"},
      {"Lambda",
       [&] {
         model::Lambda l;
         // With a device id and tags both set, the device id takes precedence and the tags are not
         // answered.
         l.RunAtDeviceID = "d1";
         l.RunAtDevicesWithTagIDs = std::vector<std::string>{"t"};
         return own(LambdaToPB(l));
       },
       "run_at { device { device_id: 'd1' } }"},
      {"Facility", [&] { model::Facility f; f.Location.Latitude = 0.1; return own(FacilityToPB(f)); },
       "location { latitude: 0.1 }"},
      {"RedfishComputerSystem",
       [&] {
         model::RedfishComputerSystem s;
         // The seconds are 2021-03-04T05:06:07Z. The nanoseconds are one short of the next second,
         // so rounding instead of cutting would show as 05:06:08.
         s.LastResetTime = model::Time::FromUnix(1614834367, 999999999);
         // A map that is present but empty must be answered like a missing one, without oem_json.
         s.OEM = model::AnyMap{};
         return own(RedfishComputerSystemToPB(s));
       },
       "last_reset_time: '2021-03-04T05:06:07Z'", {"oem_json"}},
  };
  for (const Answer& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " answering " + c.out);
    auto m = c.to_pb();
    // Stops before the double dereference below, which needs both a result and the message it
    // owns.
    ASSERT_TRUE(m.ok()) << m.error().Text();
    ExpectMessage(**m, c.message, c.out, c.absent);
  }
}

// What a configuration built from a message hashes as: its JSON form.
TEST(Exceptions, ConfigurationContentJson) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"({"agent":"","createdAt":"0001-01-01T00:00:00Z"})"},
      {"tags: 't' endpoints { id: 'e' }", R"({"agent":"","createdAt":"0001-01-01T00:00:00Z"})"},
      {"agent_id: 'a' lambdas { id: 'l' } apt_sources { archive_type: 'deb' }",
       R"({"agent":"a","aptSources":[{"archiveType":"deb","components":null,"repositoryUrl":""}],)"
       R"("lambdas":[{"id":"l","luaModules":[],"scriptContentType":"","triggerType":""}],)"
       R"("createdAt":"0001-01-01T00:00:00Z"})"},
      {"bundles { name: '<b>' file_deploys { key: 'y' value { size: 2 } } file_deploys { key: 'x' value {} } }",
       R"({"agent":"","bundles":[{"fileDeploys":{"x":{"destPath":"","excludeDirs":null,"size":0,"unarchive":false,)"
       R"("unixFileMode":0},"y":{"destPath":"","excludeDirs":null,"size":2,"unarchive":false,"unixFileMode":0}},)"
       R"("name":"\u003cb\u003e"}],"createdAt":"0001-01-01T00:00:00Z"})"},
      {"service_instances { id: 'one' } service_instances { id: 'two' } indicator_led: RILED_Blinking",
       R"({"agent":"","indicatorLED":"Blinking","serviceInstances":[{"dashboardUrl":"","metadata":null,"plan":"",)"
       R"("service":""},{"dashboardUrl":"","metadata":null,"plan":"","service":""}],)"
       R"("createdAt":"0001-01-01T00:00:00Z"})"},
      {"subscriptions { id: 's1' } file_infos { id: 'f' size: 3 }",
       R"({"agent":"","fileInfos":[{"ID":"f","Filename":"","Size":3,"CreatedAt":"0001-01-01T00:00:00Z"}],)"
       R"("subscriptions":["s1"],"createdAt":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& [in, json] : cases) {
    auto m = Parse("DeviceConfig", in);
    // Parse returns the base type; the cast holds because the type name passed to it just above is
    // fixed to DeviceConfig.
    auto config = DeviceConfigFromPB(static_cast<const pb::DeviceConfig*>(m.get()));
    ASSERT_TRUE(config.ok()) << config.error().Text();
    auto content = config->ContentJson();
    ASSERT_TRUE(content.ok()) << content.error().Text();
    // Compared as exact text, not as parsed JSON, since key order and escaping change the hash
    // too.
    EXPECT_EQ(*content, json) << in;
  }
}

// The pointer forms take a null record as "nothing to send", not as a failure. Where a conversion
// can fail, the optional sits inside a Result, so null gives an ok Result that holds an empty
// optional. The casts are there to name the record type, which a bare nullptr does not carry.
TEST(Exceptions, AbsentRecordsGiveAbsentMessages) {
  EXPECT_FALSE(TeamToPB(static_cast<const model::Team*>(nullptr)).has_value());
  EXPECT_FALSE(FacilityToPB(static_cast<const model::Facility*>(nullptr)).has_value());
  auto chassis = ChassisToPB(static_cast<const model::Chassis*>(nullptr));
  auto device = DeviceToPB(static_cast<const model::Device*>(nullptr));
  auto system = RedfishComputerSystemToPB(static_cast<const model::RedfishComputerSystem*>(nullptr));
  ASSERT_TRUE(chassis.ok() && device.ok() && system.ok());
  EXPECT_FALSE(chassis->has_value() || device->has_value() || system->has_value());
  // The counterpart: a pointer to a real record gives a message that holds its values.
  model::Team team;
  team.Name = "t";
  EXPECT_EQ(TeamToPB(&team)->name(), "t");
}

TEST(Exceptions, EthernetInterfaceLists) {
  PBList<pb::RedfishEthernetInterface> none;
  // An empty list becomes an absent one, not a present list of length zero; the next line checks
  // that absent turns back into an empty list.
  EXPECT_FALSE(RedfishEthernetInterfacesFromPB(none).Interfaces.has_value());
  EXPECT_EQ(RedfishEthernetInterfacesToPB(std::nullopt).size(), 0);
  PBList<pb::RedfishEthernetInterface> two;
  two.Add()->set_host_name("a");
  two.Add()->set_host_name("b");
  auto r = RedfishEthernetInterfacesFromPB(two);
  // Guards the indexing below. The second entry is checked on the way in and the first on the way
  // back, so a reversed order would fail.
  ASSERT_TRUE(r.Interfaces && r.Interfaces->size() == 2);
  // Two dereferences: one for the optional list and one for HostName, which is optional in the
  // record.
  EXPECT_EQ(*(*r.Interfaces)[1]->HostName, "b");
  auto back = RedfishEthernetInterfacesToPB(r.Interfaces);
  ASSERT_EQ(back.size(), 2);
  EXPECT_EQ(back[0].host_name(), "a");
}

TEST(Exceptions, ListsKeepOrderAndStopAtTheFirstFailure) {
  std::vector<model::Device> devices(3);
  // Numbered ids d0 to d2 make the position visible: element 2 must still be d2 after the
  // conversion.
  for (int i = 0; i < 3; ++i) devices[i].ID = "d" + std::to_string(i);
  auto ok = DevicesToPB(devices);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 3);
  EXPECT_EQ((*ok)[2].id(), "d2");
  EXPECT_EQ(DevicesToPB({})->size(), 0);
  // A value JSON cannot express, as a store could hold it.
  devices[1].OEM = model::AnyMap{{"x", std::numeric_limits<double>::quiet_NaN()}};
  // The bad value sits in the middle, behind a device that converts well. The whole call must
  // answer with the error, not with the part of the list already built.
  auto failed = DevicesToPB(devices);
  ASSERT_FALSE(failed.ok());
  // The message side is not at fault when a stored value cannot be written as JSON, so the status
  // is internal rather than invalid argument.
  EXPECT_EQ(failed.error().StatusCode(), code::kInternal);
  EXPECT_EQ(failed.error().Text(), "json: unsupported value: NaN");
  std::vector<model::Chassis> chasses(3);
  // The same rule for chassis, with the sign written out in the text: +Inf.
  chasses[1].OEM = model::AnyMap{{"x", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(ChassesToPB(chasses).error().Text(), "json: unsupported value: +Inf");
  std::vector<model::Plan> plans(2);
  // Here the bad value is in the first plan and in its private metadata, so that field must report
  // failures as well.
  plans[0].PrivateMetadata = model::AnyMap{{"x", -std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(PlansToPB(plans).error().StatusCode(), code::kInternal);
}

}  // namespace
}  // namespace fendal::serde::testing
