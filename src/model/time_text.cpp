/*
 * Converts between an instant and its RFC 3339 text. Formatting splits the seconds into a day
 * count and a time of day, then turns the day count into a calendar date; parsing reads the text
 * left to right with one shared position, turns the date back into a day count and takes off the
 * written offset. Both directions use plain integer arithmetic on 400-year cycles, so neither
 * depends on the C library's time zone. In the parser the first failing step sets the error text,
 * and the ok flag keeps later steps from running.
 */
#include "model/time_text.h"

#include <cstdio>

namespace fendal::model {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day zero to 0000-03-01. With years starting in March the leap day is the last day of a
  // year, so it shifts no month start.
  z += 719468;
  // A 400-year era has 146097 days. Division truncates towards zero, so negative days are lowered
  // by 146096 first to round down, which keeps doe in 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here, and five of them span 153 days. Day 0 gives doy 306 and mp 10,
  // which becomes January 1 of the following year, 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the previous March-based year, the inverse of the step that
  // ends CivilFromDays.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The month must already be in 1..12, as it indexes the table. 1900 gets 28 days in February, 2000
// gets 29.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::string FormatRFC3339Nano(const Time& t) {
  int64_t days = t.seconds / 86400, secs = t.seconds % 86400;
  // The remainder takes the sign of the seconds, so instants before 1970 borrow a day: -1 becomes
  // day -1 and second 86399, which is 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  if (y < 0 || y > 9999) return {};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(y), mo, d,
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, n);
  if (t.nanos != 0) {
    char frac[16];
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000" and is then cut to
    // "005".
    std::snprintf(frac, sizeof frac, "%09d", t.nanos);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out.push_back('Z');
  return out;
}

Result<ZonedTime> ParseRFC3339(std::string_view text, RFC3339Form form) {
  const bool lenient = form == RFC3339Form::kLenient;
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
  // Setting bit 0x20 lowercases a letter; '-' and ':' already have that bit, so lenient matching
  // changes nothing for them.
  auto at = [&](char c) { return i < text.size() && (text[i] == c || (lenient && text[i] == (c | 0x20))); };
  auto literal = [&](char c) {
    if (at(c)) {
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
  // The range 1..31 above is only a first check. The real limit needs the year and month, which
  // are set only when ok holds.
  if (ok && static_cast<unsigned>(day) > DaysInMonth(year, month)) {
    problem = "day out of range";
    ok = false;
  }
  if (ok && i < text.size() && (text[i] == '.' || (lenient && text[i] == ','))) {
    ++i;
    int digits = 0;
    // Digits after the ninth are consumed but not added, so nanos stays below 1000000000 and
    // cannot overflow.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
      if (digits < 9) nanos = nanos * 10 + (text[i] - '0');
    if (digits == 0) {
      problem = "expected digits after the decimal point";
      ok = false;
    }
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int sign = 0;
  if (ok) {
    if (at('Z')) {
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
  if (!ok) return Error::New(problem);
  // "Z" leaves sign at 0 and so the offset at 0; "-05:30" gives -19800.
  const int32_t offset = sign * (offset_hours * 3600 + offset_minutes * 60);
  // Local time is ahead of UTC for an eastern offset, hence the subtraction: 12:00+02:00 is
  // 10:00Z.
  const int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return ZonedTime{Time{seconds, nanos}, offset};
}

}  // namespace fendal::model
