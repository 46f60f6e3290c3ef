#pragma once
// Finding the master through a Redis Sentinel: its address is asked of the
// sentinel, every new connection checks with ROLE that the server it reached
// is the master, and the address is asked again after a connection error or
// a READONLY reply (the master was demoted). A subscription of its own follows
// the sentinel's announcements of a new master: the old one goes on accepting
// writes until the sentinel demotes it, seconds later, and then drops them, so
// it is left as soon as the switch is announced (pooled connections to it are
// closed, subscriptions to it end).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

  // Starts following the announcements. Each one names the new master, which
  // replaces the known address, and then `switched` is called (on the
  // follower's thread). A master found changed when the subscription is
  // (re)made counts as announced, since announcements made while it was down
  // are lost.
  void Follow(std::function<void()> switched);
  // Ends following and waits for the follower; `switched` is not called after.
  void StopFollowing();

  // True when `conn` was made before the latest switch: the master it reaches
  // has been replaced.
  bool Replaced(const Conn& conn);

  const std::shared_ptr<Subscribers>& subscribers() const { return subscribers_; }

 private:
  struct Master {
    std::string addr;
    uint64_t switches;  // announced when the address was known
  };
  // The known master, or the sentinel's answer when none is known.
  Result<Master> CurrentMaster(const Context& ctx);
  Result<std::string> AskSentinel(const Context& ctx);
  void Switch(std::string addr);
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
  const std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();

  std::function<void()> switched_;
  const Context watch_ctx_ = Context::Background().WithCancel();
  std::thread watcher_;
};

}  // namespace fendal::redis
