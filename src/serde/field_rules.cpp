/*
 * Builds the INVALID_ARGUMENT errors for refused input and turns enum numbers into their short
 * stored text.
 */
#include "serde/field_rules.h"

#include "schema/enum_text.h"
#include "util/status_code.h"

namespace fendal::serde {

Error MissingMessage(std::string_view field) {
  return Error::Status(code::kInvalidArgument, "missing " + std::string(field));
}

Error InvalidField(std::string_view field, std::string_view why) {
  return Error::Status(code::kInvalidArgument, "invalid " + std::string(field) + ": " + std::string(why));
}

Error ShortFormFromPB(const google::protobuf::EnumDescriptor* e, int number, std::string_view field, std::string* out) {
  std::optional<std::string> text = schema::ShortForm(e, number);
  // `out` stays untouched on refusal. An undeclared 99 in `type` reads "invalid type: 99 is not a
  // value of RedfishChassisType".
  if (!text) return InvalidField(field, std::to_string(number) + " is not a value of " + e->name());
  *out = std::move(*text);
  return {};
}

}  // namespace fendal::serde
