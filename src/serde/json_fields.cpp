#include "serde/json_fields.h"

#include "log/logger.h"
#include "model/json_text.h"
#include "serde/field_rules.h"
#include "serde/json_parse.h"
#include "util/status_code.h"

namespace fendal::serde {

namespace {

const char* KindOfJson(const model::Any& v) {
  if (v.IsNull()) return "null";
  if (v.Is<bool>()) return "a boolean";
  if (v.Is<std::string>()) return "a string";
  if (v.Is<model::AnyList>()) return "an array";
  return "a number";
}

Error Internal(const Error& err) { return Error::Status(code::kInternal, err.Text()); }

}  // namespace

Result<model::OptAnyMap> ObjectOrNullFromJson(std::string_view text) {
  if (text.empty()) return model::OptAnyMap();
  model::Any v;
  if (Error err = ParseJson(text, &v)) return Internal(err);
  if (v.IsNull()) return model::OptAnyMap();
  if (model::AnyMap* map = std::get_if<model::AnyMap>(&v.value)) return model::OptAnyMap(std::move(*map));
  return Error::Status(code::kInternal, std::string("json: cannot read ") + KindOfJson(v) + " as an object");
}

Result<model::OptAnyMap> OemFromJson(std::string_view text, std::string_view field) {
  if (text.empty()) return model::OptAnyMap();
  model::Any v;
  if (Error err = ParseJson(text, &v)) {
    log::Root().WithError(err).Error("Failed parsing OEM data");
    return Internal(err);
  }
  if (model::AnyMap* map = std::get_if<model::AnyMap>(&v.value)) return model::OptAnyMap(std::move(*map));
  return InvalidField(field, std::string("JSON ") + KindOfJson(v) + " is not an object");
}

Result<std::optional<std::string>> MapToJson(const model::OptAnyMap& map) {
  if (!map || map->empty()) return std::optional<std::string>();
  std::string out;
  if (Error err = model::AnyMapJson(*map, &out)) return Internal(err);
  return std::optional<std::string>(std::move(out));
}

}  // namespace fendal::serde
