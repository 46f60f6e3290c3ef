#pragma once
// Text forms of the schema's enum values.
//
// Enum values travel as numbers, but log lines, the metric import text and the
// stored records carry them as text. Records keep one of two stored forms:
// - the short form, the value name without its per-enum prefix ("DST_Prometheus"
//   is stored as "Prometheus"), used by DataSourceType and by the Redfish chassis
//   type, environmental class, thermal direction and indicator LED;
// - the full form, the whole value name ("IT_JoinATeam"), used by InviteType and
//   RedfishEthernetInterfaceType.
// Everything here works from the generated descriptors, which are immutable, so
// any number of threads may call these functions at once.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace fendal::schema {

// The value name of `number` ("MT_Counter"), or its decimal digits when the enum
// declares no value with that number (MetricType 7 gives "7").
std::string EnumText(const google::protobuf::EnumDescriptor* e, int number);

// The prefix that the short stored form drops from the value names of `e`
// ("DST_", "RCT_", "REC_", "RTD_", "RILED_"); empty for every enum whose values
// are stored with their full name.
std::string_view ShortFormPrefix(const google::protobuf::EnumDescriptor* e);

// The short stored form of `number`: its value name without the enum's prefix.
// No value when the enum declares no value with that number; such a number cannot
// be stored, and the caller refuses it.
std::optional<std::string> ShortForm(const google::protobuf::EnumDescriptor* e, int number);

// The number of the value named by the prefix followed by `text`; 0 when there is
// none, empty text included.
int FromShortForm(const google::protobuf::EnumDescriptor* e, std::string_view text);

// The full stored form of `number`: its value name; empty text when the enum
// declares no value with that number.
std::string FullForm(const google::protobuf::EnumDescriptor* e, int number);

// The number of the value named `text`; 0 when there is none.
int FromFullForm(const google::protobuf::EnumDescriptor* e, std::string_view text);

// Typed forms for the generated enums (fendal::store::v1::RedfishChassisType, ...).
template <class E>
concept GeneratedEnum = std::is_enum_v<E> && google::protobuf::is_proto_enum<E>::value;

template <GeneratedEnum E>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}
template <GeneratedEnum E>
std::optional<std::string> ShortForm(E value) {
  return ShortForm(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}
template <GeneratedEnum E>
E FromShortForm(std::string_view text) {
  return static_cast<E>(FromShortForm(google::protobuf::GetEnumDescriptor<E>(), text));
}
template <GeneratedEnum E>
std::string FullForm(E value) {
  return FullForm(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}
template <GeneratedEnum E>
E FromFullForm(std::string_view text) {
  return static_cast<E>(FromFullForm(google::protobuf::GetEnumDescriptor<E>(), text));
}

}  // namespace fendal::schema
