#pragma once
// The one JSON writer of the system: the configuration content key, the JSON
// fields of the API messages and the Redis hash fields all write through it.
// Compact (no whitespace), object keys in byte order, Go-compatible string
// escaping and number forms, RFC 3339 times.
#include <string>
#include <string_view>

#include "model/types.h"
#include "util/error.h"

namespace fendal::model {

// A JSON string: \" \\ \b \f \n \r \t; other control characters, <, >, &,
// U+2028 and U+2029 as \u00XX / \u2028 / \u2029; each byte that is not part of
// valid UTF-8 as \ufffd.
void JsonString(std::string_view s, std::string* out);
// RFC 3339 with up to nine fraction digits, trailing zeros cut, "Z" for UTC.
// Fails for years outside 0..9999.
Error JsonTime(const Time& t, std::string* out);
// Shortest decimal that reads back to the same value (bits: 32 or 64), plain
// for magnitudes from 1e-6 up to but excluding 1e21 (compared at that width)
// and in exponent form otherwise (1e+21, 1e-7). NaN and the infinities have no
// JSON form and fail.
Error JsonFloat(double v, int bits, std::string* out);
// Standard base64 with padding, quoted.
void JsonBase64(const Bytes& b, std::string* out);
// A free-form value: maps with their keys in byte order, every number in its
// shortest form. Fails (leaving `out` partly written) for a double that JSON
// cannot express.
Error AnyJson(const Any& v, std::string* out);
Error AnyMapJson(const AnyMap& m, std::string* out);

}  // namespace fendal::model
