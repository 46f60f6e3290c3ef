// Stored document forms: key order, omission, null, number forms, binary,
// millisecond truncation, the zero time; decoding and its error paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/bson_codec.h"
#include "model/json_text.h"
#include "model/model.h"
#include "mongo/bson.h"
#include "support/bson_text.h"
#include "unit/model/fixtures.h"

using namespace fendal::model;
using fendal::Error;

namespace {

// Returns the JSON text of the encoded record. A failed encode is reported here with its error
// text and gives "", so the caller's comparison fails too but the test goes on.
template <class T>
std::string Json(const T& rec) {
  auto doc = EncodeToDoc(rec);
  EXPECT_TRUE(doc.ok()) << doc.error().Text();
  return doc.ok() ? doc->Json() : "";
}

using fendal::testing::BsonFromJson;

// The zero time, 0001-01-01T00:00:00Z, in milliseconds from 1970. It is what a record whose
// CreatedAt was never set stores, since that key is written even when blank.
const char kZero[] = R"({ "$date" : { "$numberLong" : "-62135596800000" } })";
// 2021-03-04T05:06:07.123Z in milliseconds. A stored date has no finer digits, so the expected
// text ends at 123 even where the record's time goes on.
const char kSample[] = R"({ "$date" : { "$numberLong" : "1614834367123" } })";

// Fills in the two time placeholders so the expected texts stay readable. It replaces plain text
// wherever it occurs, so an expected key or value must not itself contain ZERO or SAMPLE.
std::string Sub(std::string s) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"ZERO", kZero}, {"SAMPLE", kSample}}) {
    // The search restarts from the beginning after each replacement. It ends because neither
    // replacement text contains a placeholder; one that did would loop forever.
    for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
  }
  return s;
}

}  // namespace

// The match covers order and spacing as well as values, so moving a field in the record's
// declaration breaks it. The creation, deletion, reservation and update keys come last, outside
// the alphabetical run before them. A list that is present but empty is written as [  ], while an
// absent ancestor list would be null. Numbers inside oem keep their own widths: 7 stays 32-bit and
// 1099511627776 stays 64-bit.
TEST(BsonGolden, FullDeviceInDeclarationOrderWithEmptyOwnerLeftOut) {
  EXPECT_EQ(Json(fixtures::FullDevice()),
            Sub(R"({ "_id" : "dev1", "agent" : "agent1", "ancestorChasses" : [ "c0", "c1" ], )"
                R"("ancestorFacilities" : [  ], "assetTag" : "AT-1", "chassis" : "c1", "compatiblePlans" : [ "p1" ], )"
                R"("config" : "cfg1", "debHostArch" : "arm64", "description" : "rack unit", "deviceType" : "dt1", )"
                R"("endpoints" : [ "e1", "e2" ], "hat" : "h1", "identScheme" : "Lit", )"
                R"("ipv4AddrByInterface" : { "eth0" : "10.0.0.2" }, "ipv6AddrByInterface" : { "eth0" : "fe80::1" }, )"
                R"("lastHostname" : "node-1", "lastIpAddr" : "10.0.0.2", )"
                R"("macAddrByInterface" : { "eth0" : "aa:bb:cc:dd:ee:ff" }, "macAddrs" : [ "aa:bb:cc:dd:ee:ff" ], )"
                R"("manufacturer" : "Raspberry", "model" : "4B", "name" : "node", "netbootProfile" : "nb1", )"
                R"("oem" : { "f" : { "$numberDouble" : "1.5" }, "i32" : { "$numberInt" : "7" }, )"
                R"("i64" : { "$numberLong" : "1099511627776" }, "list" : [ "x", true, null ], "map" : { "k" : "v" } }, )"
                R"("ownerTeam" : "t1", "serialNumber" : "SN1", "serviceInstances" : [ "si1" ], )"
                R"("tags" : [ "tag1", "tag2" ], "tainted" : true, "uuid" : "uuid-1", )"
                R"("createdAt" : SAMPLE, "createdBy" : "u1", "deletedAt" : SAMPLE, "deletedBy" : "u2", )"
                R"("reservedAt" : SAMPLE, "reservedByServiceInstance" : "si1", "reservedBy" : "u3", )"
                R"("updatedAt" : SAMPLE, "updatedBy" : "u4" })"));
}

// Blank records of each shape family: what is always written, what is null.
TEST(BsonGolden, BlankRecordsOfEachFamily) {
  // Both texts are held as strings because got is computed while the table is built. An encode
  // error is therefore reported without a case name, and the later comparison against "" supplies
  // it.
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Spacing counts in these texts: an empty document prints as { } at the top level but as {  }
  // when nested. Together the cases separate three outcomes for a blank field: written with its
  // blank value, written as null, or left out.
  const Case cases[] = {
      {"device: absent ancestor lists are null, unmarked texts empty, zero time written",
       Json(Device{}),
       R"({ "ancestorChasses" : null, "ancestorFacilities" : null, "debHostArch" : "", "lastHostname" : "", )"
       R"("lastIpAddr" : "", "createdAt" : ZERO, "createdBy" : "" })"},
      {"chassis", Json(Chassis{}),
       R"({ "ancestorChasses" : null, "ancestorFacilities" : null, "name" : "", "type" : "", )"
       R"("createdAt" : ZERO, "createdBy" : "" })"},
      {"facility: the nested location is never left out", Json(Facility{}),
       R"({ "location" : { "name" : "" }, "name" : "", "createdAt" : ZERO, "createdBy" : "" })"},
      {"chassis type: uint8 as 32-bit integer", Json(ChassisType{}),
       R"({ "capabilities" : { "deviceCapacity" : { "$numberInt" : "0" }, "hasNodeIdentLED" : false }, )"
       R"("manufacturer" : "", "model" : "", "type" : "", "createdAt" : ZERO, "createdBy" : "" })"},
      {"hat type: empty capabilities document", Json(HatType{}),
       R"({ "capabilities" : {  }, "manufacturer" : "", "model" : "", "createdAt" : ZERO, "createdBy" : "" })"},
      {"user: unmarked id written empty, absent password null", Json(User{}),
       R"({ "_id" : "", "email" : "", "first" : "", "last" : "", "password" : null, "username" : "", )"
       R"("createdAt" : ZERO })"},
      {"config: hash always written", Json(Config{}), R"({ "agent" : "", "hash" : null, "createdAt" : ZERO })"},
      {"subscription: capital key, uint32 as 64-bit", Json(Subscription{}),
       R"({ "captureInterval" : { "$numberLong" : "0" }, "MetricFamilyRegex" : "", "createdAt" : ZERO, )"
       R"("createdBy" : "" })"},
      {"lambda: false and empty texts kept", Json(Lambda{}),
       R"({ "name" : "", "runAtAllDevices" : false, "script" : "", "scriptContentType" : "", )"
       R"("createdAt" : ZERO, "createdBy" : "" })"},
      {"linked account: identity always", Json(LinkedAccount{}),
       R"({ "identity" : { "emailVerified" : false }, "idp" : "", "user" : "", "createdAt" : ZERO, )"
       R"("createdBy" : "" })"},
      {"plan and service: unmarked maps null", Json(Plan{}),
       R"({ "_id" : "", "description" : "", "displayName" : "", "free" : false, "metadata" : null, )"
       R"("name" : "", "privateMetadata" : null, "service" : "", "visible" : false, "createdAt" : ZERO, )"
       R"("createdBy" : "" })"},
      {"redfish: everything left out", Json(RedfishComputerSystem{}), "{ }"},
      {"agent action: no omission on the flags", Json(AgentAction{}),
       R"({ "action" : "", "actionVerb" : "", "attempted" : false, "device" : "", "log" : "", )"
       R"("received" : false, "sent" : false, "succeeded" : false, "createdAt" : ZERO })"},
  };
  // A mismatch does not stop the loop, so one run shows every record shape that changed.
  for (const auto& c : cases) EXPECT_EQ(c.got, Sub(c.want)) << c.name;
}

TEST(BsonGolden, ValueForms) {
  Endpoint e;
  e.Name = "ep";
  // 8080 would fit in 32 bits, yet it is expected as $numberLong: the unsigned 32-bit field is
  // stored by its type and not by its value. The UDP port was never set and has no key.
  e.TcpPort = 8080;
  EXPECT_EQ(Json(e), Sub(R"({ "name" : "ep", "tcpPort" : { "$numberLong" : "8080" }, "createdAt" : ZERO, )"
                         R"("createdBy" : "" })"));

  // A present optional number is written even when 0; an absent one is not.
  Chassis c;
  // The float is stored as a double, hence $numberDouble. The weight is not set and leaves no key,
  // which shows that presence decides here and not the value 0.
  c.DepthMM = 0.0f;
  c.HotPluggable = false;
  EXPECT_EQ(Json(c), Sub(R"({ "ancestorChasses" : null, "ancestorFacilities" : null, )"
                         R"("depth" : { "$numberDouble" : "0.0" }, "hotPluggable" : false, "name" : "", )"
                         R"("type" : "", "createdAt" : ZERO, "createdBy" : "" })"));

  // Bytes: binary subtype 0; present-but-empty differs from absent.
  User u;
  u.Password = Bytes{};
  // Only the password fragment is searched for; the remaining keys of a blank user are pinned in
  // the table of blank records.
  EXPECT_NE(Json(u).find(R"("password" : { "$binary" : { "base64" : "", "subType" : "00" } })"), std::string::npos);
  // The bytes 01 FF give the bit groups 000000 011111 1111(00), which are A, f and 8 in base64,
  // plus one padding sign.
  u.Password = Bytes{0x01, 0xFF};
  EXPECT_NE(Json(u).find(R"("password" : { "$binary" : { "base64" : "Af8=", "subType" : "00" } })"),
            std::string::npos);

  // Redfish: a null list element stays null; an address with an empty text is
  // left out while a gateway keeps it.
  RedfishEthernetInterface i;
  i.Ipv6StaticAddresses = std::vector<std::optional<RedfishIPv6StaticAddress>>{std::nullopt, RedfishIPv6StaticAddress{}};
  i.Ipv6StaticDefaultGateways =
      std::vector<std::optional<RedfishIPv6GatewayStaticAddress>>{RedfishIPv6GatewayStaticAddress{}};
  // A flag that is set to false is written. The expected text also has no createdAt, unlike the
  // blank records that carry one.
  i.FullDuplex = false;
  EXPECT_EQ(Json(i), R"({ "fullDuplex" : false, "ipv6StaticAddresses" : [ null, {  } ], )"
                     R"("ipv6StaticDefaultGateways" : [ { "address" : "" } ] })");

  // Pre-1970 instants floor to the millisecond below.
  Config cfg;
  // This is one nanosecond before 1970: -1 s plus 999999999 ns. In milliseconds that is -1000 +
  // 999 = -1, whereas rounding toward zero would give 0 and move the time forward.
  cfg.CreatedAt = Time::FromUnix(-1, 999999999);
  EXPECT_EQ(Json(cfg), R"({ "agent" : "", "hash" : null, "createdAt" : { "$date" : { "$numberLong" : "-1" } } })");
}

TEST(BsonEncode, Uint64AboveInt64IsRefusedNamingTheKey) {
  RedfishEthernetInterface i;
  // The largest value a signed 64-bit integer holds must still encode. BSON integers are signed,
  // so this is the exact upper limit for an unsigned field.
  i.SpeedMbps = uint64_t{std::numeric_limits<int64_t>::max()};
  EXPECT_TRUE(EncodeToDoc(i).ok());
  // One more, 9223372036854775808, would turn negative if it were simply cast.
  i.SpeedMbps = uint64_t{std::numeric_limits<int64_t>::max()} + 1;
  // The interface is put inside a list of another record so that the error has to travel up
  // through the nested encoding and still name speedMbps.
  RedfishEthernetInterfaces all;
  all.Interfaces = std::vector<std::optional<RedfishEthernetInterface>>{i};
  auto doc = EncodeToDoc(all);
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().Text().find("speedMbps"), std::string::npos) << doc.error().Text();
}

// Times come from API timestamps unchecked; one beyond the 64-bit millisecond
// range is refused, not wrapped to some other date.
TEST(BsonEncode, TimeBeyondMillisecondRangeIsRefusedNamingTheKey) {
  // The division rounds down to 9223372036854775 s, which is 9223372036854775000 ms and still
  // fits. One second more gives ...776000 ms, past the limit of ...775807.
  const int64_t max_secs = std::numeric_limits<int64_t>::max() / 1000;
  Tag t;
  t.CreatedAt = Time::FromUnix(max_secs, 0);
  EXPECT_TRUE(EncodeToDoc(t).ok());
  // Both ends are tried. Division of the minimum rounds toward zero, so that quotient itself would
  // still fit; subtracting 1 gives -9223372036854776000 ms, below the minimum of ...775808.
  for (int64_t secs : {max_secs + 1, std::numeric_limits<int64_t>::min() / 1000 - 1}) {
    t.CreatedAt = Time::FromUnix(secs, 0);
    auto doc = EncodeToDoc(t);
    ASSERT_FALSE(doc.ok()) << secs;
    EXPECT_NE(doc.error().Text().find("error encoding key createdAt"), std::string::npos) << doc.error().Text();
  }
}

TEST(BsonDecode, FullDeviceRoundTripsWithMillisecondTimes) {
  Device in = fixtures::FullDevice();
  auto doc = EncodeToDoc(in);
  ASSERT_TRUE(doc.ok());
  Device out;
  out.Name = "stale";  // every field is overwritten or blanked
  // FromBson returns an Error that tests true on failure, so ASSERT_FALSE means the decode
  // succeeded.
  ASSERT_FALSE(FromBson(doc->get(), &out));
  Device want = in;
  // The fixture's times are finer than a stored date can hold, so the record read back equals the
  // input only after the same cut to milliseconds.
  const Time ms = in.CreatedAt.TruncatedToMillis();
  EXPECT_EQ(ms.nanos, 123000000);
  // The one truncated value is used for all four times; the comparison relies on the fixture
  // giving them the same instant to the millisecond.
  want.CreatedAt = want.UpdatedAt = ms;
  want.DeletedAt = want.ReservedAt = ms;
  EXPECT_EQ(Json(out), Json(want));
  EXPECT_TRUE(out.Equals(&want));
  EXPECT_EQ(out.CreatedAt, ms);
  // An empty list comes back as present and empty. If it turned into an absent one, the next write
  // would store null in place of [  ].
  EXPECT_EQ(out.AncestorFacilityIDs, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  // Integer widths inside free-form data survive.
  EXPECT_TRUE(out.OEM->at("i32").Is<int32_t>());
  EXPECT_TRUE(out.OEM->at("i64").Is<int64_t>());
  EXPECT_TRUE(out.OEM->at("f").Is<double>());
}

TEST(BsonDecode, NestedAndOptionalRecordsRoundTrip) {
  Facility f;
  f.Name = "site";
  f.Location.Name = "hall";
  f.Location.Contacts = std::vector<RedfishLocationContact>{{"ann", "a@x", "1"}};
  // The blank first and last texts sit beside real values, and the offset 42 is checked by itself
  // below because it passes through a wider stored integer on its way back to a uint8.
  f.Location.Placement = RedfishLocationPlacement{"", "R1", 42, "OpenU", ""};
  // Present but wholly blank: the optional record must keep its key, and so its presence, even
  // when no field inside it is written.
  f.Location.PostalAddress = RedfishLocationPostalAddress{};
  f.Location.PostalAddress->HouseNumber = 0;
  auto doc = EncodeToDoc(f);
  ASSERT_TRUE(doc.ok());
  EXPECT_NE(doc->Json().find(R"("postalAddress" : {  })"), std::string::npos);  // house number 0 left out
  Facility g;
  ASSERT_FALSE(FromBson(doc->get(), &g));
  EXPECT_TRUE(g.Equals(&f));
  ASSERT_TRUE(g.Location.Placement.has_value());
  EXPECT_EQ(g.Location.Placement->RackOffset, 42);
  // Never set, so decoding must leave it absent and not create an empty map.
  EXPECT_FALSE(g.Location.Oem.has_value());

  RedfishEthernetInterfaces r;
  r.ID = "d1";
  // The null entry must keep its place. Dropping it would shift the interface to index 0 and
  // change the length checked below.
  r.Interfaces = std::vector<std::optional<RedfishEthernetInterface>>{std::nullopt, RedfishEthernetInterface{}};
  (*r.Interfaces)[1]->EthernetInterfaceType = "REIT_Physical";
  (*r.Interfaces)[1]->SpeedMbps = 1000;
  RedfishEthernetInterfaces back;
  // The encoded document is a temporary that lives until this statement ends, while back is read
  // afterwards.
  ASSERT_FALSE(FromBson(EncodeToDoc(r)->get(), &back));
  ASSERT_EQ(back.Interfaces->size(), 2u);
  EXPECT_FALSE((*back.Interfaces)[0].has_value());
  EXPECT_EQ((*back.Interfaces)[1]->SpeedMbps, std::optional<uint64_t>(1000));
  EXPECT_EQ((*back.Interfaces)[1]->EthernetInterfaceType, "REIT_Physical");
}

TEST(BsonDecode, UnknownKeysIgnoredAndWidthsCoerced) {
  // The unknown keys include a nested document and a null, so skipping must work whatever the
  // value's kind. Port 443 arrives as a 32-bit integer and port 53 as a 64-bit one; both must land
  // in the same unsigned field type.
  auto doc = BsonFromJson(R"({"_id": "e1", "legacy": {"x": 1}, "tcpPort": 443, "udpPort": {"$numberLong": "53"},
                     "name": "ep", "createdAt": {"$date": "2020-01-01T00:00:00.5Z"}, "zzz": null})");
  Endpoint e;
  ASSERT_FALSE(FromBson(doc.get(), &e));
  EXPECT_EQ(e.ID, "e1");
  EXPECT_EQ(e.TcpPort, 443u);
  EXPECT_EQ(e.UdpPort, 53u);
  EXPECT_EQ(e.Name, "ep");
  // The half second becomes 500000000 ns after 1577836800, the start of 2020.
  EXPECT_EQ(e.CreatedAt, Time::FromUnix(1577836800, 500000000));
  // A whole double reads into an integer; null reads as blank.
  auto doc2 = BsonFromJson(R"({"capabilities": {"deviceCapacity": 12.0, "hasNodeIdentLED": null}})");
  ChassisType ct;
  // The null flag only has to pass without an error here; the capacity shows that 12.0 is taken as
  // the integer 12.
  ASSERT_FALSE(FromBson(doc2.get(), &ct));
  EXPECT_EQ(ct.Capabilities.DeviceCapacity, 12);
}

TEST(BsonDecode, TypeMismatchesFailNamingTheKey) {
  struct Case {
    const char* json;
    const char* want;  // error text
  };
  // The error names the innermost record key and the stored kind that did not fit. For a bad
  // element in a list or a text map it names the field holding it, so neither index 1 in tags nor
  // eth0 appears in the text.
  const Case cases[] = {
      {R"({"name": 5})", "error decoding key name: cannot decode 32-bit integer into a string"},
      {R"({"tags": "t1"})", "error decoding key tags: cannot decode string into an array"},
      {R"({"tags": ["a", 1]})", "error decoding key tags: cannot decode 32-bit integer into a string"},
      {R"({"tainted": 1})", "error decoding key tainted: cannot decode 32-bit integer into a boolean"},
      {R"({"createdAt": "yesterday"})", "error decoding key createdAt: cannot decode string into a time"},
      {R"({"oem": [1]})", "error decoding key oem: cannot decode array into an embedded document"},
      {R"({"ipv4AddrByInterface": {"eth0": true}})",
       "error decoding key ipv4AddrByInterface: cannot decode boolean into a string"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so nothing decoded earlier can influence the result.
    Device d;
    Error err = FromBson(BsonFromJson(c.json).get(), &d);
    EXPECT_EQ(err.Text(), c.want) << c.json;
  }
  // Nested keys are named by their path; ranges are checked.
  Facility f;
  // 256 is the first value past the uint8 limit of 255. Unlike lists and maps, nested records add
  // their keys to the path, joined by dots.
  EXPECT_EQ(FromBson(BsonFromJson(R"({"location": {"placement": {"rackOffset": 256}}})").get(), &f).Text(),
            "error decoding key location.placement.rackOffset: value out of range for uint8");
  Endpoint e;
  EXPECT_EQ(FromBson(BsonFromJson(R"({"tcpPort": -1})").get(), &e).Text(),
            "error decoding key tcpPort: value out of range for uint32");
  // A fraction is refused as a kind that cannot be decoded, not as a range error: a double is
  // accepted for an integer only when it is whole.
  EXPECT_EQ(FromBson(BsonFromJson(R"({"tcpPort": 1.5})").get(), &e).Text(),
            "error decoding key tcpPort: cannot decode double into uint32");
  // 4294967296 is 2^32, one past the largest uint32; a plain cast would turn it into 0.
  EXPECT_EQ(FromBson(BsonFromJson(R"({"tcpPort": {"$numberLong": "4294967296"}})").get(), &e).Text(),
            "error decoding key tcpPort: value out of range for uint32");
  User u;
  EXPECT_EQ(FromBson(BsonFromJson(R"({"password": "secret"})").get(), &u).Text(),
            "error decoding key password: cannot decode string into bytes");
  Chassis c;
  // 1e300 is a finite double but far above the largest float, near 3.4e38. It is refused so that a
  // finite number does not silently become infinity.
  EXPECT_EQ(FromBson(BsonFromJson(R"({"depth": 1e300})").get(), &c).Text(),
            "error decoding key depth: value out of range for float32");
  // A stored infinity is a different matter: float has one too, so nothing is lost and it is
  // accepted.
  ASSERT_FALSE(FromBson(BsonFromJson(R"({"depth": 2.5, "weight": {"$numberDouble": "Infinity"}})").get(), &c));
  EXPECT_EQ(c.DepthMM, 2.5f);
  EXPECT_TRUE(c.WeightKG && std::isinf(*c.WeightKG));
}

TEST(BsonDecode, MissingKeysBlankTheRecord) {
  // Starting from a full record shows that old values do not survive a decode. A caller may
  // therefore reuse a record, but cannot use FromBson to merge a partial document into it.
  Device d = fixtures::FullDevice();
  ASSERT_FALSE(FromBson(BsonFromJson(R"({"_id": "x"})").get(), &d));
  Device want;
  want.ID = "x";
  EXPECT_EQ(Json(d), Json(want));
  // The two times blank differently: the optional one becomes absent, the plain one becomes the
  // zero time.
  EXPECT_FALSE(d.DeletedAt.has_value());
  EXPECT_TRUE(d.CreatedAt.IsZero());
}

TEST(BsonEncode, KeyWithNulByteIsRefusedNotDropped) {
  Device d;
  // The length 3 is needed, as building the string from the literal alone would stop at the NUL
  // and give "a". BSON keys end at their first NUL, so this key has no stored form.
  d.OEM = AnyMap{{std::string("a\0b", 3), Any("x")}};
  auto doc = EncodeToDoc(d);
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().Text().find("error encoding key oem"), std::string::npos) << doc.error().Text();
}

// Lists of records, maps of records, lists of optional records and binary.
TEST(BsonGolden, ConfigurationWithNestedRecords) {
  Config c;
  c.ID = "c1";
  c.AgentID = "ag";
  // The absent component list is written as null, while the empty distribution has no key at all.
  c.AptSources = std::vector<ConfigAptSource>{{"deb", std::nullopt, "", "u"}};
  ConfigFileDeploy fd;
  fd.DestPath = "/x";
  // Set to 0, not left unset, so its key must appear in the stored form.
  fd.UnarchiveStripComponents = 0u;
  c.Bundles = std::vector<ConfigBundle>{{std::map<std::string, ConfigFileDeploy>{{"f1", fd}}, "b", std::nullopt}};
  // These nested endpoints store their key as id, while the file entries below use _id. Of the two
  // ports only 80 is written; the zero one is left out.
  c.Endpoints = std::vector<ConfigEndpoint>{{"e1", "", "web", std::nullopt, 80, 0, ""}};
  // Inside a list, an absent record is kept as null. The entry after it loses its empty file name
  // but still writes the zero time.
  c.FileInfos = std::vector<std::optional<FileInfo>>{std::nullopt, FileInfo{"f1", "", 3, Time{}}};
  c.Hash = Bytes{0xde, 0xad};
  c.SystemdServices = std::vector<ConfigSystemdService>{{"svc", "", false}};
  // 999999 ns is just short of one millisecond, so the stored date ends in 000.
  c.CreatedAt = Time::FromUnix(1614834367, 999999);
  EXPECT_EQ(Json(c),
            R"({ "_id" : "c1", "agent" : "ag", "aptSources" : [ { "archiveType" : "deb", "components" : null, )"
            R"("repositoryUrl" : "u" } ], "bundles" : [ { "fileDeploys" : { "f1" : { "destPath" : "/x", )"
            R"("excludeDirs" : null, "size" : { "$numberLong" : "0" }, "unarchive" : false, )"
            R"("unarchiveStripComponents" : { "$numberLong" : "0" }, "unixFileMode" : { "$numberLong" : "0" } } }, )"
            R"("name" : "b" } ], "endpoints" : [ { "id" : "e1", "name" : "web", )"
            R"("tcpPort" : { "$numberLong" : "80" } } ], "fileInfos" : [ null, { "_id" : "f1", )"
            R"("size" : { "$numberLong" : "3" }, "createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } } } ], )"
            R"("hash" : { "$binary" : { "base64" : "3q0=", "subType" : "00" } }, )"
            R"("systemdServices" : [ { "name" : "svc" } ], )"
            R"("createdAt" : { "$date" : { "$numberLong" : "1614834367000" } } })");
  Config back;
  ASSERT_FALSE(FromBson(EncodeToDoc(c)->get(), &back));
  // The content text that ComputeHash works on keeps nanoseconds, so the original must be cut to
  // milliseconds before its hash can match that of the stored copy.
  c.CreatedAt = c.CreatedAt.TruncatedToMillis();
  EXPECT_EQ(Json(back), Json(c));
  EXPECT_EQ(back.ComputeHash().hash, c.ComputeHash().hash);
}

// Documents with flipped bytes decode to a record or an error, never a crash.
TEST(BsonDecode, CorruptDocumentsNeverCrash) {
  auto doc = EncodeToDoc(fixtures::FullDevice());
  ASSERT_TRUE(doc.ok());
  // This points into memory owned by doc, so the bytes are copied before any are changed.
  const uint8_t* data = bson_get_data(doc->get());
  const std::vector<uint8_t> good(data, data + doc->get()->len);
  // A fixed seed makes every run damage the same bytes, so a crash can be reproduced. The
  // generator relies on unsigned 32-bit arithmetic wrapping around.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  int decoded = 0, failed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bad = good;
    // Each round flips one to four bits. The index runs from 4 to size - 2, sparing the leading
    // length and the closing zero byte; damage there would be turned away by bson_init_static
    // before FromBson saw it.
    for (int flips = 1 + next() % 4; flips > 0; --flips) bad[4 + next() % (bad.size() - 5)] ^= 1u << (next() % 8);
    bson_t b;
    // The bson_t only refers to the bytes in bad and does not copy them, so bad must outlive it.
    if (!bson_init_static(&b, bad.data(), bad.size())) continue;
    Device d;
    (FromBson(&b, &d) ? failed : decoded)++;
  }
  // Guards against a test that checks nothing because every round was skipped.
  EXPECT_GT(decoded + failed, 0);
}

// A damaged element must fail the decode: reading it as the end of the
// document would hand back a record whose later fields are silently blank (and
// a full-replacement update would then store the loss).
TEST(BsonDecode, DamagedElementFailsInsteadOfEndingTheDocument) {
  // Each case overwrites the length prefix of one string value, at the top
  // level, inside an id list and inside a text map.
  const char* const values[] = {"rack unit", "tag2", "fe80::1"};
  auto doc = EncodeToDoc(fixtures::FullDevice());
  ASSERT_TRUE(doc.ok());
  const uint8_t* data = bson_get_data(doc->get());
  const std::vector<uint8_t> good(data, data + doc->get()->len);
  for (const char* value : values) {
    std::vector<uint8_t> bad = good;
    // The closing NUL is part of the stored string, and including it keeps the search from
    // stopping at a longer text that merely starts with the value.
    const std::string needle = std::string(value) + '\0';
    auto at = std::search(bad.begin(), bad.end(), needle.begin(), needle.end());
    ASSERT_NE(at, bad.end()) << value;
    // A BSON string is a 4-byte length followed by its bytes, so the length starts 4 bytes before
    // the match.
    const size_t len_at = static_cast<size_t>(at - bad.begin()) - 4;
    // The length is little-endian, so byte 3 is the highest. For "tag2" the length 5, NUL
    // included, becomes 0x7f000005, which is 2130706437.
    bad[len_at + 3] = 0x7f;  // a length far beyond the document
    bson_t b;
    // Opening still succeeds because the outer length and the closing byte are intact; the damage
    // shows only when the elements are walked.
    ASSERT_TRUE(bson_init_static(&b, bad.data(), bad.size()));
    Device d;
    Error err = FromBson(&b, &d);
    EXPECT_TRUE(err) << value;
    EXPECT_NE(err.Text().find("corrupt"), std::string::npos) << err.Text();
  }
}

TEST(BsonDecode, DeeplyNestedFreeFormValuesFailInsteadOfOverflowing) {
  // {"oem": {"x": [[[ ... ]]]}} with 1000 nested arrays.
  constexpr int depth = 1000;
  fendal::mongo::Bson root;
  // Level 0 is the oem document and levels 1 to 1000 are the arrays, hence one more entry than the
  // depth.
  bson_t levels[depth + 1];  // each ended by its parent
  bson_append_document_begin(root.get(), "oem", -1, &levels[0]);
  bson_append_array_begin(&levels[0], "x", -1, &levels[1]);
  for (int i = 1; i < depth; ++i) bson_append_array_begin(&levels[i], "0", -1, &levels[i + 1]);
  // Closed from the innermost outwards, because a libbson parent must not be used again until its
  // open child has been ended.
  for (int i = depth; i >= 1; --i) bson_append_array_end(&levels[i - 1], &levels[i]);
  bson_append_document_end(root.get(), &levels[0]);
  Device d;
  Error err = FromBson(root.get(), &d);
  EXPECT_EQ(err.Text(), "error decoding key oem: free-form value nested too deeply");
  // Encoding such a value fails the same way.
  Any deep = AnyList{};
  // Each step wraps the previous value in a one-element list. Only failure is checked for this
  // direction, not the error text.
  for (int i = 0; i < depth; ++i) deep = AnyList{std::move(deep)};
  d.OEM = AnyMap{{"x", deep}};
  EXPECT_FALSE(EncodeToDoc(d).ok());
}

// A stored map may hold its keys in any order and a key twice: it reads back
// in key order, the last of duplicates winning, each integer in its width.
TEST(BsonDecode, FreeFormMapsReadInKeyOrderTheLastOfDuplicatesWinning) {
  // The second b also differs in width, which shows whose kind is kept: the result must be the
  // 64-bit 3, not the 32-bit 1. The maps under a, including the one inside a list, are out of
  // order too, so sorting has to reach every level.
  auto doc = BsonFromJson(R"({"oem": {"b": 1, "a": {"z": "x", "y": [2, {"q": 1, "p": 2}]}, "c": null,
                             "b": {"$numberLong": "3"}}})");
  Device d;
  ASSERT_FALSE(FromBson(doc.get(), &d));
  ASSERT_TRUE(d.OEM.has_value());
  std::string out;
  ASSERT_FALSE(AnyMapJson(*d.OEM, &out));
  EXPECT_EQ(out, R"({"a":{"y":[2,{"p":2,"q":1}],"z":"x"},"b":3,"c":null})");
  EXPECT_TRUE(d.OEM->at("b").Is<int64_t>());
  EXPECT_TRUE(d.OEM->at("a").Get<AnyMap>()->at("y").Get<AnyList>()->begin()->Is<int32_t>());
}

// What another writer may leave in a free-form map: every stored kind the map
// holds reads back in its own kind (a time as a time) and is written back
// unchanged; its JSON text writes a time as RFC 3339 text. A kind the map
// cannot hold fails, naming the key.
TEST(BsonDecode, StoredKindsInAFreeFormMapReadAndWriteBackUnchanged) {
  // The integer 9007199254740993 is 2^53 + 1, which a double cannot hold, so any detour through a
  // double would change it. Times also appear inside a map and a list, to cover nested values.
  const std::string stored = R"({ "t" : { "$date" : { "$numberLong" : "0" } }, )"
                             R"("ms" : { "$date" : { "$numberLong" : "1614834367123" } }, )"
                             R"("old" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
                             R"("i32" : { "$numberInt" : "7" }, "i64" : { "$numberLong" : "9007199254740993" }, )"
                             R"("d" : { "$numberDouble" : "2.5" }, "n" : null, "s" : "x", "b" : true, )"
                             R"("m" : { "t" : { "$date" : { "$numberLong" : "-1" } } }, )"
                             R"("l" : [ { "$date" : { "$numberLong" : "1" } }, { "$numberInt" : "1" } ] })";
  Device d;
  ASSERT_FALSE(FromBson(BsonFromJson(R"({"_id": "d", "oem": )" + stored + "}").get(), &d));
  ASSERT_TRUE(d.OEM.has_value());
  const Any& t = d.OEM->at("t");
  ASSERT_TRUE(t.Is<Time>());
  EXPECT_EQ(*t.Get<Time>(), Time::FromUnix(0));
  EXPECT_EQ(t.ToText(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(t, Any(Time::FromUnix(0)));
  // Equality takes the kind into account: a time is not equal to the text it prints as.
  EXPECT_NE(t, Any("1970-01-01T00:00:00Z"));
  std::string json;
  ASSERT_FALSE(AnyMapJson(*d.OEM, &json));
  // Keys are in sorted order and fractions of a second drop trailing zeros. The date -1 is one
  // millisecond before 1970, hence 23:59:59.999 on the last day of 1969.
  EXPECT_EQ(json, R"({"b":true,"d":2.5,"i32":7,"i64":9007199254740993,"l":["1970-01-01T00:00:00.001Z",1],)"
                  R"("m":{"t":"1969-12-31T23:59:59.999Z"},"ms":"2021-03-04T05:06:07.123Z","n":null,)"
                  R"("old":"0001-01-01T00:00:00Z","s":"x","t":"1970-01-01T00:00:00Z"})");
  // Written back, every value keeps its stored kind (keys in order).
  auto again = EncodeToDoc(d);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  Device back;
  ASSERT_FALSE(FromBson(again->get(), &back));
  EXPECT_EQ(back.OEM, d.OEM);
  EXPECT_NE(again->Json().find(R"("t" : { "$date" : { "$numberLong" : "0" } })"), std::string::npos) << again->Json();

  // A time that RFC 3339 cannot write still reads and writes back; only its
  // JSON text fails.
  Device far;
  // This is 10000-01-01T00:00:00Z in milliseconds, the first instant whose year needs five digits.
  ASSERT_FALSE(FromBson(BsonFromJson(R"({"oem": {"t": {"$date": {"$numberLong": "253402300800000"}}}})").get(), &far));
  EXPECT_TRUE(EncodeToDoc(far).ok());
  json.clear();
  EXPECT_TRUE(AnyMapJson(*far.OEM, &json));

  const struct {
    const char* value;
    const char* kind;
  } refused[] = {
      {R"({"$binary": {"base64": "AA==", "subType": "00"}})", "binary"},
      {R"({"$oid": "5f1e0c5e9b1e8a3d4c2b1a09"})", "objectID"},
      {R"({"$numberDecimal": "1.5"})", "128-bit decimal"},
      {R"({"$timestamp": {"t": 1, "i": 1}})", "timestamp"},
  };
  // Each value is placed in the oem of a Chassis, so the rule is seen on a second record type
  // besides Device.
  for (const auto& r : refused) {
    Chassis c;
    EXPECT_EQ(FromBson(BsonFromJson(std::string(R"({"oem": {"x": )") + r.value + "}}").get(), &c).Text(),
              std::string("error decoding key oem: cannot decode ") + r.kind + " into a free-form value")
        << r.value;
  }
}

// Numbers another writer stored in the other width: an integer reads into a
// float field as the double it is exactly, and one that no double holds is
// refused; a whole double reads into an integer field.
TEST(BsonDecode, NumbersOfTheOtherWidthReadWhereNothingIsLost) {
  // The limit is 2^53 = 9007199254740992, which a double holds exactly; 2^53 + 1 would be rounded
  // to it and is refused. A null gives an absent depth without an error.
  const struct {
    const char* json;
    std::optional<float> depth;
    const char* error;  // empty: read
  } cases[] = {
      {R"({"depth": 300})", 300.0f, ""},
      {R"({"depth": {"$numberLong": "300"}})", 300.0f, ""},
      {R"({"depth": {"$numberLong": "9007199254740992"}})", 9007199254740992.0f, ""},
      {R"({"depth": {"$numberLong": "9007199254740993"}})", std::nullopt,
       "error decoding key depth: cannot decode 64-bit integer 9007199254740993 into a float without loss"},
      {R"({"depth": null})", std::nullopt, ""},
      {R"({"depth": {"$date": {"$numberLong": "0"}}})", std::nullopt,
       "error decoding key depth: cannot decode UTC datetime into a float"},
  };
  for (const auto& c : cases) {
    Chassis ch;
    Error err = FromBson(BsonFromJson(c.json).get(), &ch);
    // A successful decode yields an Error with empty text, so one comparison serves both outcomes.
    EXPECT_EQ(err.Text(), c.error) << c.json;
    // The depth is compared only after success; what a failed decode leaves in the record is not
    // pinned.
    if (!err) {
      EXPECT_EQ(ch.DepthMM, c.depth) << c.json;
    }
  }
  RedfishComputerSystem s;
  ASSERT_FALSE(FromBson(BsonFromJson(R"({"memorySummary": {"totalSystemMemoryGib": 16.0}})").get(), &s));
  EXPECT_EQ(s.MemorySummary->TotalSystemMemoryGib, 16u);
}
