#include "net/premature_resets.h"

#include <algorithm>

namespace fendal::net {

bool PrematureResets::TooMany(const Stream& stream, Clock::time_point now) {
  if (exceeded_) return false;
  const Clock::duration lived = now - stream.opened;
  // Its client's deadline has come: it runs from when the headers were
  // sent, and they may have waited on the way.
  const bool at_deadline = stream.timeout && lived + kDeadlineResetSlack >= *stream.timeout;
  if (stream.taken || at_deadline || lived >= kPrematureResetAge) return false;
  ++count_;
  allowance_ = std::min(kPrematureResetBurst,
                        allowance_ + kPrematureResetRate * std::chrono::duration<double>(now - allowance_at_).count());
  allowance_at_ = now;
  if (allowance_ >= 1) {
    allowance_ -= 1;
    return false;
  }
  exceeded_ = true;
  return true;
}

}  // namespace fendal::net
