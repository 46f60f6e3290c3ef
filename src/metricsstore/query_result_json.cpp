/*
 * Turns the body of a query-API reply into contract values in two stages: Data parses the text and
 * unwraps its "data" member, then a decoder walks that JSON. DecodeQueryReply picks the decoder by
 * "resultType", while the two list functions expect one fixed shape each. The first element that
 * does not fit ends the decoding with its error, so a caller gets a complete value or none.
 * Nothing is kept between calls.
 */
#include "metricsstore/query_result_json.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace fendal::metricsstore {
namespace {

using Json = nlohmann::json;

Error Bad(std::string what) { return Error::New("decoding JSON: " + what); }

Result<Json> Parse(std::string_view body) {
  // With exceptions off, the parser reports a malformed body as a discarded value, which has to be
  // tested before any other access.
  Json j = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Bad("the reply is not valid JSON");
  return j;
}

// A member that must have a given kind when present (null counts as absent).
const Json* Member(const Json& object, const char* name) {
  // A missing key and an explicit null both give nullptr, so callers handle a single absent case.
  // The pointer refers into `object` and is valid only as long as that object lives.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<dao::LabelSet> DecodeLabels(const Json& j) {
  dao::LabelSet labels;
  // A null label set counts as an empty one; any other non-object is an error.
  if (j.is_null()) return labels;
  if (!j.is_object()) return Bad("a label set is not an object");
  for (const auto& [name, value] : j.items()) {
    if (!value.is_string()) return Bad("the value of label \"" + name + "\" is not a string");
    labels[name] = value.get<std::string>();
  }
  return labels;
}

// Seconds with a fraction (1435781430.781) to milliseconds.
Result<int64_t> DecodeTime(const Json& j) {
  if (!j.is_number()) return Bad("a sample time is not a number");
  double seconds = j.get<double>();
  // The bound keeps the product below within int64: 9e15 seconds are 9e18 milliseconds, under the
  // limit of about 9.22e18.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9e15) return Bad("a sample time is out of range");
  // Rounded, not truncated: the product of a fraction such as 1435781430.781 may land just under
  // the whole millisecond, and truncation would then lose one.
  return static_cast<int64_t>(std::llround(seconds * 1000));
}

// Sample values travel as text: "1.5", "NaN", "+Inf".
Result<double> DecodeValue(const Json& j) {
  if (!j.is_string()) return Bad("a sample value is not a string");
  const std::string& text = j.get_ref<const std::string&>();
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, so "1.5x" fails at the "x". Empty text needs its own test:
  // there `end` equals both the start and the end of the text, and the pointer comparison alone
  // would let it pass.
  if (text.empty() || end != text.c_str() + text.size()) return Bad("a sample value is not a number: " + text);
  return v;
}

// [time, "value"]
Result<dao::SamplePair> DecodePair(const Json& j) {
  // The size is checked before j[0] and j[1] are read, because indexing a const array past its end
  // is undefined.
  if (!j.is_array() || j.size() != 2) return Bad("a sample is not a [time, value] pair");
  auto t = DecodeTime(j[0]);
  if (!t.ok()) return t.error();
  auto v = DecodeValue(j[1]);
  if (!v.ok()) return v.error();
  return dao::SamplePair{*t, *v};
}

Result<dao::QueryValue> DecodeScalar(const Json& j) {
  // A scalar has no empty form: a null result fails here as not being a pair.
  auto p = DecodePair(j);
  if (!p.ok()) return p.error();
  return dao::Scalar{p->TimestampMs, p->Value};
}

Result<dao::QueryValue> DecodeVector(const Json& j) {
  if (!j.is_array()) return Bad("a vector is not a list");
  dao::Vector out;
  for (const Json& e : j) {
    if (!e.is_object()) return Bad("a vector element is not an object");
    dao::Sample s;
    if (const Json* m = Member(e, "metric")) {
      auto labels = DecodeLabels(*m);
      if (!labels.ok()) return labels.error();
      s.Metric = std::move(*labels);
    }
    // An element without "value" is kept, with the time and value that dao::Sample starts with.
    if (const Json* v = Member(e, "value")) {
      auto p = DecodePair(*v);
      if (!p.ok()) return p.error();
      s.TimestampMs = p->TimestampMs;
      s.Value = p->Value;
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<dao::QueryValue> DecodeMatrix(const Json& j) {
  if (!j.is_array()) return Bad("a matrix is not a list");
  dao::Matrix out;
  for (const Json& e : j) {
    if (!e.is_object()) return Bad("a series is not an object");
    dao::SampleStream s;
    if (const Json* m = Member(e, "metric")) {
      auto labels = DecodeLabels(*m);
      if (!labels.ok()) return labels.error();
      s.Metric = std::move(*labels);
    }
    // A series without "values" is kept with no samples. Samples stay in the order of the reply.
    if (const Json* values = Member(e, "values")) {
      if (!values->is_array()) return Bad("the values of a series are not a list");
      for (const Json& v : *values) {
        auto p = DecodePair(v);
        if (!p.ok()) return p.error();
        s.Values.push_back(*p);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// {"status": "...", "data": X}: X, or null when absent.
Result<Json> Data(std::string_view body) {
  auto j = Parse(body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Bad("the reply is not an object");
  if (const Json* status = Member(*j, "status"); status && !status->is_string())
    return Bad("\"status\" is not a string");
  auto data = j->find("data");
  if (data == j->end()) return Json();
  // Moved out of the parsed tree, which ends with this function, so a large result is not copied.
  return std::move(*data);
}

}  // namespace

Result<dao::QueryValue> DecodeQueryReply(std::string_view body, bool* unexpected) {
  *unexpected = false;
  auto data = Data(body);
  if (!data.ok()) return data.error();
  // Both stay empty when the reply has no data. An empty type matches none of the three kinds, so
  // such a reply ends in the unexpected-type error, not in an empty result.
  std::string type;
  Json result;
  if (!data->is_null()) {
    if (!data->is_object()) return Bad("\"data\" is not an object");
    if (const Json* t = Member(*data, "resultType")) {
      if (!t->is_string()) return Bad("\"resultType\" is not a string");
      type = t->get<std::string>();
    }
    if (const Json* r = Member(*data, "result")) result = *r;
  }
  if (type == "scalar") return DecodeScalar(result);
  // An absent result decodes as an empty list.
  if (result.is_null()) result = Json::array();
  if (type == "vector") return DecodeVector(result);
  if (type == "matrix") return DecodeMatrix(result);
  *unexpected = true;
  return Error::New("Received unexpected type: " + type);
}

Result<std::vector<std::string>> DecodeStringList(std::string_view body) {
  auto data = Data(body);
  if (!data.ok()) return data.error();
  std::vector<std::string> out;
  // Absent or null data is an empty list, not an error.
  if (data->is_null()) return out;
  if (!data->is_array()) return Bad("\"data\" is not a list");
  for (const Json& e : *data) {
    if (!e.is_string()) return Bad("an element of \"data\" is not a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::vector<dao::LabelSet>> DecodeLabelSets(std::string_view body) {
  auto data = Data(body);
  if (!data.ok()) return data.error();
  std::vector<dao::LabelSet> out;
  if (data->is_null()) return out;
  if (!data->is_array()) return Bad("\"data\" is not a list");
  for (const Json& e : *data) {
    // A null element becomes an empty label set, so the output has one entry for each element of
    // the list.
    auto labels = DecodeLabels(e);
    if (!labels.ok()) return labels.error();
    out.push_back(std::move(*labels));
  }
  return out;
}

}  // namespace fendal::metricsstore
