/*
 * Sends commands to Redis over pooled connections and decides after a failure whether to try
 * again. Do and Exec encode the request and hand it to Process, whose attempts run inside Retry:
 * pass the sentinel's fence, borrow a connection, exchange, check that the master is still the
 * same, settle the replies. Subscribe goes through Retry as well but dials a connection of its
 * own. Each attempt reports whether the server may have applied the request, and Retry weighs that
 * against the request's repeatability. The pool, the sentinel and the subscribers call back into
 * the client, which fixes its order of construction and destruction.
 */
#include "redis/client.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <thread>

#include "log/logger.h"
#include "redis/subscriber.h"
#include "util/status_code.h"
#include "util/url.h"

namespace fendal::redis {
namespace {

// Failures worth another attempt: the connection failed or timed out, no
// connection was free in time, or the server is busy or changing roles.
bool Retryable(const Error& err) {
  // Tested before the network errors: once the caller's context has ended there is no time for
  // another attempt, whatever else the error wraps.
  if (err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded)) return false;
  if (err.Is(ErrPoolTimeout) || IsNetworkError(err)) return true;
  if (!IsServerError(err)) return false;
  for (std::string_view prefix : {"LOADING ", "READONLY ", "MASTERDOWN ", "CLUSTERDOWN ", "TRYAGAIN "})
    if (HasServerPrefix(err, prefix)) return true;
  return err.Text() == "ERR max number of clients reached";
}

// A random pause in [min, min << retry], capped at max.
Duration Backoff(int retry, Duration min, Duration max) {
  if (min <= Duration(0)) return Duration(0);
  // min << retry would pass INT64_MAX here, so the answer is max; testing retry first keeps the
  // shift count in range.
  if (retry >= 62 || min.count() > (INT64_MAX >> retry)) return max;
  Duration d = min * (int64_t{1} << retry);
  // One generator per thread, seeded at its first use, so concurrent retries share no state and
  // need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The draw is added to min: with min 8 ms and retry 2, d is 32 ms and the pause lies from 8 ms
  // to just under 40 ms, before the cap.
  d = min + Duration(std::uniform_int_distribution<int64_t>(0, d.count() - 1)(rng));
  return d > max || d < min ? max : d;
}

// What a request or a subscription to a master answers when the sentinel
// replaced the master meanwhile.
Error MasterReplaced() { return Error::Wrap(ErrNetwork, "redis: the master was replaced"); }

// How long a replica may take to confirm what a master took as its failover
// began (on a sound link it takes a round trip).
constexpr std::string_view kReplicaConfirmMs = "500";

// `arg` is the upper-case `name` in any case.
bool Named(std::string_view arg, std::string_view name) {
  // The sizes are compared first because std::equal reads as many characters of `name` as `arg`
  // has. The cast is needed since toupper is undefined for a negative char.
  return arg.size() == name.size() && std::equal(arg.begin(), arg.end(), name.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
}

bool NamedAny(std::string_view arg, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return Named(arg, n); });
}

// Every reply refuses its command: the server applied none of the request.
bool AllRefused(const std::vector<Reply>& replies) {
  return std::all_of(replies.begin(), replies.end(), [](const Reply& r) { return r.IsError(); });
}

// Reads the replies and leaves them in place, so a pipeline's caller can still look at each one;
// the pointer only matches the signature Process expects of `settle`.
Error FirstErrorReply(std::vector<Reply>* replies) {
  for (const Reply& r : *replies)
    if (r.IsError()) return ServerError(r.str);
  return {};
}

// [MULTI's reply, one QUEUED (or a refusal) per command, EXEC's reply] into
// one reply per command: the refusal at queueing, else the command's element
// of EXEC's array, else EXEC's own error.
Error SettleTransaction(std::vector<Reply>* raw, size_t n) {
  // With n = 2, raw holds four replies: OK, QUEUED, QUEUED, [a, b] becomes a, b. If the second
  // command is refused at queueing, EXEC answers with an error: the first command gets EXEC's
  // error and the second its own refusal, so AllRefused holds and Process knows that nothing was
  // applied.
  std::vector<Reply> out(n);
  const Reply& multi = raw->front();
  Reply& exec = raw->back();
  for (size_t i = 0; i < n; ++i) {
    const Reply& queued = (*raw)[1 + i];
    if (multi.IsError()) {
      out[i] = multi;
    } else if (queued.IsError()) {
      out[i] = queued;
    } else if (exec.type == Reply::Type::kArray && exec.elements.size() == n) {
      // The elements can be moved because each is used once; MULTI's and EXEC's errors are copied,
      // as several commands may share them.
      out[i] = std::move(exec.elements[i]);
    } else if (exec.IsError()) {
      out[i] = exec;
    } else {
      // EXEC gave neither an error nor n elements, a nil reply for instance, so no command has a
      // result to hand on.
      out[i].type = Reply::Type::kError;
      out[i].str = "redis: transaction failed";
    }
  }
  *raw = std::move(out);
  return FirstErrorReply(raw);
}

}  // namespace

// Answers false for a command it does not know, so a new one is sent at most once after a doubtful
// failure until it is listed here.
bool RepeatableCommand(std::span<const std::string_view> argv) {
  if (argv.empty()) return false;
  const std::string_view name = argv[0];
  if (NamedAny(name, {"GET", "MGET", "HGET", "HMGET", "HGETALL", "EXISTS", "TTL", "PTTL", "TYPE", "SMEMBERS",
                      "SISMEMBER", "SCARD", "ZRANGE", "ZRANGEBYSCORE", "ZSCORE", "ZCARD", "SCAN", "PING", "INFO",
                      "ROLE", "TIME", "HMSET", "DEL", "UNLINK", "EXPIRE", "SADD", "SREM", "ZREM"}))
    return true;
  // Any argument spelled INCR counts, even a member of that name; the mistake then costs a retry,
  // never a double increment.
  if (Named(name, "ZADD"))
    return std::none_of(argv.begin() + 1, argv.end(), [](std::string_view a) { return Named(a, "INCR"); });
  if (!Named(name, "SET") || argv.size() < 3) return false;
  // A lifetime keeps it a plain set; NX, XX and GET make its reply depend on
  // what was there before.
  for (size_t i = 3; i < argv.size(); ++i) {
    // The extra step skips the lifetime's number. SET k v EX 10 reads EX at 3, jumps over 10 and
    // answers true; SET k v NX stops at 3 with false.
    if (NamedAny(argv[i], {"EX", "PX", "EXAT", "PXAT"})) ++i;
    else if (!Named(argv[i], "KEEPTTL")) return false;
  }
  return true;
}

void Pipeline::Add(std::span<const std::string_view> argv) {
  AppendCommand(&request_, argv);
  ++count_;
  // One command that may not run twice settles it for the whole pipeline, since a retry sends all
  // of it again; the flag never turns back to true.
  repeatable_ = repeatable_ && RepeatableCommand(argv);
}

// Leaves repeatable_ as it stands rather than setting it, so a non-repeatable command added
// earlier still counts.
void Pipeline::AddRepeatable(std::span<const std::string_view> argv) {
  AppendCommand(&request_, argv);
  ++count_;
}

// Owns `conn` from the start: on an early return it is destroyed with the half-made subscription.
Result<std::unique_ptr<Subscription>> Subscription::Start(const Context& ctx, std::unique_ptr<Conn> conn,
                                                         std::span<const std::string_view> channels,
                                                         const Options& options) {
  std::vector<std::string_view> argv{"SUBSCRIBE"};
  argv.insert(argv.end(), channels.begin(), channels.end());
  std::string request;
  AppendCommand(&request, argv);
  if (Error err = conn->Send(ctx, request, DeadlineAfter(options.write_timeout))) return err;
  // One confirmation per channel; a refusal comes alone.
  const Clock::time_point deadline = DeadlineAfter(options.read_timeout);
  // All confirmations share the one deadline, so many channels do not stretch the wait.
  for (size_t i = 0; i < channels.size(); ++i) {
    auto reply = conn->Receive(ctx, deadline);
    if (!reply.ok()) return reply.error();
    if (reply->IsError()) return ServerError(reply->str);
  }
  return std::make_unique<Subscription>(std::move(conn));
}

Subscription::~Subscription() {
  // Runs before the members are destroyed, so the shared set never holds a pointer to a Conn that
  // is gone. subscribers_ is null when EndAtSwitch was not called.
  if (subscribers_) subscribers_->Remove(conn_.get());
}

void Subscription::EndAtSwitch(std::shared_ptr<SentinelResolver::Subscribers> subscribers) {
  // Holding the set by shared_ptr keeps it alive for the destructor, even if the resolver goes
  // first.
  subscribers_ = std::move(subscribers);
  subscribers_->Add(conn_.get());
}

Result<Subscription::Message> Subscription::Receive(const Context& ctx) {
  for (;;) {
    // A connection that failed earlier, in this call or another, is reported at once instead of
    // being read again.
    if (conn_->Broken()) return Error::Wrap(ErrNetwork, "redis: the subscription's connection is closed");
    auto reply = conn_->Receive(ctx, Clock::time_point::max());
    if (!reply.ok()) return reply.error();
    const auto& e = reply->elements;
    // The size is checked before e[0] is read; an item of any other shape is dropped and the loop
    // waits for the next.
    if (reply->type == Reply::Type::kArray && e.size() == 3 && e[0].str == "message")
      return Message{std::move(reply->elements[1].str), std::move(reply->elements[2].str)};
  }
}

Error Subscription::Send(const Context& ctx, std::string_view command, std::string_view channel,
                         Duration write_timeout) {
  std::string request;
  AppendCommand(&request, {command, channel});
  return conn_->Send(ctx, request, DeadlineAfter(write_timeout));
}

// The pool's dial function uses options_, tls_ and sentinel_, which are declared before pool_ and
// so are ready when it is built.
RedisClient::RedisClient(const Options& options, std::shared_ptr<TlsConfig> tls,
                         std::unique_ptr<SentinelResolver> sentinel)
    : options_(options), tls_(std::move(tls)), sentinel_(std::move(sentinel)),
      pool_(std::make_unique<Pool>(options_, [this](const Context& ctx) { return Dial(ctx); })) {
  // Follow comes last because its callback uses pool_.
  if (sentinel_) sentinel_->Follow([this] { pool_->Renew(); });
}

// The listeners go first, while everything they dial through still exists. Following must end here
// too: pool_ is destroyed before sentinel_, and the callback would otherwise reach a pool that is
// gone.
RedisClient::~RedisClient() {
  listeners_.reset();
  if (sentinel_) sentinel_->StopFollowing();
}

std::unique_ptr<Subscriber> RedisClient::NewSubscriber(const SubscriberOptions& options) {
  // The subscriber keeps `this` for its dials, so the client must outlive it.
  return std::make_unique<Subscriber>(
      [this](const Context& ctx, std::string_view channel) { return Subscribe(ctx, channel); }, options_.write_timeout,
      options);
}

Subscriber& RedisClient::Listeners() {
  // Made on first use; call_once lets concurrent first callers end up with the same subscriber.
  std::call_once(listeners_made_, [this] { listeners_ = NewSubscriber({}); });
  return *listeners_;
}

Result<std::unique_ptr<RedisClient>> RedisClient::New(const Options& options) {
  std::shared_ptr<TlsConfig> tls;
  if (options.tls) {
    auto config = TlsConfig::New();
    if (!config.ok()) return config.error();
    tls = std::move(config).value();
  }
  return std::unique_ptr<RedisClient>(new RedisClient(options, std::move(tls), nullptr));
}

std::unique_ptr<RedisClient> RedisClient::NewFailover(const SentinelOptions& sentinel) {
  const Options options = WithDefaults(Options{});
  return std::unique_ptr<RedisClient>(
      new RedisClient(options, nullptr, std::make_unique<SentinelResolver>(sentinel, options)));
}

// Process and Subscribe take this once, before Retry, so repeated attempts do not extend the wait.
// Without a positive pool_timeout the limit is now.
Clock::time_point RedisClient::FenceUntil() const {
  return options_.pool_timeout > Duration(0) ? DeadlineAfter(options_.pool_timeout) : Clock::now();
}

Result<std::unique_ptr<Conn>> RedisClient::Dial(const Context& ctx) {
  if (sentinel_) return sentinel_->Dial(ctx);
  return DialConn(ctx, options_, options_.addr, tls_.get());
}

Error RedisClient::Retry(const Context& ctx, bool repeatable, const std::function<Attempt()>& attempt) {
  Error err;
  // max_retries counts the attempts after the first: 3 allows four in all.
  for (int n = 0; n <= options_.max_retries; ++n) {
    // If the context ends during the pause, its error is returned in place of the last attempt's.
    if (n > 0)
      if (Error e = ctx.SleepFor(Backoff(n - 1, options_.min_retry_backoff, options_.max_retry_backoff))) return e;
    Attempt a = attempt();
    err = std::move(a.err);
    if (!err) return {};
    // A demoted master answers READONLY; a lost one fails the connection.
    // Either way the master is asked of the sentinel again.
    if (sentinel_ && (IsNetworkError(err) || HasServerPrefix(err, "READONLY "))) {
      // Done before the decision to retry, so that later requests look for the new master even
      // when this one gives up.
      sentinel_->Forget();
      pool_->Renew();
    }
    // A command that timed out may still run (a paused server runs it when
    // it wakes): sent again, it would run twice.
    if (!Retryable(err) || (a.maybe_applied && !repeatable)) return err;
  }
  return err;
}

Error RedisClient::Process(const Context& ctx, const std::string& request, size_t count, bool repeatable,
                           std::vector<Reply>* replies, const std::function<Error(std::vector<Reply>*)>& settle) {
  const Clock::time_point fence_until = FenceUntil();
  return Retry(ctx, repeatable, [&]() -> Attempt {
    // An earlier attempt may have left some replies behind.
    replies->clear();
    uint64_t fences = 0;
    if (sentinel_) {
      auto passed = sentinel_->Pass(ctx, fence_until);
      if (!passed.ok()) return {passed.error()};
      fences = *passed;
    }
    auto conn = pool_->Get(ctx);
    if (!conn.ok()) return {conn.error()};
    // If the count has not moved when the exchange fails, no byte of the request left, and even an
    // INCR may be sent again.
    const uint64_t written = (*conn)->BytesWritten();
    Error err = (*conn)->RoundTrip(ctx, request, count, replies, options_.read_timeout, options_.write_timeout);
    if (err) {
      const bool sent = (*conn)->BytesWritten() != written;
      // The connection cannot be reused: a reply still on its way would be taken for the answer to
      // the next request.
      pool_->Remove(std::move(conn).value());
      return {err, sent};
    }
    if (sentinel_ && sentinel_->Replaced(**conn)) {
      // The master was replaced while the request was out: what it applied
      // is lost with it, so its replies are not answered.
      pool_->Remove(std::move(conn).value());
      return {MasterReplaced(), true};
    }
    // The fence count changed while the request was out, so a failover began and the master's
    // reply alone does not show that the write will survive.
    if (sentinel_ && sentinel_->Fences() != fences)
      if (Error e = Replicated(ctx, **conn)) {
        pool_->Remove(std::move(conn).value());
        // The master has answered, so only a repeatable request is tried again.
        return {e, true};
      }
    pool_->Put(std::move(conn).value());
    // The replies are complete by now, so the connection is back in the pool before they are
    // settled.
    err = settle(replies);
    // Judged after settling, on one reply per command. A lone INCR refused with LOADING was not
    // applied and may be retried; in a pipeline where one command succeeded the whole counts as
    // applied.
    return {err, !AllRefused(*replies)};
  });
}

// WAIT covers the writes of the connection it is sent on, so it must go out on `conn`, not on
// another from the pool. It answers with the number of replicas that have them; 0 means the time
// ran out.
Error RedisClient::Replicated(const Context& ctx, Conn& conn) {
  std::string request;
  AppendCommand(&request, {"WAIT", "1", kReplicaConfirmMs});
  std::vector<Reply> replies;
  if (Error err = conn.RoundTrip(ctx, request, 1, &replies, options_.read_timeout, options_.write_timeout)) return err;
  if (replies[0].type == Reply::Type::kInteger && replies[0].integer >= 1) return {};
  return Error::Wrap(ErrNetwork, "redis: no replica confirmed the request as the master's failover began");
}

Result<Reply> RedisClient::Do(const Context& ctx, std::span<const std::string_view> argv) {
  std::string request;
  AppendCommand(&request, argv);
  std::vector<Reply> replies;
  if (Error err = Process(ctx, request, 1, RepeatableCommand(argv), &replies, FirstErrorReply)) return err;
  return std::move(replies.front());
}

Error RedisClient::Exec(const Context& ctx, Pipeline& pipeline) {
  // Only the replies are reset; the commands stay, so the same pipeline can be executed again.
  pipeline.replies_.clear();
  if (pipeline.count_ == 0) return {};
  if (!pipeline.transaction_)
    return Process(ctx, pipeline.request_, pipeline.count_, pipeline.repeatable_, &pipeline.replies_,
                   FirstErrorReply);
  std::string request;
  request.reserve(pipeline.request_.size() + 32);
  AppendCommand(&request, {"MULTI"});
  request += pipeline.request_;
  AppendCommand(&request, {"EXEC"});
  const size_t n = pipeline.count_;
  // MULTI and EXEC each add a reply: three commands bring five, which SettleTransaction turns back
  // into three.
  return Process(ctx, request, n + 2, pipeline.repeatable_, &pipeline.replies_,
                 [n](std::vector<Reply>* raw) { return SettleTransaction(raw, n); });
}

Result<std::unique_ptr<Subscription>> RedisClient::Subscribe(const Context& ctx, std::string_view channel) {
  std::unique_ptr<Subscription> subscription;
  const Clock::time_point fence_until = FenceUntil();
  // Each attempt is on a connection of its own, closed when it fails.
  Error err = Retry(ctx, true, [&]() -> Attempt {
    if (sentinel_)
      if (auto passed = sentinel_->Pass(ctx, fence_until); !passed.ok()) return {passed.error()};
    // Dialed directly, not taken from the pool, because the connection stays with its
    // subscription.
    auto conn = Dial(ctx);
    if (!conn.ok()) return {conn.error()};
    // Taken before Start receives the connection; it stays valid below because `made` owns the
    // same Conn.
    const Conn* raw = conn->get();
    const std::string_view channels[] = {channel};
    auto made = Subscription::Start(ctx, std::move(conn).value(), channels, options_);
    if (!made.ok()) return {made.error()};
    if (sentinel_) {
      (*made)->EndAtSwitch(sentinel_->subscribers());
      // A switch before it joined did not end it.
      if (sentinel_->Replaced(*raw)) return {MasterReplaced()};
    }
    subscription = std::move(made).value();
    return {};
  });
  if (err) return err;
  return subscription;
}

Error RedisClient::Ping(const Context& ctx) {
  auto reply = Do(ctx, {"PING"});
  return reply.ok() ? Error() : reply.error();
}

Result<std::string> RedisClient::Info(const Context& ctx, std::string_view section) {
  auto reply = Do(ctx, {"INFO", section});
  if (!reply.ok()) return reply.error();
  return std::move(reply->str);
}

std::string DiscoverRedisURL(const std::function<std::optional<std::string>(const std::string& name)>& env) {
  for (std::string_view name : kRedisEnvVarNames)
    if (auto value = env(std::string(name)); value && !value->empty()) return *value;
  return {};
}

Error NoRedisError() { return Error::Status(code::kUnavailable, "Redis is not configured"); }

std::string AttachedLocation(std::string_view url) {
  auto u = util::ParseURL(url);
  // Built from host and path alone, so credentials in the URL stay out of the log; a URL that does
  // not parse gives empty text.
  return u.ok() ? u->host + u->path : std::string();
}

Result<std::unique_ptr<RedisClient>> OpenRedisClient(const Context& ctx, std::string_view url) {
  auto u = util::ParseURL(url);
  if (!u.ok()) return Error::Wrap(u.error(), "Malformed URL");
  std::unique_ptr<RedisClient> client;
  if (u->scheme == "redis-sentinel") {
    // Only the sentinel's address and the master's name are read from the
    // URL.
    std::string master = u->path.substr(u->path.empty() || u->path[0] != '/' ? 0 : 1);
    // The path "/main" gives the name "main"; an empty path or a bare "/" gives none and is
    // refused here.
    if (master.empty()) return Error::New("Redis sentinel URL names no master");
    client = RedisClient::NewFailover(SentinelOptions{std::move(master), u->host});
  } else {
    auto options = OptionsFromURL(*u);
    if (!options.ok()) return Error::Wrap(options.error(), "Failed creating Redis connect options from URL");
    auto made = RedisClient::New(*options);
    if (!made.ok()) return Error::Wrap(made.error(), "Failed creating Redis connect options from URL");
    client = std::move(made).value();
  }
  // The client connects lazily, so this PING, with Do's retries, is what first tests the address
  // and the credentials.
  if (Error err = client->Ping(ctx)) return Error::Wrap(err, "Failed connecting to Redis");
  return client;
}

Result<std::unique_ptr<RedisClient>> NewRedisClient(const Context& ctx, std::string_view url) {
  auto client = OpenRedisClient(ctx, url);
  if (client.ok()) log::Root().Info("Attached to Redis at " + AttachedLocation(url));
  return client;
}

}  // namespace fendal::redis
