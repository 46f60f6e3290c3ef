/*
 * Turns a level, a message and a sorted map of fields into one key=value line and delivers it to a
 * replaceable sink or to standard error. Log drops a line beyond the threshold before any
 * formatting, builds the text without a lock, then takes the sink mutex just to deliver it. The
 * threshold and the time switch are atomics shared by all loggers, while fields belong to each
 * logger: WithField returns a changed copy, so threads can derive children from one parent without
 * locking.
 */
#include "log/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace fendal::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::atomic<bool> g_show_time{true};
// Held for the whole delivery, so lines of two threads cannot mix even when WriteStderr needs
// several writes. It is not recursive: a sink must neither log nor call SetSink.
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;

// Goes on after a partial write and retries one interrupted by a signal. On another failure the
// rest of the line is dropped silently, as there is nowhere left to report it.
void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Blanks, quotes, "=" and bytes of 0x80 and above are outside the set, so a bare value cannot be
// read as the start of another pair. Explicit ranges keep the locale out of it.
bool IsBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Writes exactly `digits` hex digits, highest first and zero-padded: 0xa0 with four digits gives
// "00a0". Bits above them are lost, so the caller picks a sufficient width.
void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int d = digits - 1; d >= 0; d--) out += kHex[(v >> (4 * d)) & 0xf];
}

// Decodes one UTF-8 sequence; 0 when the bytes are not a valid, shortest-form
// encoding of a scalar value.
size_t DecodeRune(std::string_view s, char32_t* r) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n;
  char32_t v, min;
  // `min` is the smallest code point that needs this length, which exposes overlong forms. C3 A9
  // gives v = 3, then (3 << 6) | 0x29 = 0xe9, and is accepted; C0 AF gives 0x2f, below 0x80, and
  // is refused.
  if ((c & 0xe0) == 0xc0) n = 2, v = c & 0x1f, min = 0x80;
  else if ((c & 0xf0) == 0xe0) n = 3, v = c & 0x0f, min = 0x800;
  else if ((c & 0xf8) == 0xf0) n = 4, v = c & 0x07, min = 0x10000;
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3f);
  }
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *r = v;
  return n;
}

// Which non-ASCII characters are written as they are inside quotes: all but
// the controls, the spaces other than U+0020, the invisible format characters,
// private-use code points and noncharacters (which are escaped as \u or \U).
bool IsPrintable(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static const Range kHidden[] = {
      {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},
      {0x70f, 0x70f},     {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},
      {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},   {0xe000, 0xf8ff},   {0xfdd0, 0xfdef},
      {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  // The last two code points of every plane are noncharacters. The mask ignores the plane and the
  // lowest bit: 0x1ffff & 0xfffe is 0xfffe.
  if ((r & 0xfffe) == 0xfffe) return false;
  for (const Range& range : kHidden)
    if (r >= range.lo && r <= range.hi) return false;
  return true;
}

// The offset is built by hand because strftime's %z has no colon. An offset of -12600 seconds
// gives the sign "-", then 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
std::string LocalTimeRfc3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string out(buf);
  if (off == 0) return out + "Z";
  char zone[32];
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

// An empty value passes the loop and stays bare, giving "key=". Line feeds leave here only as
// escapes, so a value cannot begin a second log line.
std::string QuoteValue(std::string_view value) {
  bool bare = true;
  for (char c : value)
    if (!IsBare(c)) { bare = false; break; }
  if (bare) return std::string(value);
  std::string out = "\"";
  size_t i = 0;
  while (i < value.size()) {
    char32_t r;
    size_t width = DecodeRune(value.substr(i), &r);
    if (width == 0) {
      // A byte that starts no valid UTF-8 sequence.
      AppendHex(out, "\\x", static_cast<unsigned char>(value[i]), 2);
      i++;
      continue;
    }
    // Advanced before the switch, because each `continue` below goes straight to the next turn of
    // the while loop.
    i += width;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7f) AppendHex(out, "\\x", r, 2);
    else if (!IsPrintable(r)) AppendHex(out, r < 0x10000 ? "\\u" : "\\U", r, r < 0x10000 ? 4 : 8);
    else out += value.substr(i - width, width);
  }
  out += '"';
  return out;
}

std::string FormatLine(Level level, std::string_view msg, const std::map<std::string, std::string>& fields,
                       bool with_time) {
  std::string line;
  line.reserve(96 + msg.size());
  if (with_time) line += "time=" + QuoteValue(LocalTimeRfc3339()) + " ";
  line += "level=";
  line += LevelName(level);
  line += " msg=" + QuoteValue(msg);
  bool clash = fields.count("time") || fields.count("level") || fields.count("msg");
  if (!clash) {
    for (const auto& [k, v] : fields) line += " " + k + "=" + QuoteValue(v);
  } else {
    // A field may not pose as one of the line's own keys: it is renamed
    // "fields.<key>" and sorted under that name.
    std::map<std::string, std::string_view> renamed;
    // The views point into `fields`, which outlives this map. If "fields.level" is present beside
    // "level", the latter sorts later and its value wins.
    for (const auto& [k, v] : fields)
      renamed[(k == "time" || k == "level" || k == "msg") ? "fields." + k : k] = v;
    for (const auto& [k, v] : renamed) line += " " + k + "=" + QuoteValue(v);
  }
  line += '\n';
  return line;
}

Logger Logger::WithField(std::string key, std::string value) const {
  Logger child = *this;
  child.fields_[std::move(key)] = std::move(value);
  return child;
}
Logger Logger::WithField(std::string key, int64_t value) const { return WithField(std::move(key), std::to_string(value)); }
Logger Logger::WithField(std::string key, uint64_t value) const { return WithField(std::move(key), std::to_string(value)); }
// %g keeps six significant digits: 1234567 becomes 1.23457e+06, which is still a bare value.
Logger Logger::WithField(std::string key, double value) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", value);
  return WithField(std::move(key), std::string(buf));
}
Logger Logger::WithField(std::string key, bool value) const {
  return WithField(std::move(key), std::string(value ? "true" : "false"));
}
Logger Logger::WithError(const fendal::Error& err) const { return WithField("error", err.Text()); }

// Lower numbers are more severe: at Info (4), Warning (3) passes and Debug (5) does not. Relaxed
// order is enough, as the threshold guards no other data.
bool Logger::Enabled(Level level) const { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

void Logger::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  std::string line = FormatLine(level, msg, fields_, g_show_time.load(std::memory_order_relaxed));
  std::lock_guard lock(g_sink_mu);
  if (g_sink) g_sink(line);
  else WriteStderr(line);
}

// The process ends even when the threshold drops the line. _Exit runs no static destructors, so
// threads still running do not meet destroyed globals.
void Logger::Fatal(std::string_view msg) const {
  Log(Level::Fatal, msg);
  std::_Exit(1);
}

void Logger::Panic(std::string_view msg) const {
  Log(Level::Panic, msg);
  std::abort();
}

const Logger& Root() {
  static const Logger root;
  return root;
}
Logger Component(std::string_view name) { return Root().WithField("component", std::string(name)); }

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
void SetShowTime(bool show) { g_show_time.store(show); }
// Waits for a delivery in progress; once it returns, the old sink is not called again and what it
// captured may go. An empty function brings back standard error.
void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}
void ResetSink() { SetSink(nullptr); }

}  // namespace fendal::log
