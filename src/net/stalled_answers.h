#pragma once
// The answers of a connection's streams that wait on a window their client
// keeps shut. Such an answer would hold what it has (a whole download) for as
// long as the connection lives: once it has waited the write limit, from the
// sweep that first found its window shut and without a DATA frame sent since,
// its stream is reset and lets it go. The session sweeps it with the time of
// the connection's check (a test's clock in its test) and tells it of the
// streams that close.
#include <cstdint>
#include <map>
#include <vector>

#include "net/limits.h"

namespace fendal::net {

class StalledAnswers {
 public:
  explicit StalledAnswers(Clock::duration write_limit) : write_limit_(write_limit) {}

  // The stream has closed: nothing more is kept of it.
  void Closed(int32_t stream_id) { shut_.erase(stream_id); }

  // What a sweep is told of one open stream.
  struct Stream {
    int32_t id = 0;
    // Its answer has bytes or trailers to send, and the stream is not closing.
    bool waiting = false;
    // What its client lets it send (the stream's flow-control window).
    int32_t window = 0;
    // A DATA frame of its answer went out since the last sweep.
    bool sent = false;
  };
  // The streams to reset at `now`, of `streams` (every open stream); the
  // connection's window shut counts as theirs shut.
  std::vector<int32_t> Sweep(Clock::time_point now, int32_t connection_window, const std::vector<Stream>& streams);

 private:
  const Clock::duration write_limit_;
  // The answers found waiting on a shut window, since the sweep that first
  // found them so.
  std::map<int32_t, Clock::time_point> shut_;
};

}  // namespace fendal::net
