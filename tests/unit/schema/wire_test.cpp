// Wire behaviour that peers rely on: what presence puts on the wire, oneof
// members replacing each other, and numbers that are reserved or not declared
// arriving as unknown fields.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "fendal/store/v1/chassis_ops.pb.h"
#include "fendal/store/v1/chassis_type.pb.h"
#include "fendal/store/v1/data_source.pb.h"
#include "fendal/store/v1/device.pb.h"
#include "fendal/store/v1/device_ops.pb.h"
#include "fendal/store/v1/endpoint.pb.h"
#include "fendal/store/v1/facility.pb.h"
#include "fendal/store/v1/file_info.pb.h"
#include "fendal/store/v1/hat_type.pb.h"
#include "fendal/store/v1/invite_ops.pb.h"
#include "fendal/store/v1/lambda.pb.h"
#include "fendal/store/v1/lambda_trigger_type_ops.pb.h"
#include "fendal/store/v1/metric.pb.h"
#include "fendal/store/v1/redfish_ethernet_interface.pb.h"
#include "fendal/store/v1/redfish_ip.pb.h"
#include "fendal/store/v1/account_ops.pb.h"
#include "fendal/store/v1/team.pb.h"

namespace {

namespace pb = fendal::store::v1;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// Gives two lower-case digits per byte, the form in which the expected encodings are written.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned char because a plain char may be signed: 0xa8 would then be
  // negative and the shift would give a negative index into digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Reads the digits in pairs. Writing the bound as i + 1 < size keeps an empty string from
  // wrapping round, and a single digit left at the end is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Creates a message from its name, so a test table can mix types. Gives null for a name the pool
// does not know.
std::unique_ptr<Message> NewMessage(const std::string& name) {
  const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName("fendal.store.v1." + name);
  if (!d) return nullptr;
  // The factory keeps the prototype, while New returns a fresh message that the caller owns, hence
  // the unique_ptr.
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

std::vector<std::string> SetFields(const Message& m) {
  std::vector<const FieldDescriptor*> fields;
  // ListFields reports only fields that are present, ordered by field number, and leaves unknown
  // fields out. A field without presence tracking counts as present only when it is not zero.
  m.GetReflection()->ListFields(m, &fields);
  std::vector<std::string> names;
  for (const auto* f : fields) names.push_back(f->name());
  return names;
}

TEST(SchemaWire, EveryEmptyMessageEncodesToNoBytes) {
  // Plain fields at their zero value are not sent either.
  pb::DataSource source;
  // A plain proto3 field does not record that it was set, so storing its zero value leaves the
  // message as it was.
  source.set_type(pb::DST_Unknown);
  source.set_name("");
  pb::IPv6StaticAddress address;
  address.set_prefix_length(0);
  pb::DeleteAccountRequest del;
  del.set_hard(false);
  pb::MetricFamily family;
  family.set_field_type(pb::MT_Counter);
  for (const Message* m : std::initializer_list<const Message*>{&source, &address, &del, &family})
    EXPECT_EQ(m->SerializeAsString(), "") << m->GetTypeName();

  std::vector<std::string> files;
  ASSERT_TRUE(DescriptorPool::internal_generated_database()->FindAllFileNames(&files));
  int checked = 0;
  for (const auto& name : files) {
    // The names come straight from the registry, which also holds the google/protobuf files; only
    // the schema's own are counted.
    if (name.rfind("fendal/store/v1/", 0) != 0) continue;
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr);
    std::function<void(const Descriptor*)> check = [&](const Descriptor* d) {
      if (d->options().map_entry()) return;
      // The prototype comes from the descriptor, so messages that no test names by class are
      // created and measured too.
      std::unique_ptr<Message> m(MessageFactory::generated_factory()->GetPrototype(d)->New());
      EXPECT_EQ(m->ByteSizeLong(), 0u) << d->full_name();
      ++checked;
      for (int i = 0; i < d->nested_type_count(); ++i) check(d->nested_type(i));
    };
    for (int i = 0; i < file->message_type_count(); ++i) check(file->message_type(i));
  }
  // The same number that the descriptor totals expect, nested messages included and map entries
  // left out. It also proves that the loop did not pass by finding nothing.
  EXPECT_EQ(checked, 430);
}

TEST(SchemaWire, PresentZeroValuesAreSent) {
  struct Case {
    const char* what;
    // Takes the base class so that one table can hold many message types. Each lambda casts to its
    // own type without a check, so the cast must match the `message` name in the same row.
    std::function<void(Message*)> fill;
    std::string message;
    // A tag is the field number times 8 plus the wire type, in base 128. "3200" is field 6 (6 * 8
    // + 2 = 0x32) with length 0. "a80200" has a two-byte tag: 0x28 + 2 * 128 = 296 = 37 * 8, so
    // field 37 as a varint with value 0. "5a00" is field 11 with length 0: the port is a plain
    // field and vanishes, but the sub-message around it is still sent.
    std::string hex;
    std::vector<std::string> present;
  };
  const std::vector<Case> cases = {
      {"optional scalars at zero",
       [](Message* m) {
         // The expected bytes are 08 00 for field 1 and 10 00 for field 2. Both are varints, and
         // both zeros are sent because the fields are `optional`.
         auto* c = static_cast<pb::ChassisCapabilities*>(m);
         c->set_device_capacity(0);
         c->set_has_node_ident_led(false);
       },
       "ChassisCapabilities", "08001000", {"device_capacity", "has_node_ident_led"}},
      {"optional empty sub-message",
       [](Message* m) { static_cast<pb::HatType*>(m)->mutable_capabilities(); }, "HatType", "3200",
       {"capabilities"}},
      {"oneof member with an empty message",
       [](Message* m) { static_cast<pb::LambdaRunAt*>(m)->mutable_all_devices(); }, "LambdaRunAt", "3200",
       {"all_devices"}},
      {"oneof member holding port 0",
       [](Message* m) { static_cast<pb::Endpoint*>(m)->mutable_tcp()->set_port(0); }, "Endpoint", "5a00", {"tcp"}},
      {"optional empty string", [](Message* m) { static_cast<pb::Chassis*>(m)->set_asset_tag(""); }, "Chassis",
       "1200", {"asset_tag"}},
      {"one-member oneof with empty text", [](Message* m) { static_cast<pb::Team*>(m)->set_owner_account_id(""); },
       "Team", "4a00", {"owner_account_id"}},
      {"optional enum at its zero value",
       [](Message* m) { static_cast<pb::Device*>(m)->set_indicator_led(pb::RILED_Blinking); }, "Device", "a80200",
       {"indicator_led"}},
      {"optional Redfish enum at zero",
       [](Message* m) { static_cast<pb::RedfishEthernetInterface*>(m)->set_ethernet_interface_type(pb::REIT_Physical); },
       "RedfishEthernetInterface", "2000", {"ethernet_interface_type"}},
      {"optional enum filter at zero",
       [](Message* m) { static_cast<pb::InviteFilter*>(m)->set_type(pb::IT_Unknown); }, "InviteFilter", "2000",
       {"type"}},
      {"optional bool filter false",
       [](Message* m) { static_cast<pb::LambdaTriggerTypeFilter*>(m)->set_runs_at_devices(false); },
       "LambdaTriggerTypeFilter", "1000", {"runs_at_devices"}},
      {"optional prefix length 0",
       [](Message* m) { static_cast<pb::IPv6GatewayStaticAddress*>(m)->set_prefix_length(0); },
       "IPv6GatewayStaticAddress", "1000", {"prefix_length"}},
      {"optional zero timestamp",
       [](Message* m) { static_cast<pb::FileInfo*>(m)->mutable_created_at(); }, "FileInfo", "2200", {"created_at"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = NewMessage(c.message);
    ASSERT_NE(m, nullptr);
    c.fill(m.get());
    EXPECT_EQ(Hex(m->SerializeAsString()), c.hex);
    auto back = NewMessage(c.message);
    // Decodes the expected text and not the output of `m`, so that reading is checked
    // independently of writing.
    ASSERT_TRUE(back->ParseFromString(Unhex(c.hex)));
    EXPECT_EQ(SetFields(*back), c.present);
  }
}

TEST(SchemaWire, AbsentOptionalsReadAsZeroWithoutPresence) {
  pb::Device device;
  ASSERT_TRUE(device.ParseFromString(Unhex("0a0164")));  // id "d"
  EXPECT_FALSE(device.has_indicator_led());
  // The zero value of this enum is a real state, so an absent field reads the same as a blinking
  // LED. Only has_indicator_led tells the two apart.
  EXPECT_EQ(device.indicator_led(), pb::RILED_Blinking);
  EXPECT_FALSE(device.has_tainted());

  pb::DeleteAccountRequest del;
  ASSERT_TRUE(del.ParseFromString(Unhex("0a0161")));
  EXPECT_EQ(del.id(), "a");
  // `hard` is a plain bool without presence, so a request that leaves it out cannot be told from
  // one that sends false.
  EXPECT_FALSE(del.hard());

  pb::MetricFamily family;
  ASSERT_TRUE(family.ParseFromString(Unhex("0a0178")));  // name "x"
  EXPECT_EQ(family.field_type(), pb::MT_Counter);
  EXPECT_FALSE(family.has_help());
}

TEST(SchemaWire, OneofMembersReplaceEachOther) {
  struct Case {
    std::string message, first, second;
  };
  const std::vector<Case> cases = {
      {"Chassis", "owner_team_id", "owner_account_id"},
      {"Device", "owner_account_id", "owner_team_id"},
      {"Facility", "owner_team_id", "owner_account_id"},
      {"Lambda", "owner_team_id", "owner_account_id"},
      {"LambdaTriggerType", "owner_account_id", "owner_team_id"},
      {"DataSource", "owner_team_id", "owner_account_id"},
      {"Metric", "counter", "gauge"},
      {"LambdaRunAt", "all_devices", "tagged_devices"},
      {"Endpoint", "tcp", "uds"},
      {"DeviceConfig.Endpoint", "udp", "tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + c.first + " then " + c.second);
    auto m = NewMessage(c.message);
    ASSERT_NE(m, nullptr);
    const auto* refl = m->GetReflection();
    auto set = [&](const std::string& name) {
      const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(name);
      ASSERT_NE(f, nullptr);
      // real_containing_oneof is null for a field that is merely `optional`, so a member moved out
      // of its oneof fails here. A fatal check inside a lambda leaves only the lambda, and the
      // test goes on.
      ASSERT_NE(f->real_containing_oneof(), nullptr);
      // Asking for the mutable sub-message is enough to select that member, even when it stays
      // empty. The other members in the table are strings, which is the only other kind this
      // helper sets.
      if (f->message_type())
        refl->MutableMessage(m.get(), f);
      else
        refl->SetString(m.get(), f, "x");
    };
    set(c.first);
    set(c.second);
    // Just the second name may remain. If the two fields were independent, both would be listed.
    EXPECT_EQ(SetFields(*m), std::vector<std::string>{c.second});
  }

  // Typed accessors agree.
  pb::Metric metric;
  metric.mutable_counter()->set_value(1);
  metric.mutable_gauge()->set_value(2);
  EXPECT_EQ(metric.metric_case(), pb::Metric::kGauge);
  EXPECT_FALSE(metric.has_counter());
}

TEST(SchemaWire, DecodingBothOwnersKeepsTheLast) {
  // In the bytes below, 42 is the tag of field 8 (8 * 8 + 2 = 66) and 4a the tag of field 9 (9 * 8
  // + 2 = 74). Each is followed by a length of 1 and one letter.
  pb::Facility facility;
  // 8 owner_team_id "t", then 9 owner_account_id "a".
  ASSERT_TRUE(facility.ParseFromString(Unhex("420174" "4a0161")));
  EXPECT_EQ(facility.owner_case(), pb::Facility::kOwnerAccountId);
  EXPECT_EQ(facility.owner_account_id(), "a");
  EXPECT_FALSE(facility.has_owner_team_id());

  // ParseFromString clears the message first, so the result depends only on these bytes. With the
  // order turned round the other owner wins, which shows that position decides and not the field
  // number.
  ASSERT_TRUE(facility.ParseFromString(Unhex("4a0161" "420174")));
  EXPECT_EQ(facility.owner_case(), pb::Facility::kOwnerTeamId);
  EXPECT_EQ(facility.owner_team_id(), "t");
}

// Encodes `payload` as a length-delimited field with `number`.
std::string LengthDelimited(int number, const std::string& payload) {
  std::string out;
  // Wire type 2 marks a length-delimited field. Number 3 gives 26, the single byte 1a. From number
  // 16 on the tag needs two bytes: 26 gives 210, which the loop writes as d2 01, low seven bits
  // first with the top bit set on all but the last byte.
  uint64_t tag = (static_cast<uint64_t>(number) << 3) | 2;
  while (tag >= 0x80) {
    out += static_cast<char>((tag & 0x7f) | 0x80);
    tag >>= 7;
  }
  out += static_cast<char>(tag);
  // The length is written as one byte, so the payload must be shorter than 128 bytes. The mask
  // used below has 6.
  out += static_cast<char>(payload.size());
  return out + payload;
}

TEST(SchemaWire, ReservedAndUndeclaredNumbersAreUnknownFields) {
  struct Case {
    std::string message;
    int number;
  };
  const std::vector<Case> cases = {
      // A field mask under the number the other list requests use.
      {"FindChassesRequest", 3}, {"FindDevicesRequest", 3}, {"FindEndpointsRequest", 3},
      {"FindAccountsRequest", 2}, {"FindTagsRequest", 2}, {"FindChassisRequest", 2}, {"CreateDeviceRequest", 3},
      {"Chassis", 17}, {"Device", 22}, {"Facility", 17}, {"FacilityFilter", 2}, {"ChassisFilter", 5},
      {"DeviceFilter", 6}, {"DeviceFilter", 14}, {"RedfishLocation", 3}, {"RedfishLocation", 8},
      {"RedfishLocation.PostalAddress", 26}, {"RedfishMemorySummary", 1}, {"RedfishEthernetInterface", 24},
      {"DeviceConfig", 5}, {"DeviceConfig", 9}, {"DeviceConfig", 12}, {"DeviceConfig", 15}, {"Account", 7},
      {"Team", 8}, {"Team", 16}, {"Lambda", 19}, {"LambdaRunAt", 1}, {"LocateDeviceResponse", 4},
      {"DataSourceFilter", 2}, {"LambdaTriggerType", 10},
  };
  const std::string mask = Unhex("0a046e616d65");  // FieldMask{paths: "name"}
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(c.number));
    auto m = NewMessage(c.message);
    ASSERT_NE(m, nullptr);
    // The number must not belong to a declared field; otherwise the checks below would be testing
    // ordinary decoding.
    EXPECT_EQ(m->GetDescriptor()->FindFieldByNumber(c.number), nullptr);
    const std::string bytes = LengthDelimited(c.number, mask);
    // Parsing succeeds: a number without a declaration is no error, and its bytes are set aside.
    ASSERT_TRUE(m->ParseFromString(bytes));
    // Unknown fields are not listed as set, so code that reads the declared fields sees an empty
    // message.
    EXPECT_TRUE(SetFields(*m).empty());
    const auto& unknown = m->GetReflection()->GetUnknownFields(*m);
    // A fatal check, because the next line reads entry 0.
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), c.number);
    // Kept and sent on unchanged.
    EXPECT_EQ(m->SerializeAsString(), bytes);
  }

  pb::FindChassesRequest chasses;
  ASSERT_TRUE(chasses.ParseFromString(LengthDelimited(3, mask)));
  // A client that sends the mask under 3, the number most list requests use, gets no error, but
  // its mask is not seen.
  EXPECT_FALSE(chasses.has_field_mask());
  // The same payload under 5, the number this request declares, is read as the mask. The parse
  // clears the unknown field left by the first one.
  ASSERT_TRUE(chasses.ParseFromString(LengthDelimited(5, mask)));
  ASSERT_TRUE(chasses.has_field_mask());
  EXPECT_EQ(chasses.field_mask().paths(0), "name");
}

}  // namespace
