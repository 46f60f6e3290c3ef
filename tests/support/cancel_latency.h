#pragma once
// How soon a wait ends once the parent of its context is cancelled: the
// median of several rounds, which tells a wait that is woken (well under a
// millisecond, as a rule) from one that looks every few tens of milliseconds.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "util/context.h"

namespace fendal::testing {

struct CancelLatency {
  std::chrono::steady_clock::duration median{};
  std::vector<Error> errors;  // what each round's call answered
};

// Runs `call` with a context derived from a cancellable parent and cancels
// the parent `after` the call began, `rounds` times.
inline CancelLatency MeasureCancelLatency(std::chrono::steady_clock::duration after,
                                          const std::function<Error(const Context&)>& call, int rounds = 7) {
  using Clock = std::chrono::steady_clock;
  CancelLatency out;
  std::vector<Clock::duration> took;
  for (int i = 0; i < rounds; i++) {
    const Context parent = Context::Background().WithCancel();
    Clock::time_point cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(after);
      cancelled_at = Clock::now();
      parent.Cancel();
    });
    Error err = call(parent.WithTimeout(std::chrono::minutes(10)));
    const auto ended = Clock::now();
    canceller.join();
    // A call that ended before it was cancelled shows as one that never did.
    took.push_back(ended >= cancelled_at ? ended - cancelled_at : Clock::duration::max());
    out.errors.push_back(err);
  }
  std::sort(took.begin(), took.end());
  out.median = took[took.size() / 2];
  return out;
}

}  // namespace fendal::testing
