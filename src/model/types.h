#pragma once
// Value types shared by every stored record: instants that can hold the zero
// time 0001-01-01 (model/time.h), byte strings, and free-form ("any") values
// (model/any.h).
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "model/any.h"
#include "model/time.h"

namespace fendal::model {

using Bytes = std::vector<uint8_t>;

// The default text of a double (Go's %v): the shortest digits that read back
// to the same value, in exponent form with at least two exponent digits when
// the decimal exponent is below -4 or at least 6 (0.0001, 123456.7, 1e+06,
// 1e-05); "NaN", "+Inf" and "-Inf". Any::ToText and the metric import text use it.
std::string FloatText(double d);

}  // namespace fendal::model
