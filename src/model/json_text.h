#pragma once
// JSON text in the exact form the configuration content key is computed from:
// no whitespace, Go-compatible string escaping, RFC 3339 times.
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
// The RFC 3339 text alone ("0001-01-01T00:00:00Z"); empty when out of range.
std::string FormatRFC3339Nano(const Time& t);
// Shortest decimal that reads back to the same value (bits: 32 or 64).
Error JsonFloat(double v, int bits, std::string* out);
// Standard base64 with padding, quoted.
void JsonBase64(const Bytes& b, std::string* out);

}  // namespace fendal::model
