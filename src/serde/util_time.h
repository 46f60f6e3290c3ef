#pragma once
// Record times and API timestamps. A record time never set is the zero time
// 0001-01-01T00:00:00Z; it goes out as a Timestamp of -62135596800 seconds.
#include <google/protobuf/timestamp.pb.h>

#include <optional>
#include <string>
#include <string_view>

#include "model/time_text.h"
#include "model/types.h"
#include "util/error.h"

namespace fendal::util {

// Absent gives the zero time; present gives the timestamp's instant in UTC,
// nanoseconds outside 0 to 999,999,999 carried into the seconds. An instant
// outside the years 1 to 9999 is refused with INVALID_ARGUMENT naming `field`
// and the value.
Result<model::Time> TimeOrZero(const google::protobuf::Timestamp* ts, std::string_view field);
// The same, but absent stays absent.
Result<std::optional<model::Time>> TimeOrNil(const google::protobuf::Timestamp* ts, std::string_view field);
// Seconds and nanoseconds since the Unix epoch (the zero time gives
// -62135596800 seconds).
void TimestampPB(const model::Time& t, google::protobuf::Timestamp* out);
// Absent stays absent.
std::optional<google::protobuf::Timestamp> TimestampPBOrNil(const std::optional<model::Time>& t);

// RFC 3339 date and time ("2021-03-04T05:06:07Z", fractional seconds and a
// numeric offset accepted) as the instant it names, which must lie within the
// years 1 to 9999. The error is plain; its text names the text and what is
// wrong with it.
Result<model::ZonedTime> ParseRFC3339(std::string_view text);
// Whole seconds with the offset ("2021-03-04T07:06:07+02:00"; "Z" for UTC);
// fractions are dropped.
std::string FormatRFC3339(const model::Time& t, int32_t offset_seconds = 0);

}  // namespace fendal::util
