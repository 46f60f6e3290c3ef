#pragma once
// Rules every conversion shares beyond the uniform ones: the statuses of
// refused input and the enum values that the short stored form cannot hold.
#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace fendal::serde {

// INVALID_ARGUMENT "missing <field>": a request without the message that a
// conversion needs.
Error MissingMessage(std::string_view field);

// INVALID_ARGUMENT "invalid <field>: <why>".
Error InvalidField(std::string_view field, std::string_view why);

// The short stored form of `number` (its value name without the enum's
// prefix) into `out`; a number the enum does not declare is refused with
// INVALID_ARGUMENT naming `field`.
Error ShortFormFromPB(const google::protobuf::EnumDescriptor* e, int number, std::string_view field, std::string* out);

}  // namespace fendal::serde
