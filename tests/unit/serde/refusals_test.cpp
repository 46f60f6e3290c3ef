// Every input a conversion refuses, with its status and text.
#include <gtest/gtest.h>

#include "model/bson_codec.h"
#include "serde/device_config.h"
#include "serde/redfish.h"
#include "unit/serde/resources.h"
#include "util/status_code.h"

namespace fendal::serde::testing {
namespace {

TEST(Refusals, NoMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"Account", "missing account"},
      {"ApiKey", "missing api_key"},
      {"Invite", "missing invite"},
      {"LinkedAccount", "missing linked_account"},
      {"Role", "missing role"},
      {"SshKey", "missing ssh_key"},
      {"Team", "missing team"},
      {"Application", "missing application"},
      {"DataSource", "missing data_source"},
      {"Endpoint", "missing endpoint"},
      {"FileGroup", "missing file_group"},
      {"FileInfo", "missing file_info"},
      {"Lambda", "missing lambda"},
      {"LambdaTriggerType", "missing lambda_trigger_type"},
      {"Plan", "missing plan"},
      {"Service", "missing service"},
      {"ServiceInstance", "missing service_instance"},
      {"StripeCheckoutSession", "missing stripe_checkout_session"},
      {"Subscription", "missing subscription"},
      {"Tag", "missing tag"},
      {"Template", "missing template"},
      {"ChassisType", "missing chassis_type"},
      {"DeviceType", "missing device_type"},
      {"Hat", "missing hat"},
      {"HatType", "missing hat_type"},
      {"Chassis", "missing chassis"},
      {"Device", "missing device"},
      {"Facility", "missing facility"},
      {"RedfishComputerSystem", "missing redfish_computer_system"},
      {"DeviceConfig", "missing device_config"},
  };
  for (const auto& [message, text] : cases) {
    auto out = ResourceOf(message).round_trip(nullptr);
    ASSERT_FALSE(out.ok()) << message;
    EXPECT_EQ(out.error().StatusCode(), code::kInvalidArgument) << message;
    EXPECT_EQ(out.error().Text(), text);
  }
  // Every resource but the Ethernet interface, whose conversion takes the
  // message itself from a list.
  EXPECT_EQ(std::size(cases) + 1, Resources().size());
}

TEST(Refusals, BadInput) {
  struct Case {
    const char* message;
    const char* in;
    int code;
    const char* text;
  };
  const std::string range = "timestamp outside 0001-01-01 to 9999-12-31";
  const Case cases[] = {
      {"StripeCheckoutSession", "", code::kInvalidArgument, "missing stripe_info"},
      // Instants outside the years 1 to 9999, in every kind of time field.
      {"Tag", "created_at { seconds: 253402300800 }", code::kInvalidArgument,
       "invalid created_at: timestamp outside 0001-01-01 to 9999-12-31 (253402300800 seconds)"},
      {"Tag", "created_at { seconds: -62135596801 }", code::kInvalidArgument,
       "invalid created_at: timestamp outside 0001-01-01 to 9999-12-31 (-62135596801 seconds)"},
      {"Account", "updated_at { seconds: -62135596800 nanos: -1 }", code::kInvalidArgument,
       "invalid updated_at: timestamp outside 0001-01-01 to 9999-12-31 (-62135596800 seconds and -1 nanoseconds "
       "make -62135596801 seconds and 999999999 nanoseconds)"},
      {"Device", "reserved_at { seconds: 9223372036854775807 nanos: 1000000000 }", code::kInvalidArgument,
       "invalid reserved_at: timestamp outside 0001-01-01 to 9999-12-31 (9223372036854775807 seconds)"},
      {"DeviceConfig", "file_infos { created_at { seconds: -9223372036854775808 } }", code::kInvalidArgument,
       "invalid created_at: timestamp outside 0001-01-01 to 9999-12-31 (-9223372036854775808 seconds)"},
      // OEM data.
      {"Device", "oem_json: 'null'", code::kInvalidArgument, "invalid oem_json: JSON null is not an object"},
      {"RedfishComputerSystem", "oem_json: '[]'", code::kInvalidArgument,
       "invalid oem_json: JSON an array is not an object"},
      {"Chassis", "oem_json: '[]'", code::kInternal, "json: cannot read an array as an object"},
      {"Plan", "private_metadata_json: '\"x\"'", code::kInternal, "json: cannot read a string as an object"},
      // Reset times that are not RFC 3339.
      {"RedfishComputerSystem", "last_reset_time: 'yesterday'", code::kInternal,
       "parsing time \"yesterday\" as RFC 3339: expected 4 digits of the year"},
      {"RedfishComputerSystem", "last_reset_time: '2021-02-29T00:00:00Z'", code::kInternal,
       "parsing time \"2021-02-29T00:00:00Z\" as RFC 3339: day out of range"},
      {"RedfishComputerSystem", "last_reset_time: '2021-03-04 05:06:07Z'", code::kInternal,
       "parsing time \"2021-03-04 05:06:07Z\" as RFC 3339: expected \"T\""},
      {"RedfishComputerSystem", "last_reset_time: '2021-03-04t05:06:07Z'", code::kInternal,
       "parsing time \"2021-03-04t05:06:07Z\" as RFC 3339: expected \"T\""},
      {"RedfishComputerSystem", "last_reset_time: '2021-03-04T05:06:07,5Z'", code::kInternal,
       "parsing time \"2021-03-04T05:06:07,5Z\" as RFC 3339: expected \"Z\" or a numeric offset"},
      {"RedfishComputerSystem", "last_reset_time: '2021-03-04T05:06:07'", code::kInternal,
       "parsing time \"2021-03-04T05:06:07\" as RFC 3339: expected \"Z\" or a numeric offset"},
      {"RedfishComputerSystem", "last_reset_time: '2021-03-04T05:06:07.Z'", code::kInternal,
       "parsing time \"2021-03-04T05:06:07.Z\" as RFC 3339: expected digits after the decimal point"},
      {"RedfishComputerSystem", "last_reset_time: '2021-03-04T05:06:07+0200'", code::kInternal,
       "parsing time \"2021-03-04T05:06:07+0200\" as RFC 3339: expected \":\""},
      // An offset that carries the instant out of the years 1 to 9999.
      {"RedfishComputerSystem", "last_reset_time: '9999-12-31T23:59:59-01:00'", code::kInternal,
       "parsing time \"9999-12-31T23:59:59-01:00\" as RFC 3339: outside the years 1 to 9999 in UTC"},
      {"RedfishComputerSystem", "last_reset_time: '0001-01-01T00:59:59.9+01:00'", code::kInternal,
       "parsing time \"0001-01-01T00:59:59.9+01:00\" as RFC 3339: outside the years 1 to 9999 in UTC"},
      {"RedfishComputerSystem", "last_reset_time: '0000-12-31T23:00:00Z'", code::kInternal,
       "parsing time \"0000-12-31T23:00:00Z\" as RFC 3339: outside the years 1 to 9999 in UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " {" + c.in + "}");
    auto in = Parse(c.message, c.in);
    auto out = ResourceOf(c.message).round_trip(in.get());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().StatusCode(), c.code);
    EXPECT_EQ(out.error().Text(), c.text);
  }
}

// A reset time keeps the offset it was sent with while its record is in
// memory (an upsert answers from that record); the store keeps the instant,
// so a record read back answers UTC.
TEST(Refusals, ResetTimesThatParse) {
  struct Case {
    const char* in;
    const char* answered;
    const char* stored;
  };
  const Case cases[] = {
      {"2021-03-04T05:06:07Z", "2021-03-04T05:06:07Z", "2021-03-04T05:06:07Z"},
      {"2021-03-04T07:08:09.5+02:00", "2021-03-04T07:08:09+02:00", "2021-03-04T05:08:09Z"},
      {"2021-03-04T05:06:07.123456789123-00:30", "2021-03-04T05:06:07-00:30", "2021-03-04T05:36:07Z"},
      {"2020-02-29T23:59:59+23:59", "2020-02-29T23:59:59+23:59", "2020-02-29T00:00:59Z"},
      {"2021-03-04T05:06:07-00:00", "2021-03-04T05:06:07Z", "2021-03-04T05:06:07Z"},
      // The ends of the range in UTC, whatever the offset's date says.
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0000-12-31T23:30:00-01:00", "0000-12-31T23:30:00-01:00", "0001-01-01T00:30:00Z"},
      {"9999-12-31T23:59:59.999+01:00", "9999-12-31T23:59:59+01:00", "9999-12-31T22:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    pb::RedfishComputerSystem in;
    in.set_last_reset_time(c.in);
    auto record = RedfishComputerSystemFromPB(&in);
    ASSERT_TRUE(record.ok()) << record.error().Text();
    EXPECT_EQ(RedfishComputerSystemToPB(*record)->last_reset_time(), c.answered);
    auto doc = model::EncodeToDoc(*record);
    ASSERT_TRUE(doc.ok());
    model::RedfishComputerSystem back;
    ASSERT_FALSE(model::FromBson(doc->get(), &back));
    EXPECT_EQ(RedfishComputerSystemToPB(back)->last_reset_time(), c.stored);
  }
}

TEST(Refusals, SubscriptionLookUps) {
  model::Config config;
  config.SubscriptionIDs = std::vector<std::string>{"sub-1", "never-stored", "sub-2"};
  auto out = DeviceConfigToPB(Context::Background(), config, TestSubscriptions());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().StatusCode(), code::kNotFound);
  EXPECT_EQ(out.error().Text(), "not found");
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  config.SubscriptionIDs = std::vector<std::string>{"sub-1"};
  out = DeviceConfigToPB(cancelled, config, TestSubscriptions());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().StatusCode(), code::kCancelled);
}

}  // namespace
}  // namespace fendal::serde::testing
