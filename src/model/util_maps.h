#pragma once
// Map comparisons used by the record comparisons, and the free-form maps of
// an update keeping the forms their values are stored in.
#include "model/field_table.h"

namespace fendal::util {

// Both absent: equal; one absent: not equal; otherwise the same number of
// entries and every key of `self` maps to the same text in `other` (a key
// missing from `other` reads as empty text).
bool MapOfStringToStringEquals(const model::OptStringMap& self, const model::OptStringMap& other);
// The same, comparing values by their default text rendering (a missing key
// renders like null), so "1" equals 1 and the integer 1 equals 1.0.
bool MapOfStringToInterfaceEquals(const model::OptAnyMap& self, const model::OptAnyMap& other);

// A free-form map that replaces `stored` keeps the stored value wherever its
// own reads the same in JSON text, at any depth of nested maps. The API
// carries these maps as JSON, so a value that another writer stored as a
// time, or as a 32- or 64-bit integer, comes back from a caller as text or a
// double; a caller that sends it back unchanged leaves it as it was stored.
void KeepStoredForms(const model::OptAnyMap& stored, model::OptAnyMap& next);

}  // namespace fendal::util
