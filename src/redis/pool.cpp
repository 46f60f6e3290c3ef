/*
 * Hands out connections under two counts: a turn for each one in use or being dialled for a
 * caller, and a total that also covers idle ones. Get waits for a turn, then takes an idle
 * connection or dials; Put and Remove end the turn through Release. mu_ guards the counts, the
 * idle list and the generation, and is let go around dialling and closing. Raising the generation
 * makes older connections unfit for reuse.
 */
#include "redis/pool.h"

#include <optional>
#include <vector>

#include "util/before_blocking.h"
#include "util/thread_name.h"

namespace fendal::redis {

const Error ErrPoolTimeout = Error::New("redis: connection pool timeout");
const Error ErrPoolExhausted = Error::New("redis: connection pool exhausted");
const Error ErrPoolClosed = Error::New("redis: client is closed");

namespace {
// The longest single wait for a turn: a far time point is no timeout the
// system takes.
constexpr auto kLongestWait = std::chrono::hours(1);
}  // namespace

Pool::Pool(const Options& options, Dialer dial) : options_(options), dial_(std::move(dial)) {
  if (options_.min_idle_conns > 0) filler_ = std::thread([this] { KeepMinIdle(); });
}

// closing_ is set under the lock so that no waiter can check it and then miss the notification.
// The join waits out a dial the filler has under way.
Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  want_idle_.notify_all();
  turn_free_.notify_all();
  if (filler_.joinable()) filler_.join();
}

bool Pool::Stale(Conn& conn, Clock::time_point now) const {
  if (options_.conn_max_idle_time > Duration(0) && now - conn.used_at >= options_.conn_max_idle_time) return true;
  if (options_.conn_max_lifetime > Duration(0) && now - conn.created_at >= options_.conn_max_lifetime) return true;
  return !conn.IdleHealthy();
}

Result<std::unique_ptr<Conn>> Pool::Get(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  // Ends the wait for a turn at the context's cancellation; registered only
  // when there is a wait, and let go after the lock.
  auto wake = [this] {
    std::lock_guard lock(mu_);
    turn_free_.notify_all();
  };
  std::optional<OnCancel<decltype(wake)>> woken;
  std::unique_lock lock(mu_);
  // Wait for a turn.
  if (turns_ >= options_.pool_size) {
    // With pool_timeout 0 this is the present moment, so the loop gives up on its first pass
    // without waiting.
    const Clock::time_point until =
        options_.pool_timeout > Duration(0) ? DeadlineAfter(options_.pool_timeout) : Clock::now();
    while (turns_ >= options_.pool_size && !closing_) {
      const auto now = Clock::now();
      if (now >= until) {
        ++stats_.timeouts;
        return ErrPoolTimeout;
      }
      // wake takes mu_, so the lock is let go while it is registered; a turn may come free
      // meanwhile, and the loop checks again before it sleeps.
      if (!woken) {
        lock.unlock();
        BeforeBlocking();
        woken.emplace(ctx, wake);
        lock.lock();
      } else {
        auto wake_at = std::min(until, now + kLongestWait);
        if (auto deadline = ctx.Deadline()) wake_at = std::min(wake_at, *deadline);
        turn_free_.wait_until(lock, wake_at, [&] { return turns_ < options_.pool_size || closing_ || ctx.Done(); });
      }
      if (Error err = ctx.Err()) {
        // A turn this waiter was woken for goes to the next one.
        if (turns_ < options_.pool_size) turn_free_.notify_one();
        return err;
      }
    }
  }
  if (closing_) return ErrPoolClosed;
  // Taken before the lock is let go, so dialling counts against pool_size too. A failure below has
  // to give the turn back; a connection handed out keeps it until Release.
  ++turns_;

  // An idle connection that is still good, else a new one.
  for (;;) {
    if (idle_.empty()) break;
    std::unique_ptr<Conn> conn;
    if (options_.pool_fifo) {
      conn = std::move(idle_.front());
      idle_.pop_front();
    } else {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    // Renew may raise the generation once the lock is gone; a connection handed out all the same
    // is then closed by Release.
    const bool current = conn->generation == generation_;
    lock.unlock();
    const bool stale = current && Stale(*conn, Clock::now());
    if (current && !stale) {
      lock.lock();
      ++stats_.hits;
      if (options_.min_idle_conns > 0) want_idle_.notify_one();
      return conn;
    }
    conn.reset();
    lock.lock();
    --total_;
    if (stale) ++stats_.stale_conns;
  }

  ++stats_.misses;
  // A turn alone is not enough: with pool_size 10 and 5 of max_active_conns 5 in use, the next
  // caller fails at once instead of waiting.
  if (options_.max_active_conns > 0 && total_ >= static_cast<uint32_t>(options_.max_active_conns)) {
    --turns_;
    turn_free_.notify_one();
    return ErrPoolExhausted;
  }
  ++total_;
  // Noted before the dial: if Renew runs meanwhile, the new connection carries the old number and
  // is not reused.
  const uint64_t generation = generation_;
  lock.unlock();
  auto conn = dial_(ctx);
  if (!conn.ok()) {
    lock.lock();
    --total_;
    --turns_;
    turn_free_.notify_one();
    return conn.error();
  }
  (*conn)->generation = generation;
  return std::move(conn).value();
}

void Pool::Release(std::unique_ptr<Conn> conn, bool reuse) {
  std::unique_lock lock(mu_);
  --turns_;
  reuse = reuse && !closing_ && !conn->Broken() && conn->generation == generation_ &&
          (options_.max_idle_conns <= 0 || idle_.size() < static_cast<size_t>(options_.max_idle_conns));
  if (reuse) {
    idle_.push_back(std::move(conn));
  } else {
    --total_;
    if (options_.min_idle_conns > 0) want_idle_.notify_one();
  }
  lock.unlock();
  turn_free_.notify_one();
  conn.reset();  // closes outside the lock
}

void Pool::Put(std::unique_ptr<Conn> conn) { Release(std::move(conn), true); }
void Pool::Remove(std::unique_ptr<Conn> conn) { Release(std::move(conn), false); }

void Pool::Renew() {
  // Declared outside the block so that the connections are closed after the lock is released.
  std::deque<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    closing.swap(idle_);
    total_ -= static_cast<uint32_t>(closing.size());
  }
  if (options_.min_idle_conns > 0) want_idle_.notify_one();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s = stats_;
  s.total_conns = total_;
  s.idle_conns = static_cast<uint32_t>(idle_.size());
  return s;
}

void Pool::KeepMinIdle() {
  NameThisThread("redis-fill");
  std::unique_lock lock(mu_);
  while (!closing_) {
    if (idle_.size() >= static_cast<size_t>(options_.min_idle_conns) ||
        total_ >= static_cast<uint32_t>(options_.pool_size)) {
      want_idle_.wait(lock);
      continue;
    }
    // Counted before the lock is let go, so that Get's check of max_active_conns sees the dial
    // under way; a failure takes it back.
    ++total_;
    const uint64_t generation = generation_;
    lock.unlock();
    auto conn = dial_(Context::Background());  // bounded by the dial time limit
    lock.lock();
    if (!conn.ok()) {
      --total_;
      // Redis is away: try again in a while rather than in a tight loop.
      want_idle_.wait_for(lock, std::chrono::seconds(1), [this] { return closing_; });
      continue;
    }
    (*conn)->generation = generation;
    // After a Renew during the dial this connection is already outdated; Get drops it on the way
    // out.
    idle_.push_back(std::move(conn).value());
    turn_free_.notify_one();
  }
}

}  // namespace fendal::redis
