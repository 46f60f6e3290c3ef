#pragma once
// Which of a client's stream resets cost the server nothing to make it do,
// and how many of those an HTTP/2 connection may make: a flood of streams
// reset as they open (a "rapid reset" attack) costs the server each stream's
// start while it costs the client nothing. Every other reset is an ordinary
// cancellation. The limits are in net/limits.h (kPrematureReset...).
#include <chrono>
#include <cstdint>
#include <optional>

#include "net/limits.h"

namespace fendal::net {

class PrematureResets {
 public:
  explicit PrematureResets(Clock::time_point now) : allowance_at_(now) {}

  // What the session knows of a stream its client reset.
  struct Stream {
    Clock::time_point opened;  // when its request's headers began
    // Its call started, was answered or waited in line for a slot, or its
    // HTTP request was handed to its handler or answered.
    bool taken = false;
    // Its call's "grpc-timeout".
    std::optional<std::chrono::nanoseconds> timeout;
  };

  // Counts a reset at `now`; true for the one past what the connection may
  // make, which tells it to go away. Once that is said, nothing more is
  // counted.
  bool TooMany(const Stream& stream, Clock::time_point now);

  // The premature resets counted so far.
  uint64_t Count() const { return count_; }

 private:
  double allowance_ = kPrematureResetBurst;  // a token bucket
  Clock::time_point allowance_at_;
  uint64_t count_ = 0;
  bool exceeded_ = false;
};

}  // namespace fendal::net
