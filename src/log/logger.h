#pragma once
// The process-wide levelled logger. Lines are space-separated key=value pairs:
// time (unless disabled), level, msg, then the line's fields sorted by key.
// Each line is written with a single write so concurrent lines never interleave.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "util/error.h"

namespace fendal::log {

enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

std::string_view LevelName(Level level);

// A logger with a set of fields; copying is cheap enough for per-request use.
// Child loggers add fields; all share the process threshold and format.
class Logger {
 public:
  Logger() = default;

  Logger WithField(std::string key, std::string value) const;
  Logger WithField(std::string key, const char* value) const { return WithField(std::move(key), std::string(value)); }
  Logger WithField(std::string key, std::string_view value) const { return WithField(std::move(key), std::string(value)); }
  Logger WithField(std::string key, int64_t value) const;
  Logger WithField(std::string key, int value) const { return WithField(std::move(key), static_cast<int64_t>(value)); }
  Logger WithField(std::string key, uint64_t value) const;
  Logger WithField(std::string key, double value) const;
  Logger WithField(std::string key, bool value) const;
  // The error's text under the field "error".
  Logger WithError(const Error& err) const;

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg) const;

  void Trace(std::string_view msg) const { Log(Level::Trace, msg); }
  void Debug(std::string_view msg) const { Log(Level::Debug, msg); }
  void Info(std::string_view msg) const { Log(Level::Info, msg); }
  void Warning(std::string_view msg) const { Log(Level::Warning, msg); }
  void Error(std::string_view msg) const { Log(Level::Error, msg); }
  // Writes the line and ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg) const;
  // Writes the line and aborts.
  [[noreturn]] void Panic(std::string_view msg) const;

  const std::map<std::string, std::string>& Fields() const { return fields_; }

 private:
  std::map<std::string, std::string> fields_;
};

// The process logger (no fields).
const Logger& Root();
// A child of the process logger with the field "component".
Logger Component(std::string_view name);

// Process-wide configuration, set once at start-up (and by tests).
void SetLevel(Level level);
Level GetLevel();
void SetShowTime(bool show);
// Replaces where whole lines go (default: one write(2) to standard error). For tests.
void SetSink(std::function<void(std::string_view line)> sink);
void ResetSink();

// The line format, exposed for tests: a value is bare when it consists only of
// ASCII letters, digits and - . _ / @ ^ +, or is empty; otherwise quoted.
std::string QuoteValue(std::string_view value);
std::string FormatLine(Level level, std::string_view msg, const std::map<std::string, std::string>& fields,
                       bool with_time);

}  // namespace fendal::log
