#pragma once
// Record maps carried in messages as JSON text: the OEM data of chassis,
// devices and computer systems and the metadata of plans. The text is checked
// before its map is built, and an object too large for a stored document
// fails with INTERNAL, as its write would, without being built.
#include <optional>
#include <string>
#include <string_view>

#include "model/field_table.h"
#include "util/error.h"

namespace fendal::serde {

// Empty text leaves the map absent; otherwise the text is one JSON value: an
// object becomes the map, null leaves the map absent, and anything else fails
// with INTERNAL and the parser's text (chassis OEM data, plan metadata).
Result<model::OptAnyMap> ObjectOrNullFromJson(std::string_view text);

// Empty text leaves the map absent; otherwise the text must be a JSON object.
// Text that is not JSON is logged ("Failed parsing OEM data") and fails with
// INTERNAL and the parser's text; JSON that is not an object (null included)
// is refused with INVALID_ARGUMENT naming `field` (device and computer-system
// OEM data).
Result<model::OptAnyMap> OemFromJson(std::string_view text, std::string_view field);

// The map as compact JSON text when it has at least one entry, else nothing;
// a map that JSON cannot express fails with INTERNAL and the encoder's text.
Result<std::optional<std::string>> MapToJson(const model::OptAnyMap& map);

}  // namespace fendal::serde
