#include "log/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace fendal::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::atomic<bool> g_show_time{true};
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool IsBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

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

std::string QuoteValue(std::string_view value) {
  bool bare = true;
  for (char c : value)
    if (!IsBare(c)) { bare = false; break; }
  if (bare) return std::string(value);
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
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
  for (const auto& [k, v] : fields) line += " " + k + "=" + QuoteValue(v);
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
Logger Logger::WithField(std::string key, double value) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", value);
  return WithField(std::move(key), std::string(buf));
}
Logger Logger::WithField(std::string key, bool value) const {
  return WithField(std::move(key), std::string(value ? "true" : "false"));
}
Logger Logger::WithError(const fendal::Error& err) const { return WithField("error", err.Text()); }

bool Logger::Enabled(Level level) const { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

void Logger::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  std::string line = FormatLine(level, msg, fields_, g_show_time.load(std::memory_order_relaxed));
  std::lock_guard lock(g_sink_mu);
  if (g_sink) g_sink(line);
  else WriteStderr(line);
}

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
void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}
void ResetSink() { SetSink(nullptr); }

}  // namespace fendal::log
