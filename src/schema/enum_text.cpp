#include "schema/enum_text.h"

#include <array>
#include <utility>

namespace fendal::schema {

namespace {

using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;

// The enums stored in short form, by full name, with the prefix their value
// names share. Every other enum is stored with its full value names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kShortFormPrefixes{{
    {"fendal.store.v1.DataSourceType", "DST_"},
    {"fendal.store.v1.RedfishChassisType", "RCT_"},
    {"fendal.store.v1.RedfishEnvironmentalClass", "REC_"},
    {"fendal.store.v1.RedfishIndicatorLED", "RILED_"},
    {"fendal.store.v1.RedfishThermalDirection", "RTD_"},
}};

int NumberByName(const EnumDescriptor* e, const std::string& name) {
  const EnumValueDescriptor* v = e->FindValueByName(name);
  return v ? v->number() : 0;
}

}  // namespace

std::string EnumText(const EnumDescriptor* e, int number) {
  if (const EnumValueDescriptor* v = e->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

std::string_view ShortFormPrefix(const EnumDescriptor* e) {
  for (const auto& [name, prefix] : kShortFormPrefixes)
    if (e->full_name() == name) return prefix;
  return {};
}

std::optional<std::string> ShortForm(const EnumDescriptor* e, int number) {
  const EnumValueDescriptor* v = e->FindValueByNumber(number);
  if (!v) return std::nullopt;
  const std::string& name = v->name();
  std::string_view prefix = ShortFormPrefix(e);
  // Every value of a short-form enum carries its prefix; the check keeps a
  // misnamed value whole rather than cutting into its name.
  if (std::string_view(name).substr(0, prefix.size()) == prefix) return name.substr(prefix.size());
  return name;
}

int FromShortForm(const EnumDescriptor* e, std::string_view text) {
  std::string name(ShortFormPrefix(e));
  name.append(text);
  return NumberByName(e, name);
}

std::string FullForm(const EnumDescriptor* e, int number) {
  const EnumValueDescriptor* v = e->FindValueByNumber(number);
  return v ? v->name() : std::string();
}

int FromFullForm(const EnumDescriptor* e, std::string_view text) {
  return NumberByName(e, std::string(text));
}

}  // namespace fendal::schema
