#pragma once
// The subscriptions of many listeners over few connections. A channel is
// subscribed once in the process, however many listen to it, on a connection
// of its shard, and unsubscribed when its last listener leaves. Each shard has
// a thread that writes its subscriptions and reads its connections; it hands
// every message to the channel's listeners in the order Redis sent it, so each
// listener hears every message published while it listens. A connection that
// fails (Redis went away, or a sentinel named a new master) ends every
// listener of its channels; a later listener gets a new connection.
//
// The shards and the channels a connection carries are options: the client's
// own subscriber keeps a few connections whatever the number of listeners;
// with one channel per connection it costs what a connection per
// subscription costs (a Redis client and a descriptor each), for comparison.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redis/client.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::redis {

struct SubscriberOptions {
  size_t shards = 4;
  size_t channels_per_connection = std::numeric_limits<size_t>::max();
};

class Subscriber {
 public:
  // What listens to one channel. Called from the channel's shard thread, one
  // call at a time and with no lock of the subscriber held, so a listener may
  // stop listening from a call.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnMessage(std::string payload) = 0;
    // The subscription failed or its connection did, and nothing follows.
    // `listened`: the subscription had been confirmed (else SUBSCRIBE failed).
    virtual void OnEnd(const Error& err, bool listened) = 0;
  };

  struct Shard;
  // While it lives, its listener hears its channel; destroying it ends that
  // (a call already on its way may still come).
  class Listening {
   public:
    Listening(std::shared_ptr<Shard> shard, std::string channel, uint64_t id)
        : shard_(std::move(shard)), channel_(std::move(channel)), id_(id) {}
    ~Listening();
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

   private:
    std::shared_ptr<Shard> shard_;
    std::string channel_;
    uint64_t id_;
  };

  // Makes the first subscription of a connection (to `channel`): a new
  // connection of its own, as RedisClient::Subscribe makes it.
  using Dial = std::function<Result<std::unique_ptr<Subscription>>(const Context& ctx, std::string_view channel)>;

  Subscriber(Dial dial, Duration write_timeout, SubscriberOptions options = {});
  // Stops the shards; listeners still there end with an error.
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Starts listening; messages come once the channel's subscription is
  // confirmed (at once when it already is).
  std::unique_ptr<Listening> Listen(std::string channel, std::shared_ptr<Listener> listener);

  struct Stats {
    size_t connections = 0;
    size_t channels = 0;
    size_t listeners = 0;
  };
  Stats GetStats() const;

 private:
  std::vector<std::shared_ptr<Shard>> shards_;
};

}  // namespace fendal::redis
