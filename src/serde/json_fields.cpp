/*
 * Turns JSON text from messages into optional record maps and back. Both readers take the same
 * path: empty text returns early, CheckJson judges the whole text, the kind of its value is
 * tested, and only then does KeptObject build the map. They differ in what they make of null and
 * in the status given to a wrong kind.
 */
#include "serde/json_fields.h"

#include "log/logger.h"
#include "model/json_parse.h"
#include "model/json_text.h"
#include "serde/field_rules.h"
#include "util/status_code.h"

namespace fendal::serde {

namespace {

using model::CheckedJson;
using model::CheckJson;
using model::JsonKind;
using model::kMaxStoredJsonBytes;

const char* KindOfJson(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "a boolean";
    case JsonKind::kString: return "a string";
    case JsonKind::kArray: return "an array";
    case JsonKind::kObject: return "an object";
    case JsonKind::kNumber: break;
  }
  return "a number";
}

// Keeps the text of a plain parser or encoder error and gives it the INTERNAL status.
Error Internal(const Error& err) { return Error::Status(code::kInternal, err.Text()); }

// The object the checked text holds, built only once it is known to fit in a
// stored document: one that cannot would only fail where it is written.
Result<model::OptAnyMap> KeptObject(const CheckedJson& checked) {
  if (checked.shape().stored_bytes > kMaxStoredJsonBytes)
    return Error::Status(code::kInternal, "json: the object takes " + std::to_string(checked.shape().stored_bytes) +
                                              " bytes stored, more than the " + std::to_string(kMaxStoredJsonBytes) +
                                              " a stored document holds");
  model::Any v;
  if (Error err = checked.Build(&v)) return Internal(err);
  // The dereference relies on the callers having seen JsonKind::kObject; a value of another kind
  // would hold no AnyMap to move from.
  return model::OptAnyMap(std::move(*v.Get<model::AnyMap>()));
}

}  // namespace

Result<model::OptAnyMap> ObjectOrNullFromJson(std::string_view text) {
  if (text.empty()) return model::OptAnyMap();
  auto checked = CheckJson(text);
  if (!checked.ok()) return Internal(checked.error());
  const JsonKind kind = checked->shape().kind;
  if (kind == JsonKind::kNull) return model::OptAnyMap();
  if (kind != JsonKind::kObject)
    return Error::Status(code::kInternal, std::string("json: cannot read ") + KindOfJson(kind) + " as an object");
  return KeptObject(*checked);
}

Result<model::OptAnyMap> OemFromJson(std::string_view text, std::string_view field) {
  if (text.empty()) return model::OptAnyMap();
  auto checked = CheckJson(text);
  if (!checked.ok()) {
    log::Root().WithError(checked.error()).Error("Failed parsing OEM data");
    return Internal(checked.error());
  }
  const JsonKind kind = checked->shape().kind;
  // Null lands here too, unlike in ObjectOrNullFromJson: the text "null" is refused with "JSON
  // null is not an object".
  if (kind != JsonKind::kObject)
    return InvalidField(field, std::string("JSON ") + KindOfJson(kind) + " is not an object");
  return KeptObject(*checked);
}

Result<std::optional<std::string>> MapToJson(const model::OptAnyMap& map) {
  // An empty map is dropped like an absent one, so "{}" read by either reader is written back as
  // no text.
  if (!map || map->empty()) return std::optional<std::string>();
  std::string out;
  if (Error err = model::AnyMapJson(*map, &out)) return Internal(err);
  return std::optional<std::string>(std::move(out));
}

}  // namespace fendal::serde
