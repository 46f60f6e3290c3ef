#pragma once
// The process's Redis client: one per process, shared by every request and
// safe for concurrent use. It is either a plain client of one server (TCP,
// TLS or a unix socket) or a failover client that follows the master through
// a Sentinel. Commands are always sent as argv: each element reaches the
// server as one argument, whatever it holds.
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis/conn.h"
#include "redis/options.h"
#include "redis/pool.h"
#include "redis/reply.h"
#include "redis/sentinel.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::redis {

// Commands sent together in one round trip. Without a transaction each
// command runs on its own; with one they run between MULTI and EXEC, so the
// server applies all of them or none (a connection lost before EXEC leaves
// nothing behind), still in one round trip.
class Pipeline {
 public:
  explicit Pipeline(bool transaction = false) : transaction_(transaction) {}

  void Add(std::span<const std::string_view> argv);
  void Add(std::initializer_list<std::string_view> argv) {
    Add(std::span<const std::string_view>(argv.begin(), argv.size()));
  }
  // A command the caller knows may run twice (a script written so), sent
  // again after a failure as the repeatable ones are.
  void AddRepeatable(std::span<const std::string_view> argv);
  size_t Size() const { return count_; }

  // After RedisClient::Exec: one reply per command, in order (a command the
  // server refused has an error reply).
  const std::vector<Reply>& Replies() const { return replies_; }
  std::vector<Reply>& Replies() { return replies_; }

 private:
  friend class RedisClient;
  bool transaction_;
  std::string request_;
  size_t count_ = 0;
  bool repeatable_ = true;
  std::vector<Reply> replies_;
};

// A subscription to one channel, on a connection of its own outside the pool;
// closed when destroyed.
class Subscription {
 public:
  struct Message {
    std::string channel;
    std::string payload;
  };
  explicit Subscription(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~Subscription();
  // Subscribes the new connection `conn` to `channels`.
  static Result<std::unique_ptr<Subscription>> Start(const Context& ctx, std::unique_ptr<Conn> conn,
                                                     std::span<const std::string_view> channels,
                                                     const Options& options);
  // Joins the subscriptions that a master switch ends (with a failure of
  // Receive).
  void EndAtSwitch(std::shared_ptr<SentinelResolver::Subscribers> subscribers);

  // The next message published on the channel. Other items (confirmations,
  // pongs) are skipped. Waits without a time limit until a message arrives,
  // the connection fails, or the context is cancelled or passes its deadline.
  Result<Message> Receive(const Context& ctx);

  // For a reader that serves many subscriptions (redis/subscriber.h): a
  // SUBSCRIBE or UNSUBSCRIBE of one channel, sent without waiting for its
  // confirmation, which comes among the items; every whole item that has
  // arrived, without waiting; the descriptor to poll.
  Error Send(const Context& ctx, std::string_view command, std::string_view channel, Duration write_timeout);
  Error ReceiveNow(std::vector<Reply>* items) { return conn_->ReceiveNow(items); }
  int Fd() const { return conn_->Fd(); }

 private:
  std::unique_ptr<Conn> conn_;
  std::shared_ptr<SentinelResolver::Subscribers> subscribers_;
};

// A command that leaves the same data when it runs twice: a read, or a write
// that sets a value rather than stepping it (SET of a value, HMSET, DEL,
// EXPIRE, SADD, ZADD without INCR). Only these are sent again after a failure
// that may have left the first sending applied; a repeat may count fewer
// changes in its reply (DEL, SADD and ZADD answer how many they made).
bool RepeatableCommand(std::span<const std::string_view> argv);

class Subscriber;
struct SubscriberOptions;

class RedisClient {
 public:
  // A client of the server the options name; connects lazily.
  static Result<std::unique_ptr<RedisClient>> New(const Options& options);
  // A client of the master that the sentinel names (default options).
  static std::unique_ptr<RedisClient> NewFailover(const SentinelOptions& sentinel);
  ~RedisClient();

  // One command. A server error reply is returned as an error (IsServerError),
  // a missing value as a nil reply. A failure is retried (as the options
  // allow) when the command cannot have reached the server, was refused by
  // it, or may run twice; otherwise it is answered at once.
  Result<Reply> Do(const Context& ctx, std::span<const std::string_view> argv);
  Result<Reply> Do(const Context& ctx, std::initializer_list<std::string_view> argv) {
    return Do(ctx, std::span<const std::string_view>(argv.begin(), argv.size()));
  }
  // Sends the pipeline's commands in one round trip (nothing when it is
  // empty). The error is that of the first command that failed, or of the
  // exchange itself. Retried as Do is, as a whole: a failure that may have
  // left some of it applied only when every command may run twice.
  Error Exec(const Context& ctx, Pipeline& pipeline);

  Result<std::unique_ptr<Subscription>> Subscribe(const Context& ctx, std::string_view channel);
  // The client's subscriber (redis/subscriber.h): the subscriptions of all
  // its listeners over a few connections, made as Subscribe makes them.
  Subscriber& Listeners();
  // Another one, with other options, for comparisons.
  std::unique_ptr<Subscriber> NewSubscriber(const SubscriberOptions& options);

  Error Ping(const Context& ctx);
  // INFO of one section; the text of the reply.
  Result<std::string> Info(const Context& ctx, std::string_view section);

  PoolStats Stats() const { return pool_->Stats(); }

 private:
  RedisClient(const Options& options, std::shared_ptr<TlsConfig> tls, std::unique_ptr<SentinelResolver> sentinel);

  // The end of one attempt: its error, and whether the server may have
  // applied any of the request.
  struct Attempt {
    Error err;
    bool maybe_applied = false;
  };

  // One exchange, retried as the options allow: `count` replies to
  // `request`, then `settle` turns them into the commands' replies and gives
  // the first failed command's error (which may call for a retry).
  Error Process(const Context& ctx, const std::string& request, size_t count, bool repeatable,
                std::vector<Reply>* replies, const std::function<Error(std::vector<Reply>*)>& settle);
  // Runs `attempt` until it succeeds, fails for good, or the retries are
  // used up, with a growing random pause between attempts. An attempt that
  // may have been applied is repeated only when the request is `repeatable`.
  Error Retry(const Context& ctx, bool repeatable, const std::function<Attempt()>& attempt);
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx);
  // How long a request, with all its attempts, may wait while the master's
  // failover is under way: as long as for a free connection.
  Clock::time_point FenceUntil() const;
  // Waits until a replica has what `conn` sent: a failover began while it was
  // out, and the replica promoted keeps only what it had received.
  Error Replicated(const Context& ctx, Conn& conn);

  const Options options_;
  std::shared_ptr<TlsConfig> tls_;
  std::unique_ptr<SentinelResolver> sentinel_;
  std::unique_ptr<Pool> pool_;
  std::once_flag listeners_made_;
  std::unique_ptr<Subscriber> listeners_;  // goes first: it dials through the rest
};

// The variables that may hold the Redis URL, in the order they are read.
inline constexpr std::string_view kRedisEnvVarNames[] = {"REDIS_URL", "OPENREDIS_URL", "REDISCLOUD_URL",
                                                         "REDISGREEN_URL", "REDISTOGO_URL"};
// The first of them that is set and not empty; empty text when none is.
std::string DiscoverRedisURL(const std::function<std::optional<std::string>(const std::string& name)>& env);

// What the Redis stores answer when the process has no Redis client
// (UNAVAILABLE).
Error NoRedisError();

// Builds the client of a Redis URL and checks it with PING. The error's text
// is the start-up line that names the failing step ("Malformed URL",
// "Failed creating Redis connect options from URL", "Failed connecting to
// Redis", or the line for a sentinel URL without a master name); its cause,
// when there is one, is what went wrong. No text holds the URL's user part.
Result<std::unique_ptr<RedisClient>> OpenRedisClient(const Context& ctx, std::string_view url);

// "host:port/path" of a Redis URL, for the attach line; no user part.
std::string AttachedLocation(std::string_view url);

// The process's client: OpenRedisClient, with the info line "Attached to
// Redis at ..." on success.
Result<std::unique_ptr<RedisClient>> NewRedisClient(const Context& ctx, std::string_view url);

}  // namespace fendal::redis
