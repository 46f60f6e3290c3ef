#include "serde/util_time.h"

#include <string>

#include "model/time_text.h"
#include "serde/field_rules.h"

namespace fendal::util {

namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds since the Unix epoch.
constexpr int64_t kMinSeconds = model::Time::kZeroSeconds;
constexpr int64_t kMaxSeconds = 253402300799;

}  // namespace

Result<model::Time> TimeOrZero(const google::protobuf::Timestamp* ts, std::string_view field) {
  if (!ts) return model::Time{};
  constexpr int32_t kNanosPerSecond = 1000000000;
  // The nanoseconds move the instant by at most three seconds: beyond that the
  // seconds alone are out of range (and carrying could overflow).
  const int64_t sent = ts->seconds();
  const std::string range = "timestamp outside 0001-01-01 to 9999-12-31 (";
  if (sent < kMinSeconds - 3 || sent > kMaxSeconds + 3)
    return serde::InvalidField(field, range + std::to_string(sent) + " seconds)");
  int64_t seconds = sent + ts->nanos() / kNanosPerSecond;
  int32_t nanos = ts->nanos() % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  if (seconds < kMinSeconds || seconds > kMaxSeconds) {
    if (nanos == ts->nanos()) return serde::InvalidField(field, range + std::to_string(sent) + " seconds)");
    return serde::InvalidField(field, range + std::to_string(sent) + " seconds and " + std::to_string(ts->nanos()) +
                                          " nanoseconds make " + std::to_string(seconds) + " seconds and " +
                                          std::to_string(nanos) + " nanoseconds)");
  }
  return model::Time{seconds, nanos};
}

Result<std::optional<model::Time>> TimeOrNil(const google::protobuf::Timestamp* ts, std::string_view field) {
  if (!ts) return std::optional<model::Time>();
  Result<model::Time> t = TimeOrZero(ts, field);
  if (!t) return t.error();
  return std::optional<model::Time>(*t);
}

void TimestampPB(const model::Time& t, google::protobuf::Timestamp* out) {
  out->set_seconds(t.seconds);
  out->set_nanos(t.nanos);
}

std::optional<google::protobuf::Timestamp> TimestampPBOrNil(const std::optional<model::Time>& t) {
  if (!t) return std::nullopt;
  google::protobuf::Timestamp ts;
  TimestampPB(*t, &ts);
  return ts;
}

Result<model::ZonedTime> ParseRFC3339(std::string_view text) {
  auto failed = [&](const std::string& problem) {
    return Error::New("parsing time \"" + std::string(text) + "\" as RFC 3339: " + problem);
  };
  Result<model::ZonedTime> t = model::ParseRFC3339(text);
  if (!t) return failed(t.error().Text());
  // An offset can carry a time written in year 1 or 9999 out of the range
  // (and year 0 is below it anyway).
  if (t->instant.seconds < kMinSeconds || t->instant.seconds > kMaxSeconds)
    return failed("outside the years 1 to 9999 in UTC");
  return t;
}

std::string FormatRFC3339(const model::Time& t, int32_t offset_seconds) {
  // The wall-clock reading at that offset, written as if it were UTC.
  std::string out = model::FormatRFC3339Nano(model::Time{t.seconds + offset_seconds, 0});
  if (offset_seconds == 0 || out.empty()) return out;
  const int32_t minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  const auto two = [](int32_t v) {
    return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  };
  out.back() = offset_seconds < 0 ? '-' : '+';
  return out + two(minutes / 60) + ":" + two(minutes % 60);
}

}  // namespace fendal::util
