#pragma once
// The process log's lines while a LogCapture lives: written at `level` and
// below, without the time, so that whole lines can be compared. Afterwards
// the log writes to its own output again at level info, with the time, as a
// process starts. Lines may arrive from any thread.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace fendal::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Trace) {
    log::SetLevel(level);
    log::SetShowTime(false);
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::ResetSink();
    log::SetLevel(log::Level::Info);
    log::SetShowTime(true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines since the last Take or Clear.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = std::move(lines_);
    lines_.clear();
    return out;
  }
  void Clear() { Take(); }
  // The lines that contain `text`.
  std::vector<std::string> Find(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.find(text) != std::string::npos) out.push_back(std::move(l));
    return out;
  }
  bool Logged(std::string_view text) const { return !Find(text).empty(); }
  // All lines as one text (for a failure message, or a search across lines).
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace fendal::testing
