// The JSON fields of the API messages: what each kind of field accepts, what
// a map field writes, and the memory a field takes whatever its size (the
// writer's and the reader's own rules are tested in tests/unit/model/).
#include "serde/json_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

#include "log/logger.h"
#include "model/json_text.h"
#include "support/log_capture.h"
#include "unit/serde/heap_use.h"
#include "unit/serde/resources.h"
#include "util/status_code.h"

namespace fendal::serde {
namespace {

using model::AnyMap;

// The JSON fields: chassis OEM data and plan metadata take an object or null,
// device and computer-system OEM data only an object.
TEST(JsonFields, FieldRules) {
  struct Case {
    const char* in;
    const char* object_or_null;  // "absent", the map written back, or "code: text"
    const char* oem;
  };
  const Case cases[] = {
      {"", "absent", "absent"},
      {"null", "absent", "3: invalid oem_json: JSON null is not an object"},
      {"{}", "{}", "{}"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})", R"({"a":2,"b":1})"},
      {"[1]", "13: json: cannot read an array as an object", "3: invalid oem_json: JSON an array is not an object"},
      {"1", "13: json: cannot read a number as an object", "3: invalid oem_json: JSON a number is not an object"},
      {R"("x")", "13: json: cannot read a string as an object", "3: invalid oem_json: JSON a string is not an object"},
      {"true", "13: json: cannot read a boolean as an object", "3: invalid oem_json: JSON a boolean is not an object"},
      {"{\"a\":1e999}", "13: [json.exception.out_of_range.406] number overflow parsing '1e999'",
       "13: [json.exception.out_of_range.406] number overflow parsing '1e999'"},
  };
  auto show = [](const Result<model::OptAnyMap>& r) -> std::string {
    if (!r) return std::to_string(*r.error().StatusCode()) + ": " + r.error().Text();
    if (!*r) return "absent";
    std::string out;
    EXPECT_FALSE(model::AnyMapJson(**r, &out));
    return out;
  };
  fendal::testing::LogCapture logs(log::Level::Info);
  for (const Case& c : cases) {
    EXPECT_EQ(show(ObjectOrNullFromJson(c.in)), c.object_or_null) << c.in;
    EXPECT_EQ(show(OemFromJson(c.in, "oem_json")), c.oem) << c.in;
  }
  // Only text that is not JSON is logged.
  EXPECT_EQ(logs.Take().size(), 1u);
  EXPECT_EQ(OemFromJson(R"({"a":)", "oem_json").error().StatusCode(), code::kInternal);
  const auto lines = logs.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error msg=\"Failed parsing OEM data\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
}

TEST(JsonFields, MapFields) {
  EXPECT_FALSE(MapToJson(std::nullopt)->has_value());
  EXPECT_FALSE(MapToJson(AnyMap{})->has_value());
  EXPECT_EQ(**MapToJson(AnyMap{{"k", "v"}}), R"({"k":"v"})");
  auto failed = MapToJson(AnyMap{{"k", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(failed.error().StatusCode(), code::kInternal);
  EXPECT_EQ(failed.error().Text(), "json: unsupported value: +Inf");
}

namespace fieldcost {

using serde::testing::ResourceOf;

// Sensor records, about `size` bytes of them (made once for each size).
const std::string& Records(size_t size) {
  static std::map<size_t, std::string> made;
  std::string& out = made[size];
  if (!out.empty()) return out;
  out.reserve(size + 80);
  char record[96];
  for (int i = 0; out.size() < size; ++i)
    out.append(record, std::snprintf(record, sizeof record, "%s{\"name\":\"sensor-%d\",\"reading\":%d.25,\"unit\":\"C\",\"ok\":true}",
                                     i ? "," : "", i, i % 997));
  return out;
}

// The values of the table, each about `size` bytes.
std::string Wrapped(std::string_view before, std::string_view bulk, std::string_view after) {
  std::string out;
  out.reserve(before.size() + bulk.size() + after.size());
  out.append(before).append(bulk).append(after);
  return out;
}
struct Shape {
  const char* name;
  std::string (*make)(size_t size);
};
const Shape kShapes[] = {
    {"an object", [](size_t n) { return Wrapped("{\"vendor\":\"acme\",\"sensors\":[", Records(n), "]}"); }},
    {"a truncated object", [](size_t n) { return Wrapped("{\"vendor\":\"acme\",\"sensors\":[", Records(n), ""); }},
    {"an object nested too deep after its bulk",
     [](size_t n) {
       return Wrapped("{\"sensors\":[", Records(n), "],\"deep\":" + std::string(101, '[') + std::string(101, ']') + "}");
     }},
    {"an array", [](size_t n) { return Wrapped("[", Records(n), "]"); }},
    {"an unterminated text", [](size_t n) { return Wrapped("{\"note\":\"", std::string(n, 'x'), ""); }},
};

// A JSON field, and whether it takes only an object (not null).
struct Field {
  const char* message;
  const char* field;
  bool object_only;
};
const Field kFields[] = {{"Chassis", "oem_json", false},
                         {"Device", "oem_json", true},
                         {"RedfishComputerSystem", "oem_json", true},
                         {"Plan", "metadata_json", false},
                         {"Plan", "private_metadata_json", false}};

}  // namespace fieldcost

// Every JSON field with values of 1 KiB to 40 MiB: the statuses the
// conversions have always given, except that an object too large for a stored
// document fails as its write would (INTERNAL); and the memory they take. A
// value refused (text that is not JSON, too deep, not an object, too large)
// costs a few KiB whatever its size; a value kept costs the map the record
// keeps, less than three times its text, and at its peak next to nothing
// beyond it.
TEST(JsonFields, HoldLittleBeyondWhatTheyKeep) {
  using namespace fieldcost;
  using serde::testing::HeapUse;
  fendal::testing::LogCapture logs(log::Level::Error);  // "Failed parsing OEM data"
  const size_t sizes[] = {1 << 10, 1 << 20, 8 << 20, 40 << 20};
  const size_t large = 8 << 20;
  size_t rotate = 0;
  for (const Shape& shape : kShapes) {
    for (size_t size : sizes) {
      std::string text = shape.make(size);
      const size_t text_size = text.size();
      // The large sizes through one field per shape, in turn, to keep it quick.
      for (size_t f = 0; f < std::size(kFields); ++f) {
        if (size >= large && f != rotate % std::size(kFields)) continue;
        const Field& field = kFields[f];
        SCOPED_TRACE(std::string(field.message) + "." + field.field + " holding " + shape.name + " of " +
                     std::to_string(text_size) + " bytes");
        std::unique_ptr<::google::protobuf::Message> m(ResourceOf(field.message).prototype->New());
        m->GetReflection()->SetString(m.get(), m->GetDescriptor()->FindFieldByName(field.field),
                                      size >= large ? std::move(text) : text);

        int want = code::kInternal;
        const bool kept = shape.make == kShapes[0].make && size < sizes[3];
        if (kept) want = code::kOk;
        else if (shape.make == kShapes[3].make && field.object_only) want = code::kInvalidArgument;

        HeapUse heap;
        auto record = ResourceOf(field.message).from_pb(m.get());
        const size_t peak = heap.Peak(), held = heap.Held();
        EXPECT_EQ(record.ok() ? code::kOk : *record.error().StatusCode(), want)
            << (record.ok() ? "" : record.error().Text().substr(0, 200));
        if (kept) {
          // What the map costs: the record less one of the same message
          // without the field.
          std::unique_ptr<::google::protobuf::Message> bare(ResourceOf(field.message).prototype->New());
          HeapUse bare_heap;
          auto bare_record = ResourceOf(field.message).from_pb(bare.get());
          const size_t map = held - std::min(held, bare_heap.Held());
          EXPECT_LT(map, 3 * text_size) << "the map takes " << map << " of the " << held << " held";
          EXPECT_LT(peak - held, 64 * 1024 + held / 16) << "held " << held << " at the end, " << peak << " at the peak";
        } else {
          EXPECT_LT(peak, 64 * 1024 + text_size / 64) << "for " << text_size << " bytes of text";
        }
      }
      if (size >= large) ++rotate;
    }
  }
}

}  // namespace
}  // namespace fendal::serde
