#pragma once
// The client's connection pool: at most `pool_size` connections at a time
// (callers wait up to `pool_timeout` for a free one), idle connections reused
// first-in-first-out or last-in-first-out, stale ones (idle too long, too old,
// closed by the server) dropped, and the six statistics the metrics show.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "redis/conn.h"
#include "redis/options.h"

namespace fendal::redis {

struct PoolStats {
  uint64_t hits = 0;      // a free connection was found in the pool
  uint64_t misses = 0;    // none was, so a new one was made
  uint64_t timeouts = 0;  // no turn came within pool_timeout
  uint32_t total_conns = 0;
  uint32_t idle_conns = 0;
  uint64_t stale_conns = 0;  // dropped on the way out as stale
};

extern const Error ErrPoolTimeout;
extern const Error ErrPoolExhausted;
extern const Error ErrPoolClosed;

class Pool {
 public:
  Pool(const Options& options, Dialer dial);
  ~Pool();

  // A connection for one exchange; give it back with Put (or Remove when it
  // failed).
  Result<std::unique_ptr<Conn>> Get(const Context& ctx);
  // Back to the idle list, or closed when it is broken or beyond the idle
  // limit.
  void Put(std::unique_ptr<Conn> conn);
  void Remove(std::unique_ptr<Conn> conn);

  // Closes every idle connection and makes those in use close when they come
  // back (the server they reach is no longer the one to use).
  void Renew();

  PoolStats Stats() const;

 private:
  bool Stale(Conn& conn, Clock::time_point now) const;
  void Release(std::unique_ptr<Conn> conn, bool reuse);
  void KeepMinIdle();

  const Options options_;
  const Dialer dial_;

  mutable std::mutex mu_;
  std::condition_variable turn_free_;
  int turns_ = 0;                            // connections handed out or being made
  uint32_t total_ = 0;                       // open connections
  std::deque<std::unique_ptr<Conn>> idle_;   // newest at the back
  uint64_t generation_ = 0;
  PoolStats stats_;
  bool closing_ = false;

  // Keeps min_idle_conns connections ready (only with that option).
  std::condition_variable want_idle_;
  std::thread filler_;
};

}  // namespace fendal::redis
