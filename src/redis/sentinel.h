#pragma once
// Finding the master through a Redis Sentinel: its address is asked of the
// sentinel, every new connection checks with ROLE that the server it reached
// is the master, and the address is asked again after a connection error or
// a READONLY reply (the master was demoted). A subscription of its own follows
// the sentinel's announcements of a failover. The old master goes on taking
// writes after its replica was promoted, until the sentinel demotes it seconds
// later and it drops them; so from the failover's first announcement no new
// request is sent to it (the master is fenced), and at the promotion or the
// switch the client moves to the new master (pooled connections to the old one
// are closed, subscriptions to it end).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "redis/conn.h"
#include "redis/options.h"

namespace fendal::redis {

class SentinelResolver {
 public:
  // The connections of the subscriptions to the master. A switch cuts those
  // made before it: published messages go to the new master, and the old one
  // passes them on only once it has been demoted, if ever. Shared with the
  // subscriptions, which may outlive the client.
  class Subscribers {
   public:
    void Add(Conn* conn);
    void Remove(Conn* conn);
    void CutBefore(uint64_t switches);

   private:
    std::mutex mu_;
    std::vector<Conn*> conns_;
  };

  // `options` are those of the connections to the sentinel and to the master
  // (defaults: no credentials, database 0).
  SentinelResolver(SentinelOptions sentinel, Options options);
  ~SentinelResolver();

  // Forgets the master address, so that the next connection asks again.
  void Forget();

  // A new connection to the master, checked with ROLE.
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx);

  // Starts following the announcements. A new master (the promoted replica,
  // or the master of a switch) replaces the known address, and then
  // `switched` is called (on the follower's thread, or on that of a request
  // whose wait at the fence outlasted its limit). A master found changed when
  // the subscription is (re)made counts as announced, since announcements
  // made while it was down are lost; so does a failover found under way.
  void Follow(std::function<void()> switched);
  // Ends following and waits for the follower; `switched` is not called after.
  void StopFollowing();

  // True when `conn` was made before the latest switch: the master it reaches
  // has been replaced.
  bool Replaced(const Conn& conn);

  // Waits while the master is fenced: from the first announcement of its
  // failover until the new master is known or the failover is abandoned, at
  // most the failover's time-out (then the sentinel is asked for the master
  // again). A fence still up at `until` fails the request, unsent, as does
  // the end of the context. Answers the number of fences raised so far.
  Result<uint64_t> Pass(const Context& ctx, Clock::time_point until);
  // The number of fences raised so far: more than Pass answered before a
  // request was sent means the failover began while it was out.
  uint64_t Fences();

  const std::shared_ptr<Subscribers>& subscribers() const { return subscribers_; }

 private:
  struct Master {
    std::string addr;
    uint64_t switches;  // announced when the address was known
  };
  // The known master, or the sentinel's answer when none is known.
  Result<Master> CurrentMaster(const Context& ctx);
  Result<Reply> AskSentinel(const Context& ctx, std::initializer_list<std::string_view> argv);
  Result<std::string> AskMasterAddr(const Context& ctx);
  // Moves to the master at `addr` (when it is not the known one) and lifts
  // the fence. With `seen`, the switches counted when the sentinel was asked,
  // only a known master other than `addr` is left, and only when no switch
  // was announced meanwhile.
  void Switch(std::string addr, std::optional<uint64_t> seen = std::nullopt);
  // Asks the sentinel for the master and moves to it when it is not the one
  // known, unless a switch was announced meanwhile.
  void Recheck(const Context& ctx);
  // Raises the fence, or restarts its limit when it is up.
  void Raise();
  void Lift();
  // Catches up with the sentinel's view when the subscription is (re)made.
  void Catchup(const Context& ctx);
  void Heard(const Context& ctx, std::string_view channel, const std::string& payload);
  // The follower's life: subscribes, and subscribes again whenever the
  // connection fails, until StopFollowing.
  void Watch();
  // One subscription, until its connection fails.
  void WatchOnce();

  const SentinelOptions sentinel_;
  const Options options_;
  std::mutex mu_;
  std::optional<std::string> master_;
  uint64_t switches_ = 0;
  bool fenced_ = false;
  uint64_t fences_ = 0;
  Clock::time_point fence_until_;
  Duration fence_limit_;  // the sentinel's failover time-out
  std::condition_variable lifted_;
  const std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();

  std::function<void()> switched_;
  const Context watch_ctx_ = Context::Background().WithCancel();
  std::thread watcher_;
};

}  // namespace fendal::redis
