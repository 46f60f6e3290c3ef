#pragma once
// How the fields of a record kind meet the fields of its message: derived from
// the record's field table, the message's descriptor and the conversion table.
// The code generator writes the uniform conversions from these bindings; the
// tests check them.
#include <google/protobuf/descriptor.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/field_table.h"
#include "util/error.h"

namespace fendal::serde::binding {

enum class Rule : unsigned char {
  kValue,        // plain record value: copied, or absent gives the empty value
  kKept,         // optional record value: presence kept both ways
  kBytes,        // byte string: empty is absent on the record side
  kTime,         // absent gives the zero time; always sent
  kOptTime,      // presence kept
  kStringList,   // element for element; empty is absent on the record side
  kStringMap,    // entry for entry; empty is absent on the record side
  kShortEnum,    // value name without its prefix; an undeclared number is refused
  kFullEnum,     // whole value name; an undeclared number gives empty text
  kPart,         // nested record, always present: absent gives the blank record
  kPartKept,     // nested optional record, presence kept
  kPartList,     // list of nested records, always present after reading
  kPartMap,      // map of nested records, always present after reading
  kOwner,        // member of the owner one-of
};

struct Pair;

struct Field {
  const model::FieldInfo* record = nullptr;
  const google::protobuf::FieldDescriptor* message = nullptr;
  Rule rule = Rule::kValue;
  bool in = true;   // read from the message
  bool out = true;  // written to the message
  const Pair* nested = nullptr;  // the part rules
};

// One record kind and its message.
struct Pair {
  const model::RecordInfo* record = nullptr;
  const google::protobuf::Descriptor* message = nullptr;
  std::vector<Field> fields;  // in the record's field order
  // The owner one-of, when its members are bound.
  bool owner_always_send_last = false;
};

// Every pair of the conversion table and every nested pair reached from them,
// each nested pair before the pairs that use it. The error lists every field
// that could not be bound.
Result<std::vector<std::unique_ptr<Pair>>> BindAll();

// The message field name a record field without API name meets: its name in
// lower snake case, with the word "user" said as "account".
std::string DerivedMessageName(std::string_view field_name);

}  // namespace fendal::serde::binding
