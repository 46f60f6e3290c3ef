// The hash form of records in Redis: the exact fields written, how each kind
// reads back, and the record keys.
#include "redis/hash_codec.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/accounts.h"
#include "model/inventory.h"
#include "model/json_text.h"
#include "redis/keys.h"
#include "support/log_capture.h"

namespace fendal::redis {
namespace {

using model::Time;

// Turns the written field list into a map, so that tests compare content and not order. A map
// would hide a field written twice, so the failed emplace is reported here; the first value is the
// one kept.
std::map<std::string, std::string> AsMap(const HashFields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : fields) EXPECT_TRUE(out.emplace(k, v).second) << "field twice: " << k;
  return out;
}

// The second argument is nanoseconds: 120000000 of them are written as ".12", with the trailing
// zeros dropped.
const Time kMarch17 = Time::FromUnix(1742202245, 120000000);  // 2025-03-17T09:04:05.12Z

// Unmarshal goes from record to hash fields, and Marshal from a hash back into a record. Comparing
// the whole map also proves what is absent: the empty endpoint list, the unset DeletedAt and the
// ID leave no field, while a set but empty optional text and a zero UpdatedAt do.
TEST(HashCodec, DeviceFields) {
  model::Device d;
  d.ID = "d1";
  d.AgentID = "agent-1";
  d.ChassisID = "c1";
  d.TagIDs = std::vector<std::string>{"t1", "t<2>"};
  d.EndpointIDs = std::vector<std::string>{};  // empty: no field
  // A plain flag is written as "1", unlike the optional flags of a chassis, which are written as
  // "true" or "false".
  d.Tainted = true;
  d.IdentScheme = "";  // set, though empty
  d.MacAddrByInterface = std::map<std::string, std::string>{{"eth1", "bb"}, {"eth0", "aa"}};
  d.OEM = model::AnyMap{{"b", 1.5}, {"a", model::AnyList{model::Any(true), model::Any("x&y"), model::Any()}}};
  d.CreatedAt = kMarch17;
  d.ReservedAt = Time::FromUnix(1742202245);
  // UpdatedAt stays the zero time, DeletedAt unset.

  EXPECT_EQ(AsMap(Unmarshal(d)), (std::map<std::string, std::string>{
                                     {"agent", "agent-1"},
                                     {"chassis", "c1"},
                                     {"tags", R"(["t1","t\u003c2\u003e"])"},
                                     {"tainted", "1"},
                                     {"identScheme", ""},
                                     {"macAddrByInterface", R"({"eth0":"aa","eth1":"bb"})"},
                                     {"oem", R"({"a":[true,"x\u0026y",null],"b":1.5})"},
                                     {"createdAt", "2025-03-17T09:04:05.12Z"},
                                     {"reservedAt", "2025-03-17T09:04:05Z"},
                                     {"updatedAt", "0001-01-01T00:00:00Z"},
                                 }));

  // What is written reads back as the same record, in whatever order the
  // server lists the fields (a hash with a long value is listed in an order
  // of its own).
  auto fields = Unmarshal(d);
  d.EndpointIDs.reset();  // an empty list reads back as no list
  HashFields reversed(fields.rbegin(), fields.rend());
  HashFields rotated = fields;
  // Ten fields were written, so rotating by five puts the sixth first and swaps the two halves.
  std::rotate(rotated.begin(), rotated.begin() + 5, rotated.end());
  for (const HashFields* listed : {&fields, &reversed, &rotated}) {
    model::Device back;
    // The ID is not among the hash fields, so it has to be set by hand or Equals would see two
    // different records.
    back.ID = d.ID;
    // An Error tests true when reading failed, hence ASSERT_FALSE for success.
    ASSERT_FALSE(Marshal(Hash(listed->begin(), listed->end()), &back));
    EXPECT_TRUE(back.Equals(&d)) << listed->front().first << " listed first";
  }
}

// Optional numbers and flags are told apart from unset ones by whether the field exists.
// HotPluggable set to false is therefore written as "false", while ThermalManagedByParent, never
// set, has no field and reads back without a value.
TEST(HashCodec, ChassisOptionalNumbersAndFlags) {
  model::Chassis c;
  // The widths are chosen around the switch of notation: 123456 and 0.0001 stay plain, while 1e6
  // and 2.5e-5 are written with an exponent of at least two digits.
  c.DepthMM = 1e6f;
  c.HeightMM = 0.5f;
  c.WidthMM = 123456.0f;
  c.WeightKG = 2.5e-5f;
  c.MinPowerWatts = 1e-4f;
  c.HotPluggable = false;
  c.Replaceable = true;
  c.Type = "rack";
  c.OEM = model::AnyMap{};  // empty: no field
  const auto fields = AsMap(Unmarshal(c));
  EXPECT_EQ(fields.at("depth"), "1e+06");
  EXPECT_EQ(fields.at("height"), "0.5");
  EXPECT_EQ(fields.at("width"), "123456");
  EXPECT_EQ(fields.at("weight"), "2.5e-05");
  EXPECT_EQ(fields.at("minPower"), "0.0001");
  EXPECT_EQ(fields.at("hotPluggable"), "false");
  EXPECT_EQ(fields.at("replaceable"), "true");
  EXPECT_EQ(fields.at("type"), "rack");
  // A field can be absent for different reasons: an unset optional, an empty map, a plain flag
  // that is false, or the record's ID, which is not stored in the hash.
  for (const char* absent : {"thermalManagedByParent", "name", "oem", "tainted", "deletedAt", "_id"})
    EXPECT_EQ(fields.count(absent), 0u) << absent;

  model::Chassis back;
  ASSERT_FALSE(Marshal(Hash(fields.begin(), fields.end()), &back));
  // Exact comparison is right here, because the text written for a float has enough digits to read
  // back as the same float.
  EXPECT_EQ(back.DepthMM, 1e6f);
  EXPECT_EQ(back.WeightKG, 2.5e-5f);
  EXPECT_EQ(back.MinPowerWatts, 1e-4f);
  EXPECT_EQ(back.HotPluggable, false);
  EXPECT_EQ(back.Replaceable, true);
  EXPECT_FALSE(back.ThermalManagedByParent.has_value());
}

TEST(HashCodec, CheckoutSessionFields) {
  model::StripeCheckoutSession s;
  s.ID = "s1";
  s.AfterSuccessURL = "https://a.example/after";
  s.CancelURL = "https://a.example/cancel";
  s.ClientReferenceID = "ref";
  s.ExistingServiceInstanceID = "si";
  s.PlanID = "plan";
  s.StripeCustomerID = "cus";
  s.StripeID = "cs";
  s.StripePriceIDs = std::vector<std::string>{"p1", "p2"};
  s.StripeProductID = "prod";
  // Plain text is stored as it stands, so "&" stays "&" here; only values written as JSON, such as
  // lists and maps, have it escaped.
  s.StripeURL = "https://stripe.example/x?a=1&b=2";
  s.SuccessURL = "https://a.example/ok";
  s.CreatedAt = kMarch17;
  s.CreatedByUserID = "u1";
  s.DeletedAt = kMarch17;
  EXPECT_EQ(AsMap(Unmarshal(s)), (std::map<std::string, std::string>{
                                     {"afterSuccessUrl", "https://a.example/after"},
                                     {"cancelUrl", "https://a.example/cancel"},
                                     {"clientReference", "ref"},
                                     {"existingServiceInstance", "si"},
                                     {"plan", "plan"},
                                     {"stripeCustomer", "cus"},
                                     {"stripeId", "cs"},
                                     {"stripePrices", R"(["p1","p2"])"},
                                     {"stripeProduct", "prod"},
                                     {"stripeUrl", "https://stripe.example/x?a=1&b=2"},
                                     {"successUrl", "https://a.example/ok"},
                                     {"createdAt", "2025-03-17T09:04:05.12Z"},
                                     {"createdBy", "u1"},
                                     {"deletedAt", "2025-03-17T09:04:05.12Z"},
                                 }));
  // Empty plain texts leave no field, but CreatedAt is not optional and is written even when it is
  // the zero time.
  model::StripeCheckoutSession bare;
  EXPECT_EQ(AsMap(Unmarshal(bare)), (std::map<std::string, std::string>{{"createdAt", "0001-01-01T00:00:00Z"}}));
}

// How single fields read back into a device: each case starts from a blank
// device and a hash with only the fields given.
TEST(HashCodec, ReadingDeviceFields) {
  // A case sets either error or check. The loop calls check without testing it, so a case that
  // expects success must supply one; a case with an error may leave it null.
  struct Case {
    const char* name;
    Hash hash;
    const char* error;  // nullptr: no error
    std::function<void(const model::Device&)> check;
  } cases[] = {
      {"flag yes", {{"tainted", "yes"}}, R"(strconv.ParseBool: parsing "yes": invalid syntax)", nullptr},
      {"flag T", {{"tainted", "T"}}, nullptr, [](const model::Device& d) { EXPECT_TRUE(d.Tainted); }},
      {"flag False", {{"tainted", "False"}}, nullptr, [](const model::Device& d) { EXPECT_FALSE(d.Tainted); }},
      {"no flag", {}, nullptr, [](const model::Device& d) { EXPECT_FALSE(d.Tainted); }},
      {"list as plain text", {{"tags", "abc"}}, nullptr,
       [](const model::Device& d) { EXPECT_EQ(d.TagIDs, std::vector<std::string>{"abc"}); }},
      {"list JSON", {{"tags", R"(["a","b"])"}}, nullptr,
       [](const model::Device& d) { EXPECT_EQ(d.TagIDs, (std::vector<std::string>{"a", "b"})); }},
      {"list of numbers reads as one text", {{"tags", "[1,2]"}}, nullptr,
       [](const model::Device& d) { EXPECT_EQ(d.TagIDs, std::vector<std::string>{"[1,2]"}); }},
      {"list text with a quote", {{"tags", R"(ab"c)"}}, "parse error", nullptr},
      {"no list", {}, nullptr, [](const model::Device& d) { EXPECT_FALSE(d.TagIDs.has_value()); }},
      {"optional text empty", {{"identScheme", ""}}, nullptr,
       [](const model::Device& d) { EXPECT_EQ(d.IdentScheme, std::optional<std::string>("")); }},
      {"no optional text", {}, nullptr, [](const model::Device& d) { EXPECT_FALSE(d.IdentScheme.has_value()); }},
      {"zero time", {{"updatedAt", "0001-01-01T00:00:00Z"}}, nullptr,
       [](const model::Device& d) {
         // The text of the zero time must give a time that reports IsZero, whereas a missing
         // deletedAt must leave the optional unset.
         EXPECT_TRUE(d.UpdatedAt.IsZero());
         EXPECT_FALSE(d.DeletedAt.has_value());
       }},
      {"time with an offset", {{"createdAt", "2025-03-17T10:04:05.12+01:00"}}, nullptr,
       [](const model::Device& d) { EXPECT_EQ(d.CreatedAt, kMarch17); }},
      {"time with nanoseconds", {{"deletedAt", "2025-03-17T09:04:05.000000001Z"}}, nullptr,
       [](const model::Device& d) { EXPECT_EQ(d.DeletedAt, Time::FromUnix(1742202245, 1)); }},
      {"time without fraction", {{"reservedAt", "2025-03-17T09:04:05Z"}}, nullptr,
       [](const model::Device& d) { EXPECT_EQ(d.ReservedAt, Time::FromUnix(1742202245)); }},
      {"time in lower case with a decimal comma", {{"createdAt", "2025-03-17t09:04:05,12z"}}, nullptr,
       [](const model::Device& d) { EXPECT_EQ(d.CreatedAt, kMarch17); }},
      {"time with more than nine fraction digits", {{"deletedAt", "2025-03-17T09:04:05.0000000019Z"}}, nullptr,
       [](const model::Device& d) { EXPECT_EQ(d.DeletedAt, Time::FromUnix(1742202245, 1)); }},
      {"bad time", {{"createdAt", "2025-02-30T09:04:05Z"}}, "parsing time", nullptr},
      {"text map", {{"macAddrByInterface", R"({"eth0":"aa"})"}}, nullptr,
       [](const model::Device& d) {
         EXPECT_EQ(d.MacAddrByInterface, (std::map<std::string, std::string>{{"eth0", "aa"}}));
       }},
      {"text map of numbers", {{"macAddrByInterface", R"({"eth0":1})"}}, "type_error", nullptr},
      {"free-form map", {{"oem", R"({"n":2,"l":[1,"x",null,true],"m":{"k":"v"}})"}}, nullptr,
       [](const model::Device& d) {
         // ASSERT macros return from the enclosing function, here just this lambda, and so guard
         // the dereferences below them.
         ASSERT_TRUE(d.OEM.has_value());
         EXPECT_EQ(d.OEM->at("n"), model::Any(2.0));  // numbers read as doubles
         EXPECT_EQ(d.OEM->at("l"),
                   model::Any(model::AnyList{model::Any(1.0), model::Any("x"), model::Any(), model::Any(true)}));
         EXPECT_EQ(d.OEM->at("m"), model::Any(model::AnyMap{{"k", "v"}}));
       }},
      // As the writer puts a double -0: it reads back negative.
      {"free-form map with minus zero", {{"oem", R"({"l":[-0,0,-0.5,1e-0],"s":"-0","z":-0})"}}, nullptr,
       [](const model::Device& d) {
         ASSERT_TRUE(d.OEM.has_value());
         const double* z = d.OEM->at("z").Get<double>();
         ASSERT_TRUE(z);
         // Minus zero equals zero under ==, so the sign bit has to be examined separately.
         EXPECT_TRUE(*z == 0 && std::signbit(*z));
         const auto* l = d.OEM->at("l").Get<model::AnyList>();
         // The size is checked before the elements are indexed. The list pairs -0 with 0 to show
         // that only the first comes back negative, and -0.5 and 1e-0 to show that a minus or a
         // "-0" within a number is not mistaken for minus zero.
         ASSERT_TRUE(l && l->size() == 4);
         EXPECT_TRUE(std::signbit(*(*l)[0].Get<double>()));
         EXPECT_FALSE(std::signbit(*(*l)[1].Get<double>()));
         EXPECT_EQ((*l)[2], model::Any(-0.5));
         EXPECT_EQ((*l)[3], model::Any(1.0));
         // A quoted "-0" is text and must stay text.
         EXPECT_EQ(d.OEM->at("s"), model::Any("-0"));
       }},
      {"free-form map not an object", {{"oem", "[1]"}}, "cannot decode", nullptr},
  };
  for (const Case& c : cases) {
    model::Device d;
    Error err = Marshal(c.hash, &d);
    if (c.error) {
      ASSERT_TRUE(err) << c.name;
      // Only a part of the message is matched, so a case can name just the telling piece, such as
      // "type_error".
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
    } else {
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      c.check(d);
    }
  }
}

// Fields are read in the record's own order and not the hash's. The agent is stored before the
// flag fails, uuid is never reached, and what was already read is not rolled back, so after an
// error the record may be half filled.
TEST(HashCodec, ReadingStopsAtTheFirstFailure) {
  // "agent" comes before "tainted" and "uuid" after it in a device.
  model::Device d;
  d.ID = "from-key";
  Error err = Marshal(Hash{{"agent", "a1"}, {"tainted", "maybe"}, {"uuid", "u1"}}, &d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(strconv.ParseBool: parsing "maybe": invalid syntax)");
  EXPECT_EQ(d.AgentID, "a1");
  EXPECT_EQ(d.UUID, "");
  EXPECT_EQ(d.ID, "from-key");
}

TEST(HashCodec, OtherKinds) {
  // Unsigned numbers are always written, so a missing one does not read.
  model::Subscription s;
  EXPECT_EQ(AsMap(Unmarshal(s)).at("captureInterval"), "0");
  // A missing field is parsed as empty text, which is why the error quotes "".
  EXPECT_EQ(Marshal(Hash{}, &s).Text(), R"(strconv.ParseUint: parsing "": invalid syntax)");
  // 4294967296 is 2^32, one more than 32 bits can hold; the next check reads 4294967295, the
  // largest value that fits.
  EXPECT_EQ(Marshal(Hash{{"captureInterval", "4294967296"}}, &s).Text(),
            R"(strconv.ParseUint: parsing "4294967296": value out of range)");
  EXPECT_FALSE(Marshal(Hash{{"captureInterval", "4294967295"}, {"createdAt", "2025-03-17T09:04:05Z"}}, &s));
  EXPECT_EQ(s.CaptureIntervalMillis, 4294967295u);

  // A kind no hash holds fails as soon as it is reached.
  model::RedfishLocation location;
  // The hash is empty, so it is the type of the member that causes the error, not a value.
  EXPECT_EQ(Marshal(Hash{}, &location).Text(), "Unsupported kind: int32");
  // A null record is answered with an error. The cast gives the null pointer a record type, which
  // a bare nullptr lacks.
  EXPECT_EQ(Marshal(Hash{}, static_cast<model::Device*>(nullptr)).Text(), "Struct pointer is required");

  model::Chassis c;
  EXPECT_NE(Marshal(Hash{{"depth", "deep"}}, &c).Text().find("strconv.ParseFloat"), std::string::npos);
  EXPECT_TRUE(Marshal(Hash{{"hotPluggable", "1"}}, &c));  // JSON, and 1 is no boolean
}

// Each text is the shortest that still identifies the float: 0.1f gives "0.1", not the longer
// digits it has as a double. The table also covers the largest finite float, the smallest
// subnormal, both infinities and NaN.
TEST(HashCodec, ShortestFloats) {
  const std::pair<float, const char*> cases[] = {
      {1e6f, "1e+06"},     {0.5f, "0.5"},         {123456.0f, "123456"}, {1234567.0f, "1.234567e+06"},
      {2.5e-5f, "2.5e-05"}, {1e-4f, "0.0001"},    {0.0f, "0"},           {-1.5f, "-1.5"},
      {0.1f, "0.1"},       {3.4028235e38f, "3.4028235e+38"}, {1e-45f, "1e-45"},
      {INFINITY, "+Inf"},  {-INFINITY, "-Inf"},   {NAN, "NaN"}};
  // The comparison is on text, so the NaN row works although NaN does not equal itself.
  for (auto [v, text] : cases) EXPECT_EQ(FormatFloat32(v), text) << text;
}

// The values another writer leaves in a free-form map read back from the
// copy as the database's record answers them: a time as its RFC 3339 text,
// an integer beyond a double's 53 bits with every digit. A value no JSON
// text can carry (a NaN, a year past 9999), there or in a time field, is
// left out, and the copy is not whole.
TEST(HashCodec, StoredKindsOfFreeFormMapsAndWholeRecords) {
  testing::LogCapture logs;
  // Gives the JSON text of a map, or an empty string when the map is unset. Both the stored field
  // and the map read back are held against this text.
  auto json = [](const model::OptAnyMap& m) {
    std::string out;
    if (m) {
      EXPECT_FALSE(model::AnyMapJson(*m, &out));
    }
    return out;
  };
  model::Device d;
  d.ID = "d1";
  // 9007199254740993 is 2^53 + 1, which no double can hold; a detour through double would end in
  // 992. The time -1 ms lies just before 1970 and must come out as 23:59:59.999 of the previous
  // day.
  d.OEM = model::AnyMap{
      {"t", Time::FromUnixMillis(-1)},
      {"i32", int32_t{7}},
      {"big", int64_t{9007199254740993}},
      {"w", 5.0},
      {"n", model::Any()},
      {"m", model::AnyMap{{"at", Time::FromUnixMillis(1614834367123)}}},
      {"l", model::AnyList{model::Any(Time::FromUnixMillis(1)), model::Any(int64_t{-9007199254740993})}},
  };
  // Starts as the opposite of the expected answer, so the check passes only if Unmarshal really
  // sets it. The later checks do the same.
  bool whole = false;
  auto fields = AsMap(Unmarshal(d, &whole));
  EXPECT_TRUE(whole);
  EXPECT_EQ(fields.at("oem"), json(d.OEM));
  EXPECT_EQ(fields.at("oem"),
            R"({"big":9007199254740993,"i32":7,"l":["1970-01-01T00:00:00.001Z",-9007199254740993],)"
            R"("m":{"at":"2021-03-04T05:06:07.123Z"},"n":null,"t":"1969-12-31T23:59:59.999Z","w":5})");
  model::Device back;
  ASSERT_FALSE(Marshal(Hash(fields.begin(), fields.end()), &back));
  // The two maps are compared as JSON because kinds change on the way: a time comes back as text
  // and an int32 as a double, yet both give the same JSON.
  EXPECT_EQ(json(back.OEM), json(d.OEM));
  EXPECT_EQ(back.OEM->at("big"), model::Any(int64_t{9007199254740993}));
  EXPECT_EQ(back.OEM->at("i32"), model::Any(7.0));  // a double holds it
  EXPECT_TRUE(logs.Find("level=error").empty()) << logs.All();

  struct Unwritable {
    std::string field, error;  // no error line for a time field
    std::function<void(model::Device&)> make;
  };
  // 253402300800000 ms is the first instant of year 10000, one past the last year that can be
  // written. -62200000000000 ms lies before year 0, so it fails at the other end of the range.
  const std::vector<Unwritable> unwritable = {
      {"oem", "json: unsupported value: NaN", [](model::Device& x) { x.OEM = model::AnyMap{{"x", std::nan("")}}; }},
      {"oem", "Time.MarshalJSON: year outside of range [0,9999]",
       [](model::Device& x) { x.OEM = model::AnyMap{{"t", Time::FromUnixMillis(253402300800000)}}; }},
      {"updatedAt", "", [](model::Device& x) { x.UpdatedAt = Time::FromUnixMillis(253402300800000); }},
      {"deletedAt", "", [](model::Device& x) { x.DeletedAt = Time::FromUnixMillis(-62200000000000); }},
  };
  for (const Unwritable& c : unwritable) {
    SCOPED_TRACE(c.field + " " + c.error);
    // Lines from the previous case must go, or the count of exactly one line below would include
    // them.
    logs.Clear();
    model::Device x;
    x.ID = "d2";
    x.Name = "kept";
    c.make(x);
    whole = true;
    auto out = AsMap(Unmarshal(x, &whole));
    EXPECT_FALSE(whole);
    // One value that cannot be written costs only its own field; the rest of the record is still
    // produced.
    EXPECT_EQ(out.at("name"), "kept");
    EXPECT_EQ(out.count(c.field), 0u);
    if (!c.error.empty()) {
      // The whole line is spelled out, so the message and the quoted error are both fixed. Cases
      // with an empty error skip this check.
      const std::string line = "level=error msg=\"Failed marshalling nested map to JSON\" error=\"" + c.error + "\"";
      EXPECT_EQ(logs.Find(line).size(), 1u) << logs.All();
    }
  }
  // An ordinary record must set the flag to true as well, even with almost nothing filled in.
  whole = false;
  model::Device plain;
  plain.ID = "d3";
  (void)Unmarshal(plain, &whole);
  EXPECT_TRUE(whole);
}

TEST(RecordKeys, KeyForModel) {
  // The model name is lower-cased, so "Team" and "team" share a prefix. The id is neither
  // lower-cased nor escaped: a colon, space, star or line break in it goes into the key unchanged.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"stripeCheckoutSession", "x1", "m:stripecheckoutsession:x1"},
      {"chassis", "x1", "m:chassis:x1"},
      {"device", "d1", "m:device:d1"},
      {"hat", "h1", "m:hat:h1"},
      {"team", "t1", "m:team:t1"},
      {"token", "tok", "m:token:tok"},
      {"refreshtoken", "r", "m:refreshtoken:r"},
      {"Team", "a:b *\r\n", "m:team:a:b *\r\n"},  // the id exactly as given
  };
  for (auto [model, id, key] : cases) EXPECT_EQ(KeyForModel(model, id), key);
}

}  // namespace
}  // namespace fendal::redis
