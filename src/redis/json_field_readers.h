#pragma once
// Readers of a cached field's JSON text: the optional flags and numbers, the
// lists and maps that a record's hash holds as JSON. They read through the
// one reader of JSON values (model/json_parse.h); a text that does not decode
// fails with the texts it always has: the parser's, or the type error of
// nlohmann's conversions. JSON null reads as false or 0 for a flag or a
// number, and leaves a list or a map unset.
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/field_table.h"
#include "util/error.h"

namespace fendal::redis {

Error DecodeBool(std::string_view text, std::optional<bool>* out);
// A number as nlohmann converts it to an unsigned type: a whole number
// written in the 64-bit range as that integer, any other as its double, each
// cast (a boolean is 0 or 1).
Error DecodeNumber(std::string_view text, std::optional<uint32_t>* out);
Error DecodeNumber(std::string_view text, std::optional<uint64_t>* out);
Error DecodeStrings(std::string_view text, model::OptStrings* out);
Error DecodeStringMap(std::string_view text, model::OptStringMap* out);
// A free-form map as the writer put it from the record: a whole number
// beyond what a double holds reads as the 64-bit integer it was.
Error DecodeAnyMap(std::string_view text, model::OptAnyMap* out);

}  // namespace fendal::redis
