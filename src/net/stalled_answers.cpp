/*
 * Reports streams whose answers have waited on a shut window for the write limit, timing each from
 * the sweep that first found it so.
 */
#include "net/stalled_answers.h"

#include <algorithm>

namespace fendal::net {

std::vector<int32_t> StalledAnswers::Sweep(Clock::time_point now, int32_t connection_window,
                                           const std::vector<Stream>& streams) {
  std::vector<int32_t> stalled;
  for (const Stream& s : streams) {
    if (!s.waiting || s.sent || std::min(connection_window, s.window) > 0) {
      shut_.erase(s.id);
      continue;
    }
    const auto [since, found] = shut_.try_emplace(s.id, now);
    // Progress erases the entry, so the wait restarts from zero.
    if (!found && now - since->second >= write_limit_) stalled.push_back(s.id);
  }
  return stalled;
}

}  // namespace fendal::net
