#include "serde/util_time.h"

#include <string>

#include "model/json_text.h"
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

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

Result<ZonedTime> ParseRFC3339(std::string_view text) {
  size_t i = 0;
  std::string problem;
  // Reads exactly n digits as a number within [lo, hi].
  auto number = [&](size_t n, int lo, int hi, const char* what, int* out) {
    int v = 0;
    for (size_t k = 0; k < n; ++k, ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') {
        problem = std::string("expected ") + std::to_string(n) + " digits of the " + what;
        return false;
      }
      v = v * 10 + (text[i] - '0');
    }
    if (v < lo || v > hi) {
      problem = std::string(what) + " out of range";
      return false;
    }
    *out = v;
    return true;
  };
  auto literal = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    problem = std::string("expected \"") + c + "\"";
    return false;
  };
  int year, month, day, hour, minute, second, offset_hours = 0, offset_minutes = 0;
  int32_t nanos = 0;
  bool ok = number(4, 0, 9999, "year", &year) && literal('-') && number(2, 1, 12, "month", &month) &&
            literal('-') && number(2, 1, 31, "day", &day) && literal('T') && number(2, 0, 23, "hour", &hour) &&
            literal(':') && number(2, 0, 59, "minute", &minute) && literal(':') &&
            number(2, 0, 59, "second", &second);
  if (ok && static_cast<unsigned>(day) > DaysInMonth(year, month)) {
    problem = "day out of range";
    ok = false;
  }
  if (ok && i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
      if (digits < 9) nanos = nanos * 10 + (text[i] - '0');
    if (digits == 0) {
      problem = "expected digits after the decimal point";
      ok = false;
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int sign = 0;
  if (ok) {
    if (i < text.size() && text[i] == 'Z') {
      ++i;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      sign = text[i++] == '+' ? 1 : -1;
      ok = number(2, 0, 23, "offset hours", &offset_hours) && literal(':') &&
           number(2, 0, 59, "offset minutes", &offset_minutes);
    } else {
      problem = "expected \"Z\" or a numeric offset";
      ok = false;
    }
  }
  if (ok && i != text.size()) {
    problem = "extra text after the time";
    ok = false;
  }
  auto failed = [&] { return Error::New("parsing time \"" + std::string(text) + "\" as RFC 3339: " + problem); };
  if (!ok) return failed();
  const int32_t offset = sign * (offset_hours * 3600 + offset_minutes * 60);
  const int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // An offset can carry a time written in year 1 or 9999 out of the range
  // (and year 0 is below it anyway).
  if (seconds < kMinSeconds || seconds > kMaxSeconds) {
    problem = "outside the years 1 to 9999 in UTC";
    return failed();
  }
  return ZonedTime{model::Time{seconds, nanos}, offset};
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
