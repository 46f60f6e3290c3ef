#pragma once
// Map comparisons used by the record comparisons.
#include "model/field_table.h"

namespace fendal::util {

// Both absent: equal; one absent: not equal; otherwise the same number of
// entries and every key of `self` maps to the same text in `other` (a key
// missing from `other` reads as empty text).
bool MapOfStringToStringEquals(const model::OptStringMap& self, const model::OptStringMap& other);
// The same, comparing values by their default text rendering (a missing key
// renders like null), so "1" equals 1 and the integer 1 equals 1.0.
bool MapOfStringToInterfaceEquals(const model::OptAnyMap& self, const model::OptAnyMap& other);

}  // namespace fendal::util
