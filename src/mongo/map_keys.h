#pragma once
// Keys of free-form maps as they are stored: MongoDB treats a "." in a key as
// a path, so every "." is kept as the full-width full stop U+FF0E and turned
// back after reading. Both walk nested maps at any depth and change the map
// in place; maps inside lists are left alone.
#include "model/field_table.h"

namespace fendal::mongo {

inline constexpr std::string_view kEscapedDot = "\xEF\xBC\x8E";  // U+FF0E

void EncodeMapForStorage(model::OptAnyMap& map);
void DecodeMapFromStorage(model::OptAnyMap& map);
void EncodeMapForStorage(model::AnyMap& map);
void DecodeMapFromStorage(model::AnyMap& map);

}  // namespace fendal::mongo
