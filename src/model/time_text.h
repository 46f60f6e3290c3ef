#pragma once
// RFC 3339 time text, written and read. Every reader and writer of record
// times as text (JSON fields, Redis hash fields, API texts) goes through here.
#include <cstdint>
#include <string>
#include <string_view>

#include "model/types.h"
#include "util/error.h"

namespace fendal::model {

// The RFC 3339 text of an instant in UTC ("0001-01-01T00:00:00Z"), up to nine
// fraction digits with trailing zeros cut; empty for years outside 0..9999.
std::string FormatRFC3339Nano(const Time& t);

// An instant and the offset from UTC it was written with.
struct ZonedTime {
  Time instant;
  int32_t offset_seconds = 0;  // east of UTC
};

enum class RFC3339Form {
  kStrict,   // "T", "Z" and a decimal point only
  kLenient,  // also "t", "z" and a decimal comma
};

// "2021-03-04T05:06:07Z", with a fraction of any length (cut to nanoseconds)
// and "Z" or a numeric offset. Years 0 to 9999 as written; the instant is not
// checked against a range. The error's text says only what is wrong
// ("day out of range"); callers name the text.
Result<ZonedTime> ParseRFC3339(std::string_view text, RFC3339Form form = RFC3339Form::kStrict);

}  // namespace fendal::model
