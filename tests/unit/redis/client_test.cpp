// The Redis client against real servers: commands, pipelines and
// transactions, pub/sub (one connection per subscription, and the subscriber
// that carries many over a few), time limits, retries, the pool, TLS, unix
// sockets, credentials and Sentinel failover.
#include "redis/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <prometheus/metric_family.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "log/logger.h"
#include "redis/keys.h"
#include "redis/pool_metrics.h"
#include "redis/socket.h"
#include "redis/subscriber.h"
#include "support/cancel_latency.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/redis_servers.h"
#include "util/before_blocking.h"
#include "util/id.h"
#include "util/url.h"

namespace fendal::redis {
namespace {

using namespace std::chrono_literals;
using testing::Connect;

Reply MustDo(RedisClient& c, std::initializer_list<std::string_view> argv) {
  auto r = c.Do(Context::Background(), argv);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? std::move(r).value() : Reply{};
}

long long Ttl(RedisClient& c, const std::string& key) { return MustDo(c, {"TTL", key}).integer; }

TEST(RedisClient, CommandsAndReplies) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto c = Connect(url);
  ASSERT_TRUE(c);
  const std::string key = "test:" + NewID();
  EXPECT_EQ(MustDo(*c, {"SET", key, std::string("v\0\r\n", 4)}).str, "OK");
  EXPECT_EQ(MustDo(*c, {"GET", key}).str, std::string("v\0\r\n", 4));
  EXPECT_TRUE(MustDo(*c, {"GET", key + ":missing"}).IsNil());
  EXPECT_EQ(MustDo(*c, {"DEL", key}).integer, 1);

  auto refused = c->Do(Context::Background(), {"HSET", key});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsServerError(refused.error()));
  EXPECT_EQ(refused.error().Text().rfind("ERR wrong number of arguments", 0), 0u) << refused.error().Text();

  auto info = c->Info(Context::Background(), "errorstats");
  ASSERT_TRUE(info.ok());
  EXPECT_NE(info->find("# Errorstats"), std::string::npos);
}

// A thread lent to a request (the front's, with its event loop) waits a
// moment for a reply before it gives the loan back: a quick reply keeps it, a
// slow one does not.
TEST(RedisClient, ALentThreadGivesItsLoanBackOnlyForASlowReply) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto c = Connect(url);
  ASSERT_TRUE(c);
  MustDo(*c, {"PING"});  // a pooled connection from now on
  int given = 0, kept = 0;
  auto count = [](void* p) { ++*static_cast<int*>(p); };
  // On a busy machine a reply may miss the moment; most do not.
  for (int i = 0; i < 50; ++i) {
    const int before = given;
    ThreadLoan loan(count, &given);
    MustDo(*c, {"PING"});
    kept += given == before;
  }
  EXPECT_GT(kept, 0);
  given = 0;
  {
    ThreadLoan loan(count, &given);
    const std::string key = "test:" + NewID();
    EXPECT_TRUE(MustDo(*c, {"BLPOP", key, "0.05"}).IsNil());
    EXPECT_EQ(given, 1);
    MustDo(*c, {"PING"});
  }
  EXPECT_EQ(given, 1);
}

// Each argv element is one argument, whatever it holds: an id that looks like
// protocol, a pattern or several words names only its own key.
TEST(RedisClient, ArgumentsStayWhole) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto c = Connect(url);
  ASSERT_TRUE(c);
  const std::string prefix = "test:" + NewID() + ":";
  const std::string id = "x *\r\n*1\r\n$8\r\nFLUSHALL\r\n:y";
  const std::string key = KeyForModel("device", prefix + id);
  const std::string neighbour = KeyForModel("device", prefix + "x");
  MustDo(*c, {"SET", neighbour, "n"});
  MustDo(*c, {"SET", key, "v"});
  EXPECT_EQ(MustDo(*c, {"GET", key}).str, "v");
  EXPECT_EQ(MustDo(*c, {"GET", neighbour}).str, "n");
  auto found = MustDo(*c, {"SCAN", "0", "MATCH", "m:device:" + prefix + "*", "COUNT", "100000"});
  ASSERT_EQ(found.elements.size(), 2u);
  auto keys = found.elements[1].Strings();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{neighbour, key}));
  MustDo(*c, {"DEL", key, neighbour});
}

TEST(RedisClient, Pipelines) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto c = Connect(url);
  ASSERT_TRUE(c);
  const std::string key = "test:" + NewID();

  Pipeline empty;
  EXPECT_FALSE(c->Exec(Context::Background(), empty));

  // Without a transaction each command stands on its own; the error is the
  // first failed command's.
  Pipeline plain;
  plain.Add({"SET", key, "text"});
  plain.Add({"LPUSH", key, "x"});
  plain.Add({"APPEND", key, "+"});
  Error err = c->Exec(Context::Background(), plain);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("WRONGTYPE", 0), 0u) << err.Text();
  ASSERT_EQ(plain.Replies().size(), 3u);
  EXPECT_EQ(plain.Replies()[0].str, "OK");
  EXPECT_TRUE(plain.Replies()[1].IsError());
  EXPECT_EQ(plain.Replies()[2].integer, 5);
  EXPECT_EQ(MustDo(*c, {"GET", key}).str, "text+");

  // In a transaction the replies are still one per command.
  Pipeline tx(true);
  tx.Add({"DEL", key});
  tx.Add({"HMSET", key, "a", "1", "b", "2"});
  tx.Add({"EXPIRE", key, "60"});
  ASSERT_FALSE(c->Exec(Context::Background(), tx));
  ASSERT_EQ(tx.Replies().size(), 3u);
  EXPECT_EQ(tx.Replies()[0].integer, 1);
  EXPECT_EQ(tx.Replies()[1].str, "OK");
  EXPECT_EQ(tx.Replies()[2].integer, 1);
  EXPECT_GT(Ttl(*c, key), 0);

  // A command refused while queued aborts the whole transaction.
  Pipeline refused(true);
  refused.Add({"DEL", key});
  refused.Add({"NOSUCHCOMMAND", key});
  err = c->Exec(Context::Background(), refused);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("EXECABORT", 0), 0u) << err.Text();
  EXPECT_EQ(MustDo(*c, {"EXISTS", key}).integer, 1) << "nothing of an aborted transaction is applied";
  MustDo(*c, {"DEL", key});
}

// A connection lost after HMSET and before EXPIRE: without a transaction the
// copy stays with no lifetime; with one, nothing is left.
TEST(RedisClient, LostConnectionLeavesNoCopyWithoutLifetime) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto direct = Connect(url);
  ASSERT_TRUE(direct);
  auto u = util::ParseURL(url);
  testing::CuttingProxy proxy(std::stoi(u->Port()), "*3\r\n$6\r\nEXPIRE\r\n");
  const std::string proxied = "redis://127.0.0.1:" + std::to_string(proxy.Port()) + "/0";

  for (bool transaction : {false, true}) {
    const std::string key = "test:" + NewID();
    auto options = OptionsFromURL(*util::ParseURL(proxied + "?max_retries=2&min_retry_backoff=1ms"));
    auto c = RedisClient::New(*options);
    ASSERT_TRUE(c.ok());
    Pipeline p(transaction);
    p.Add({"DEL", key});
    p.Add({"HMSET", key, "name", "n"});
    p.Add({"EXPIRE", key, "60"});
    Error err = (*c)->Exec(Context::Background(), p);
    ASSERT_TRUE(err) << "the proxy cuts every attempt";
    EXPECT_TRUE(IsNetworkError(err)) << err.Text();
    if (transaction) {
      EXPECT_EQ(MustDo(*direct, {"EXISTS", key}).integer, 0);
    } else {
      EXPECT_EQ(Ttl(*direct, key), -1) << "the fault a transaction prevents";
      MustDo(*direct, {"DEL", key});
    }
  }
  EXPECT_EQ(proxy.Cuts(), 6);  // three attempts each
}

TEST(RedisClient, PubSub) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto c = Connect(url);
  ASSERT_TRUE(c);
  const std::string channel = "test:" + NewID() + ": *\r\n";
  const uint32_t pooled_before = c->Stats().total_conns;
  auto first = c->Subscribe(Context::Background(), channel);
  auto second = c->Subscribe(Context::Background(), channel);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(c->Stats().total_conns, pooled_before) << "subscriptions stay outside the pool";

  const std::string messages[] = {"{\"n\":1}", std::string("\0bin\r\nary", 9), ""};
  for (const auto& m : messages) EXPECT_EQ(MustDo(*c, {"PUBLISH", channel, m}).integer, 2);
  for (auto* s : {&*first, &*second}) {
    for (const auto& m : messages) {
      auto got = (*s)->Receive(Context::Background().WithTimeout(5s));
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->channel, channel);
      EXPECT_EQ(got->payload, m);
    }
  }

  // A wait ends with its context, also while nothing arrives.
  const Context cancelled = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.Cancel();
  });
  const auto start = Clock::now();
  auto got = (*first)->Receive(cancelled);
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrCanceled));
  EXPECT_LT(Clock::now() - start, 1s);

  auto timed = (*second)->Receive(Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().Is(ErrDeadlineExceeded));

  // Once closed, a subscriber no longer counts.
  first->reset();
  second->reset();
  for (int i = 0; i < 50 && MustDo(*c, {"PUBSUB", "NUMSUB", channel}).elements[1].integer > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(MustDo(*c, {"PUBSUB", "NUMSUB", channel}).elements[1].integer, 0);
}

TEST(RedisClient, TimeLimitsAndRetries) {
  testing::SilentServer silent;
  const std::string base = "redis://127.0.0.1:" + std::to_string(silent.Port()) + "/0";
  auto client = [&](const std::string& query) {
    return std::move(RedisClient::New(*OptionsFromURL(*util::ParseURL(base + query)))).value();
  };

  auto once = client("?read_timeout=200ms&max_retries=-1");
  auto start = Clock::now();
  Error err = once->Ping(Context::Background());
  EXPECT_TRUE(IsTimeout(err)) << err.Text();
  EXPECT_NE(err.Text().find("i/o timeout"), std::string::npos);
  EXPECT_GE(Clock::now() - start, 190ms);
  EXPECT_LT(Clock::now() - start, 1s);

  // Timeouts are retried: three attempts of 100 ms.
  auto retried = client("?read_timeout=100ms&max_retries=2&min_retry_backoff=1ms&max_retry_backoff=2ms");
  start = Clock::now();
  EXPECT_TRUE(IsTimeout(retried->Ping(Context::Background())));
  EXPECT_GE(Clock::now() - start, 290ms);

  // The context's deadline and cancellation end a wait sooner than the limit.
  auto patient = client("?read_timeout=10s");
  start = Clock::now();
  err = patient->Ping(Context::Background().WithTimeout(100ms));
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.Text();
  EXPECT_LT(Clock::now() - start, 1s);
  const Context cancelled = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.Cancel();
  });
  err = patient->Ping(cancelled);
  canceller.join();
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.Text();
  EXPECT_EQ(patient->Stats().total_conns, 0u) << "a connection left mid-reply is closed";

  // The cancellation ends each wait at once, also through a parent context:
  // a reply the server never sends, a turn for the pool's one connection, the
  // pause before a retry.
  auto one_conn = client("?read_timeout=60s&pool_size=1&pool_timeout=60s&max_retries=-1");
  auto pausing = client("?read_timeout=20ms&max_retries=3&min_retry_backoff=60s&max_retry_backoff=60s");
  auto ping = [](RedisClient& c) { return [&c](const Context& ctx) { return c.Ping(ctx); }; };
  const auto reply = fendal::testing::MeasureCancelLatency(100ms, ping(*one_conn));
  // The one connection waits for a reply for a minute meanwhile.
  const Context holding = Context::Background().WithCancel();
  // The holder only keeps the one connection busy; its reply is not what is tested.
  std::thread holder([&] { (void)one_conn->Ping(holding); });
  for (int i = 0; i < 500 && one_conn->Stats().total_conns == 0; ++i) std::this_thread::sleep_for(2ms);
  const auto turn = fendal::testing::MeasureCancelLatency(100ms, ping(*one_conn));
  holding.Cancel();
  holder.join();
  const auto pause = fendal::testing::MeasureCancelLatency(150ms, ping(*pausing));
  const std::pair<const char*, const fendal::testing::CancelLatency*> waits[] = {
      {"reply", &reply}, {"turn", &turn}, {"pause", &pause}};
  for (const auto& [what, latency] : waits) {
    SCOPED_TRACE(what);
    for (const Error& e : latency->errors) EXPECT_TRUE(e.Is(ErrCanceled)) << e.Text();
    EXPECT_LT(latency->median, 10ms);
  }

  // Nothing listening: the dial fails at once.
  auto refused = std::move(RedisClient::New(*OptionsFromURL(
                     *util::ParseURL("redis://127.0.0.1:" + std::to_string(testing::FreePort()) + "?max_retries=-1"))))
                     .value();
  err = refused->Ping(Context::Background());
  EXPECT_TRUE(IsNetworkError(err));
  EXPECT_EQ(err.Text().rfind("dial tcp 127.0.0.1:", 0), 0u) << err.Text();
}

// A server that stopped answering still runs, when it goes on, what it was
// sent: a command that timed out is sent again only when it may run twice.
TEST(RedisClient, TimedOutCommandsRunAtMostOnce) {
  testing::RedisProcess server;
  ASSERT_TRUE(server.Start());
  auto direct = Connect(server.URL());
  auto c = Connect(server.URL("?read_timeout=200ms&max_retries=3&min_retry_backoff=1ms&max_retry_backoff=2ms"));
  ASSERT_TRUE(direct && c);
  const Context bg = Context::Background();

  struct Once {
    const char* name;
    std::function<Error()> send;
    std::vector<std::string_view> count;  // what shows how often it ran
  };
  Pipeline pipeline, transaction(true);
  pipeline.Add({"SET", "p:set", "v"});
  pipeline.Add({"RPUSH", "p:list", "x"});
  transaction.Add({"SET", "t:set", "v"});
  transaction.Add({"INCR", "t:n"});
  const Once once[] = {
      {"INCR", [&] { return c->Do(bg, {"INCR", "n"}).error(); }, {"GET", "n"}},
      {"pipeline with RPUSH", [&] { return c->Exec(bg, pipeline); }, {"LLEN", "p:list"}},
      {"transaction with INCR", [&] { return c->Exec(bg, transaction); }, {"GET", "t:n"}},
  };
  for (const Once& o : once) {
    server.Pause();
    const auto start = Clock::now();
    Error err = o.send();
    const auto took = Clock::now() - start;
    server.Resume();
    EXPECT_TRUE(IsTimeout(err)) << o.name << ": " << err.Text();
    EXPECT_LT(took, 400ms) << o.name << ": sent more than once";
    std::this_thread::sleep_for(300ms);  // the server catches up with what it was sent
    auto ran = direct->Do(bg, o.count);
    ASSERT_TRUE(ran.ok()) << ran.error().Text();
    EXPECT_EQ(ran->type == Reply::Type::kString ? ran->str : std::to_string(ran->integer), "1") << o.name << " ran";
  }

  // Reads and sets of a value are sent again and answered once it goes on.
  const std::vector<std::string_view> repeated[] = {{"GET", "n"}, {"SET", "k", "v", "EX", "60"}};
  for (const auto& argv : repeated) {
    server.Pause();
    std::thread resume([&] {
      std::this_thread::sleep_for(300ms);
      server.Resume();
    });
    auto r = c->Do(bg, argv);
    resume.join();
    EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.error().Text();
  }
}

// What a listener heard, for a test to wait on.
class Heard final : public Subscriber::Listener {
 public:
  void OnMessage(std::string payload) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(payload));
    cv_.notify_all();
  }
  void OnEnd(const Error& err, bool listened) override {
    std::lock_guard lock(mu_);
    end_ = err;
    ended_ = true;
    listened_ = listened;
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
    return messages_;
  }
  // The error that ended it, once it did.
  std::optional<std::pair<Error, bool>> WaitEnd(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
    return std::pair(end_, listened_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  Error end_;
  bool ended_ = false, listened_ = false;
};

long long NumSub(RedisClient& c, const std::string& channel) {
  return MustDo(c, {"PUBSUB", "NUMSUB", channel}).elements[1].integer;
}

// Waits until Redis counts `n` subscribers of `channel`.
bool WaitNumSub(RedisClient& c, const std::string& channel, long long n) {
  for (int i = 0; i < 250; ++i) {
    if (NumSub(c, channel) == n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Many listeners of many channels over the subscriber's few connections, and
// one connection per channel when it is told so: each listener hears every
// message of its channel while it listens, in Redis' order; a channel is
// unsubscribed once its last listener leaves.
TEST(Subscriber, ListenersShareTheirChannelsSubscriptions) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto c = Connect(url);
  ASSERT_TRUE(c);
  for (size_t per_connection : {std::numeric_limits<size_t>::max(), size_t{1}}) {
    SCOPED_TRACE(per_connection);
    auto subscriber = c->NewSubscriber({.shards = 2, .channels_per_connection = per_connection});
    const std::string prefix = "test:" + NewID() + ":";
    constexpr int kChannels = 50;
    std::vector<std::shared_ptr<Heard>> heard;
    std::vector<std::unique_ptr<Subscriber::Listening>> listening;
    // Two listeners on each channel.
    for (int i = 0; i < 2 * kChannels; ++i) {
      heard.push_back(std::make_shared<Heard>());
      listening.push_back(subscriber->Listen(prefix + std::to_string(i % kChannels), heard.back()));
    }
    for (int i = 0; i < kChannels; ++i) ASSERT_TRUE(WaitNumSub(*c, prefix + std::to_string(i), 1)) << i;
    const auto stats = subscriber->GetStats();
    EXPECT_EQ(stats.channels, size_t{kChannels});
    EXPECT_EQ(stats.listeners, size_t{2 * kChannels});
    EXPECT_EQ(stats.connections, per_connection == 1 ? size_t{kChannels} : size_t{2});

    std::vector<std::string> sent;
    for (int m = 0; m < 20; ++m) sent.push_back(std::string("m\0\r\n", 4) + std::to_string(m));
    for (const auto& m : sent)
      for (int i = 0; i < kChannels; ++i) MustDo(*c, {"PUBLISH", prefix + std::to_string(i), m});
    for (auto& h : heard) EXPECT_EQ(h->WaitFor(sent.size()), sent);

    // One of a channel's listeners leaves: the other still hears it. The last
    // one leaves: the channel is unsubscribed, the others stay.
    listening[0].reset();
    MustDo(*c, {"PUBLISH", prefix + "0", "after"});
    EXPECT_EQ(heard[kChannels]->WaitFor(sent.size() + 1).back(), "after");
    EXPECT_EQ(heard[0]->WaitFor(sent.size() + 1, 100ms).size(), sent.size());
    listening[kChannels].reset();
    EXPECT_TRUE(WaitNumSub(*c, prefix + "0", 0));
    EXPECT_EQ(NumSub(*c, prefix + "1"), 1);
    // A listener that comes back to it subscribes it again.
    auto again = std::make_shared<Heard>();
    auto back = subscriber->Listen(prefix + "0", again);
    ASSERT_TRUE(WaitNumSub(*c, prefix + "0", 1));
    MustDo(*c, {"PUBLISH", prefix + "0", "again"});
    EXPECT_EQ(again->WaitFor(1), std::vector<std::string>{"again"});
    listening.clear();
    back.reset();
    for (int i = 0; i < kChannels; ++i) EXPECT_TRUE(WaitNumSub(*c, prefix + std::to_string(i), 0)) << i;
    for (auto& h : heard) EXPECT_FALSE(h->WaitEnd(0ms)) << "leaving is no end";
  }
}

// Redis going away ends every listener of its connections with the error;
// listeners that come once it is back are served.
TEST(Subscriber, AFailedConnectionEndsItsListeners) {
  testing::RedisProcess server;
  ASSERT_TRUE(server.Start());
  auto c = Connect(server.URL("?max_retries=1&dial_timeout=500ms&min_retry_backoff=1ms"));
  ASSERT_TRUE(c);
  std::vector<std::shared_ptr<Heard>> heard;
  std::vector<std::unique_ptr<Subscriber::Listening>> listening;
  for (int i = 0; i < 10; ++i) {
    heard.push_back(std::make_shared<Heard>());
    listening.push_back(c->Listeners().Listen("ch" + std::to_string(i), heard.back()));
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(WaitNumSub(*c, "ch" + std::to_string(i), 1));
  server.Kill();
  for (auto& h : heard) {
    auto end = h->WaitEnd();
    ASSERT_TRUE(end);
    EXPECT_TRUE(IsNetworkError(end->first)) << end->first.Text();
    EXPECT_TRUE(end->second) << "it was listening";
  }
  // While Redis is away a new listener ends at once, its SUBSCRIBE failed.
  auto refused = std::make_shared<Heard>();
  auto failed = c->Listeners().Listen("ch0", refused);
  auto end = refused->WaitEnd();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->second);
  EXPECT_EQ(c->Listeners().GetStats().connections, 0u);

  ASSERT_TRUE(server.Start());
  auto later = std::make_shared<Heard>();
  auto back = c->Listeners().Listen("ch0", later);
  ASSERT_TRUE(WaitNumSub(*c, "ch0", 1));
  MustDo(*c, {"PUBLISH", "ch0", "back"});
  EXPECT_EQ(later->WaitFor(1), std::vector<std::string>{"back"});
}

// A message published the moment a new connection's subscription is
// registered can reach the client in the same read as the confirmation: it is
// heard then, not left in the connection's buffer until another arrives.
TEST(Subscriber, AMessageThatCameWithTheConfirmationIsHeard) {
  int port = 0;
  const int listener = fendal::testing::ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  std::atomic<int> served{-1};
  std::thread server([&] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;  // never dialed: the test fails below
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    const std::string both =
        "*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n"
        "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$5\r\nfirst\r\n";
    [[maybe_unused]] ssize_t n = send(c, both.data(), both.size(), MSG_NOSIGNAL);
    served = c;  // kept open: nothing else comes
  });
  Options options;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto heard = std::make_shared<Heard>();
  {
    Subscriber subscriber(
        [&](const Context& ctx, std::string_view channel) -> Result<std::unique_ptr<Subscription>> {
          auto socket = Socket::Dial(Options::Network::kTcp, addr, ctx, DeadlineAfter(1s));
          if (!socket.ok()) return socket.error();
          const std::string_view channels[] = {channel};
          return Subscription::Start(ctx, std::make_unique<Conn>(std::move(socket).value()), channels, options);
        },
        1s);
    auto listening = subscriber.Listen("ch", heard);
    EXPECT_EQ(heard->WaitFor(1, 2s), std::vector<std::string>{"first"});
  }
  server.join();
  if (served >= 0) close(served);
  close(listener);
}

// Redis stopped while the process runs: errors, no crash, and the next
// command after its return succeeds.
TEST(RedisClient, ServerGoneAndBack) {
  testing::RedisProcess server;
  ASSERT_TRUE(server.Start());
  auto c = Connect(server.URL("?max_retries=1&dial_timeout=500ms&min_retry_backoff=1ms"));
  ASSERT_TRUE(c);
  MustDo(*c, {"SET", "k", "1"});
  auto sub = c->Subscribe(Context::Background(), "ch");
  ASSERT_TRUE(sub.ok());

  server.Kill();
  auto gone = c->Do(Context::Background(), {"GET", "k"});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNetworkError(gone.error())) << gone.error().Text();
  auto ended = (*sub)->Receive(Context::Background().WithTimeout(5s));
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(IsNetworkError(ended.error())) << ended.error().Text();
  Pipeline p(true);
  p.Add({"SET", "k", "2"});
  EXPECT_TRUE(IsNetworkError(c->Exec(Context::Background(), p)));

  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(MustDo(*c, {"GET", "k"}).IsNil()) << "a fresh server, reached on the first try";
  EXPECT_FALSE(c->Exec(Context::Background(), p));
  EXPECT_EQ(MustDo(*c, {"GET", "k"}).str, "2");
}

TEST(RedisClient, PoolStatisticsUnderLoad) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto c = Connect(url + "?pool_size=4&max_retries=-1");
  ASSERT_TRUE(c);
  const PoolStats before = c->Stats();  // the start-up PING
  const std::string key = "test:" + NewID();
  constexpr int kThreads = 16, kEach = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (!c->Do(Context::Background(), {"INCR", key}).ok()) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(MustDo(*c, {"GET", key}).str, std::to_string(kThreads * kEach));
  MustDo(*c, {"DEL", key});

  const PoolStats s = c->Stats();
  EXPECT_EQ(s.hits + s.misses, before.hits + before.misses + kThreads * kEach + 2);
  EXPECT_LE(s.misses, 4u) << "never more than pool_size connections";
  EXPECT_LE(s.total_conns, 4u);
  EXPECT_EQ(s.idle_conns, s.total_conns);
  EXPECT_EQ(s.timeouts, 0u);

  // The metrics read the same figures.
  auto collector = NewPoolStatsCollector(c.get());
  std::map<std::string, std::pair<prometheus::MetricType, double>> metrics;
  for (const auto& f : collector->Collect()) {
    ASSERT_EQ(f.metric.size(), 1u);
    metrics[f.name] = {f.type, f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value
                                                                          : f.metric[0].gauge.value};
  }
  using T = prometheus::MetricType;
  const PoolStats now = c->Stats();
  EXPECT_EQ(metrics, (std::map<std::string, std::pair<T, double>>{
                         {"redis_pool_hit_total", {T::Counter, double(now.hits)}},
                         {"redis_pool_miss_total", {T::Counter, double(now.misses)}},
                         {"redis_pool_timeout_total", {T::Counter, 0}},
                         {"redis_pool_conn_total_current", {T::Gauge, double(now.total_conns)}},
                         {"redis_pool_conn_idle_current", {T::Gauge, double(now.idle_conns)}},
                         {"redis_pool_conn_stale_total", {T::Counter, 0}},
                     }));
}

// Waits (bounded) until `n` connections of the pool are taken, so a test does
// not depend on how soon its holder threads get going on a loaded machine.
void WaitForConnectionsInUse(RedisClient& c, uint32_t n) {
  for (int i = 0; i < 300; ++i) {
    const PoolStats s = c.Stats();
    if (s.total_conns - s.idle_conns >= n) return;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(RedisClient, PoolTimeoutsAndStaleConnections) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto one = Connect(url + "?pool_size=1&pool_timeout=100ms&max_retries=-1&conn_max_idle_time=300ms");
  ASSERT_TRUE(one);
  // The holder only keeps the one connection busy; its reply is not what is tested.
  std::thread holder([&] { (void)one->Do(Context::Background(), {"BLPOP", "test:" + NewID(), "0.5"}); });
  WaitForConnectionsInUse(*one, 1);
  auto waited = one->Do(Context::Background(), {"PING"});
  holder.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(ErrPoolTimeout));
  EXPECT_EQ(one->Stats().timeouts, 1u);

  std::this_thread::sleep_for(400ms);
  MustDo(*one, {"PING"});
  const PoolStats s = one->Stats();
  EXPECT_EQ(s.stale_conns, 1u) << "the connection idle beyond conn_max_idle_time was replaced";
  EXPECT_EQ(s.total_conns, 1u);
}

TEST(RedisClient, PoolSizeLimits) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  // Idle connections kept ready.
  auto ready = Connect(url + "?min_idle_conns=2&pool_size=3");
  ASSERT_TRUE(ready);
  for (int i = 0; i < 100 && ready->Stats().idle_conns < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(ready->Stats().idle_conns, 2u);
  EXPECT_LE(ready->Stats().total_conns, 3u);

  // At most one connection open, and at most one kept idle.
  auto capped = Connect(url + "?pool_size=4&max_active_conns=1&max_retries=-1");
  auto lean = Connect(url + "?pool_size=4&max_idle_conns=1");
  ASSERT_TRUE(capped && lean);
  std::vector<std::thread> holders;
  for (auto* c : {capped.get(), lean.get(), lean.get(), lean.get()})
    // Each holder only keeps a connection busy; its reply is not what is tested.
    holders.emplace_back([c] { (void)c->Do(Context::Background(), {"BLPOP", "test:" + NewID(), "0.3"}); });
  WaitForConnectionsInUse(*capped, 1);
  auto refused = capped->Do(Context::Background(), {"PING"});
  for (auto& h : holders) h.join();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrPoolExhausted));
  EXPECT_EQ(lean->Stats().idle_conns, 1u);
  EXPECT_EQ(lean->Stats().total_conns, 1u);
}

TEST(RedisClient, UnixSocketAndDatabase) {
  FENDAL_REQUIRE_ENV(unix_url, "FENDAL_TEST_REDIS_UNIX_URL");
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_URL");
  auto over_unix = Connect(unix_url + "?db=5&client_name=fendal-test");
  auto db5 = Connect(url.substr(0, url.rfind('/')) + "/5");
  auto db0 = Connect(url);
  ASSERT_TRUE(over_unix && db5 && db0);
  const std::string key = "test:" + NewID();
  MustDo(*over_unix, {"SET", key, "v"});
  EXPECT_EQ(MustDo(*db5, {"GET", key}).str, "v");
  EXPECT_TRUE(MustDo(*db0, {"GET", key}).IsNil());
  EXPECT_EQ(MustDo(*over_unix, {"CLIENT", "GETNAME"}).str, "fendal-test");
  MustDo(*db5, {"DEL", key});
}

TEST(RedisClient, Credentials) {
  FENDAL_REQUIRE_ENV(password_url, "FENDAL_TEST_REDIS_PASSWORD_URL");
  FENDAL_REQUIRE_ENV(acl_url, "FENDAL_TEST_REDIS_ACL_URL");
  auto by_password = Connect(password_url);
  auto by_user = Connect(acl_url);
  ASSERT_TRUE(by_password && by_user);
  EXPECT_EQ(MustDo(*by_password, {"ACL", "WHOAMI"}).str, "default");
  EXPECT_EQ(MustDo(*by_user, {"ACL", "WHOAMI"}).str, "fendal");

  // Refusals name the failure, never the credentials.
  const std::string wrong = "redis://fendal:not-the-password@" + acl_url.substr(acl_url.find('@') + 1);
  auto refused = OpenRedisClient(Context::Background(), wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "Failed connecting to Redis");
  EXPECT_EQ(refused.error().Cause().Text().rfind("WRONGPASS", 0), 0u) << refused.error().Cause().Text();
  EXPECT_EQ(refused.error().Cause().Text().find("not-the-password"), std::string::npos);

  auto anonymous = OpenRedisClient(Context::Background(), "redis://" + acl_url.substr(acl_url.find('@') + 1));
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.error().Cause().Text().rfind("NOAUTH", 0), 0u) << anonymous.error().Cause().Text();

  // The attach line shows where, not who.
  fendal::testing::LogCapture logs(log::Level::Info);
  auto client = NewRedisClient(Context::Background(), acl_url);
  const auto lines = logs.Take();
  ASSERT_EQ(lines.size(), 1u);
  const std::string where = acl_url.substr(acl_url.find('@') + 1);
  EXPECT_NE(lines[0].find("msg=\"Attached to Redis at " + where + "\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("fendal-user-secret"), std::string::npos);
}

TEST(RedisClient, Tls) {
  FENDAL_REQUIRE_ENV(tls_url, "FENDAL_TEST_REDIS_TLS_URL");
  FENDAL_REQUIRE_ENV(ca, "FENDAL_TEST_REDIS_TLS_CA");

  // Without the test CA the certificate does not verify.
  unsetenv("SSL_CERT_FILE");
  auto untrusted = OpenRedisClient(Context::Background(), tls_url + "?max_retries=-1");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().Cause().Text().rfind("tls: failed to verify certificate", 0), 0u)
      << untrusted.error().Cause().Text();

  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  auto c = Connect(tls_url);
  ASSERT_TRUE(c);
  const std::string key = "test:" + NewID();
  const std::string big(200000, 'x');  // more than one TLS record each way
  MustDo(*c, {"SET", key, big});
  EXPECT_EQ(MustDo(*c, {"GET", key}).str, big);
  auto sub = c->Subscribe(Context::Background(), key);
  ASSERT_TRUE(sub.ok());
  MustDo(*c, {"PUBLISH", key, "over tls"});
  auto got = (*sub)->Receive(Context::Background().WithTimeout(5s));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->payload, "over tls");
  MustDo(*c, {"DEL", key});

  // The certificate names "localhost" only: reached by address, it is refused.
  std::string by_address = tls_url;
  by_address.replace(by_address.find("localhost"), 9, "127.0.0.1");
  auto mismatch = OpenRedisClient(Context::Background(), by_address + "?max_retries=-1");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().Cause().Text().rfind("tls: failed to verify certificate", 0), 0u)
      << mismatch.error().Cause().Text();
  EXPECT_EQ(mismatch.error().Cause().Text().find("fendal-user-secret"), std::string::npos);
}

// After SENTINEL FAILOVER the client finds the new master and writes again.
TEST(RedisClient, SentinelFailover) {
  FENDAL_REQUIRE_ENV(url, "FENDAL_TEST_REDIS_SENTINEL_URL");
  auto c = Connect(url);
  ASSERT_TRUE(c);
  const std::string key = "test:" + NewID();
  MustDo(*c, {"SET", key, "before"});

  auto u = util::ParseURL(url);
  auto sentinel = Connect("redis://" + u->host);
  ASSERT_TRUE(sentinel);
  auto master = [&] { return MustDo(*sentinel, {"SENTINEL", "get-master-addr-by-name", "fendal"}).Strings(); };
  const auto before = master();

  // The sentinel must know a replica in sync before it can promote one.
  const auto until = Clock::now() + 20s;
  Error failover = Error::New("not tried");
  while (failover && Clock::now() < until) {
    auto r = sentinel->Do(Context::Background(), {"SENTINEL", "FAILOVER", "fendal"});
    failover = r.ok() ? Error() : r.error();
    if (failover) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(failover) << failover.Text();

  Error write = Error::New("not tried");
  while (write && Clock::now() < until) {
    auto r = c->Do(Context::Background(), {"SET", key, "after"});
    write = r.ok() ? Error() : r.error();
    if (!write && master() == before) write = Error::New("the failover has not happened yet");
    if (write) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(write) << write.Text();
  EXPECT_NE(master(), before);
  EXPECT_EQ(MustDo(*c, {"GET", key}).str, "after");
  EXPECT_EQ(MustDo(*c, {"ROLE"}).elements[0].str, "master");
  MustDo(*c, {"DEL", key});

  auto unknown = OpenRedisClient(Context::Background(), "redis-sentinel://" + u->host + "/no-such-master");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Cause().Text().find("no master named no-such-master"), std::string::npos)
      << unknown.error().Cause().Text();
}

// A master demoted without closing its clients answers READONLY: the client
// asks the sentinel again and writes to the new master.
TEST(RedisClient, DemotedMasterIsLeft) {
  testing::RedisProcess a;
  ASSERT_TRUE(a.Start());
  testing::RedisProcess b({"--replicaof", "127.0.0.1", std::to_string(a.Port())});
  ASSERT_TRUE(b.Start());
  auto direct_a = Connect(a.URL());
  auto direct_b = Connect(b.URL());
  ASSERT_TRUE(direct_a && direct_b);
  testing::FakeSentinel sentinel;
  sentinel.SetMasterPort(a.Port());
  auto c = RedisClient::NewFailover({"main", "127.0.0.1:" + std::to_string(sentinel.Port())});
  MustDo(*c, {"SET", "k", "1"});
  EXPECT_EQ(sentinel.Asked(), 1);

  MustDo(*direct_b, {"REPLICAOF", "NO", "ONE"});
  MustDo(*direct_a, {"REPLICAOF", "127.0.0.1", std::to_string(b.Port())});
  sentinel.SetMasterPort(b.Port());
  MustDo(*c, {"SET", "k", "2"});
  EXPECT_EQ(sentinel.Asked(), 2);
  EXPECT_EQ(MustDo(*direct_b, {"GET", "k"}).str, "2");
}

// From the first announcement of the master's failover no new request goes
// to it: requests wait until the promotion names the new master, the failover
// is abandoned (then they go to the master the sentinel names), or the
// failover's time-out passes. A request that was out as the failover began
// answers OK only once a replica confirms it has it. Announcements about
// another master change nothing.
TEST(RedisClient, FailoverFencesTheMaster) {
  testing::RedisProcess a, b;
  ASSERT_TRUE(a.Start() && b.Start());
  auto direct_a = Connect(a.URL());
  auto direct_b = Connect(b.URL());
  ASSERT_TRUE(direct_a && direct_b);
  testing::FakeSentinel sentinel(true);
  sentinel.SetMasterPort(a.Port());
  sentinel.SetFailoverTimeoutMs(5000);
  const std::string sentinel_addr = "127.0.0.1:" + std::to_string(sentinel.Port());
  auto c = RedisClient::NewFailover({"main", sentinel_addr});
  const Context bg = Context::Background();
  ASSERT_FALSE(c->Ping(bg));
  ASSERT_TRUE(sentinel.WaitForSubscribers(1));
  const std::string port_a = std::to_string(a.Port()), port_b = std::to_string(b.Port());
  const std::string master_a = "master main 127.0.0.1 " + port_a;
  const std::string replica_b = "slave 127.0.0.1:" + port_b + " 127.0.0.1 " + port_b + " @ main 127.0.0.1 " + port_a;
  auto set = [&](RedisClient& client, const std::string& key) {
    return std::async(std::launch::async,
                      [&client, key] { return client.Do(Context::Background(), {"SET", key, "v"}); });
  };
  auto waiting = [](auto& request) { return request.wait_for(200ms) == std::future_status::timeout; };
  auto answered = [](auto& request) { return request.wait_for(1s) == std::future_status::ready; };
  const auto heard = 200ms;  // time enough for the client to hear an announcement

  sentinel.Publish("+try-failover", "master other 127.0.0.1 1");
  std::this_thread::sleep_for(heard);
  auto other = set(*c, "k0");
  ASSERT_FALSE(waiting(other));
  EXPECT_TRUE(other.get().ok());

  // An INCR out while the failover begins: A has no replica to confirm it.
  a.Pause();
  auto incr = std::async(std::launch::async, [&] { return c->Do(bg, {"INCR", "n"}); });
  std::this_thread::sleep_for(heard);
  sentinel.Publish("+try-failover", master_a);
  std::this_thread::sleep_for(heard);
  auto fenced = set(*c, "k1");
  a.Resume();
  auto counted = incr.get();
  ASSERT_FALSE(counted.ok());
  EXPECT_TRUE(IsNetworkError(counted.error())) << counted.error().Text();
  EXPECT_EQ(MustDo(*direct_a, {"GET", "n"}).str, "1") << "sent once";
  EXPECT_TRUE(waiting(fenced));
  sentinel.Publish("-failover-abort-not-elected", master_a);
  ASSERT_TRUE(answered(fenced));
  EXPECT_TRUE(fenced.get().ok());
  EXPECT_EQ(MustDo(*direct_a, {"GET", "k1"}).str, "v");

  // The promotion names the new master; the switch after it changes nothing.
  sentinel.Publish("+selected-slave", replica_b);
  std::this_thread::sleep_for(heard);
  fenced = set(*c, "k2");
  EXPECT_TRUE(waiting(fenced));
  sentinel.SetMasterPort(b.Port());
  sentinel.Publish("+promoted-slave", replica_b);
  ASSERT_TRUE(answered(fenced));
  EXPECT_TRUE(fenced.get().ok());
  sentinel.Publish("+switch-master", "main 127.0.0.1 " + port_a + " 127.0.0.1 " + port_b);
  MustDo(*c, {"SET", "k3", "v"});
  for (const char* key : {"k2", "k3"}) {
    EXPECT_EQ(MustDo(*direct_b, {"GET", key}).str, "v") << key;
    EXPECT_TRUE(MustDo(*direct_a, {"GET", key}).IsNil()) << key;
  }

  // A new client, and a failover of its master B begun under the sentinel's
  // time-out of `ms`.
  size_t clients = 1;
  auto fenced_client = [&](int ms) {
    sentinel.SetFailoverTimeoutMs(ms);
    auto client = RedisClient::NewFailover({"main", sentinel_addr});
    EXPECT_FALSE(client->Ping(bg));
    EXPECT_TRUE(sentinel.WaitForSubscribers(++clients));
    sentinel.Publish("+try-failover", "master main 127.0.0.1 " + port_b);
    std::this_thread::sleep_for(heard);
    return client;
  };

  // A failover never heard of again: the fence holds for its time-out, then
  // the sentinel is asked.
  auto short_fence = fenced_client(500);
  auto start = Clock::now();
  MustDo(*short_fence, {"SET", "k4", "v"});
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(MustDo(*direct_b, {"GET", "k4"}).str, "v");

  // The sentinel's time-out is minutes by default: a request waits as long
  // as for a free connection (4 s), then fails unsent.
  auto long_fence = fenced_client(180000);
  start = Clock::now();
  auto refused = std::async(std::launch::async, [&] { return long_fence->Do(bg, {"INCR", "k5"}); });
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  EXPECT_GE(Clock::now() - start, 3s);
  auto counted_later = refused.get();
  ASSERT_FALSE(counted_later.ok());
  EXPECT_NE(counted_later.error().Text().find("failover of main is under way"), std::string::npos)
      << counted_later.error().Text();
  EXPECT_TRUE(MustDo(*direct_b, {"GET", "k5"}).IsNil());
  sentinel.Publish("-failover-abort-not-elected", "master main 127.0.0.1 " + port_b);
  std::this_thread::sleep_for(heard);
  EXPECT_EQ(MustDo(*long_fence, {"INCR", "k5"}).integer, 1);
}

// Writes running through SENTINEL FAILOVER. The old master goes on taking
// writes after its replica's promotion and drops them when it is demoted, so
// none may reach it from the failover's start to the switch. Every write
// answered OK is on the new master; a write may fail with an error, and one
// that is not safe to send twice (INCR) runs at most once.
TEST(RedisClient, FailoverLosesNoAcknowledgedWrite) {
  testing::RedisProcess master({"--repl-diskless-sync-delay", "0"});
  ASSERT_TRUE(master.Start());
  testing::RedisProcess replica({"--replicaof", "127.0.0.1", std::to_string(master.Port())});
  ASSERT_TRUE(replica.Start());
  auto old_master = Connect(master.URL());
  auto new_master = Connect(replica.URL());
  ASSERT_TRUE(old_master && new_master && testing::WaitForReplication(*old_master, *new_master));
  auto sentinel_process = testing::RedisProcess::Sentinel(
      master.Port(), "sentinel down-after-milliseconds main 1000\nsentinel failover-timeout main 3000\n");
  ASSERT_TRUE(sentinel_process->Start());
  auto sentinel = Connect(sentinel_process->URL());
  ASSERT_TRUE(sentinel);
  const Context bg = Context::Background();
  auto announcements = sentinel->Subscribe(bg, "+switch-master");
  ASSERT_TRUE(announcements.ok());
  auto c = RedisClient::NewFailover({"main", "127.0.0.1:" + std::to_string(sentinel_process->Port())});
  ASSERT_FALSE(c->Ping(bg));
  auto subscribed_before = c->Subscribe(bg, "ch");
  ASSERT_TRUE(subscribed_before.ok());
  auto listener_before = std::make_shared<Heard>();
  auto listening_before = c->Listeners().Listen("ch", listener_before);

  struct Write {
    Clock::time_point sent, answered;
    bool ok;
  };
  constexpr int kWriters = 4;
  std::vector<std::vector<Write>> writes(kWriters);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Key i of writer w is set to "v" when i is even, counted up from nothing
  // when it is odd.
  auto key = [](int w, size_t i) { return "w" + std::to_string(w) + ":" + std::to_string(i); };
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (size_t i = 0; !stop; ++i) {
        const std::string k = key(w, i);
        const auto sent = Clock::now();
        const bool ok = (i % 2 ? c->Do(bg, {"INCR", k}) : c->Do(bg, {"SET", k, "v"})).ok();
        writes[w].push_back({sent, Clock::now(), ok});
        std::this_thread::sleep_for(1ms);
      }
    });

  // Some writes go before the failover, which the sentinel accepts once it
  // knows a replica in sync.
  std::this_thread::sleep_for(200ms);
  Clock::time_point asked;
  Error failover = Error::New("not tried");
  for (const auto until = Clock::now() + 20s; failover && Clock::now() < until;) {
    asked = Clock::now();
    auto r = sentinel->Do(bg, {"SENTINEL", "FAILOVER", "main"});
    failover = r.ok() ? Error() : r.error();
    if (failover) std::this_thread::sleep_for(100ms);
  }
  auto announced = (*announcements)->Receive(bg.WithTimeout(20s));
  const Clock::time_point heard = Clock::now();
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_FALSE(failover) << failover.Text();
  ASSERT_TRUE(announced.ok()) << announced.error().Text();
  EXPECT_EQ(MustDo(*sentinel, {"SENTINEL", "get-master-addr-by-name", "main"}).Strings(),
            (std::vector<std::string>{"127.0.0.1", std::to_string(replica.Port())}));
  EXPECT_EQ(MustDo(*new_master, {"ROLE"}).elements[0].str, "master");

  // A subscription to the old master would hear nothing published now: it
  // ended at the switch, and a new one reaches the new master.
  auto ended = (*subscribed_before)->Receive(bg.WithTimeout(5s));
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(IsNetworkError(ended.error())) << ended.error().Text();
  // So did the listeners of the subscriber's connection to it.
  auto listener_ended = listener_before->WaitEnd();
  ASSERT_TRUE(listener_ended);
  EXPECT_TRUE(IsNetworkError(listener_ended->first)) << listener_ended->first.Text();
  auto subscribed_after = c->Subscribe(bg, "ch");
  ASSERT_TRUE(subscribed_after.ok());
  auto listener_after = std::make_shared<Heard>();
  auto listening_after = c->Listeners().Listen("ch", listener_after);
  ASSERT_TRUE(WaitNumSub(*new_master, "ch", 2));
  EXPECT_EQ(MustDo(*c, {"PUBLISH", "ch", "m"}).integer, 2);
  auto heard_after = (*subscribed_after)->Receive(bg.WithTimeout(5s));
  ASSERT_TRUE(heard_after.ok()) << heard_after.error().Text();
  EXPECT_EQ(heard_after->payload, "m");
  EXPECT_EQ(listener_after->WaitFor(1), std::vector<std::string>{"m"});

  int lost = 0, doubled = 0, failed = 0, kept_after = 0;
  std::string first_lost;
  Duration longest{0};
  Clock::time_point first_failure = Clock::time_point::max(), last_failure{};
  for (int w = 0; w < kWriters; ++w) {
    Pipeline reads;
    for (size_t i = 0; i < writes[w].size(); ++i) reads.Add({"GET", key(w, i)});
    ASSERT_FALSE(new_master->Exec(bg, reads));
    for (size_t i = 0; i < writes[w].size(); ++i) {
      const Write& write = writes[w][i];
      const Reply& stored = reads.Replies()[i];
      const std::string want = i % 2 ? "1" : "v";
      doubled += !stored.IsNil() && stored.str != want;
      if (!write.ok) {
        ++failed;
        first_failure = std::min(first_failure, write.sent);
        last_failure = std::max(last_failure, write.answered);
        continue;
      }
      longest = std::max<Duration>(longest, write.answered - write.sent);
      if (stored.str != want && lost++ == 0)
        first_lost = key(w, i) + ", answered " + std::to_string((write.answered - asked) / 1ms) +
                     " ms after the failover was asked for";
      kept_after += write.sent > heard;
    }
  }
  EXPECT_EQ(lost, 0) << "answered OK and not on the new master, the first: " << first_lost;
  EXPECT_EQ(doubled, 0) << "a counted write ran twice";
  EXPECT_GT(kept_after, 0) << "no write succeeded after the switch";
  using std::chrono::duration_cast, std::chrono::milliseconds;
  std::printf("switch announced %lld ms after the failover was asked for; the longest write answered OK took "
              "%lld ms; %d writes failed, over %lld ms\n",
              static_cast<long long>(duration_cast<milliseconds>(heard - asked).count()),
              static_cast<long long>(duration_cast<milliseconds>(longest).count()), failed,
              static_cast<long long>(failed ? duration_cast<milliseconds>(last_failure - first_failure).count() : 0));
}

}  // namespace
}  // namespace fendal::redis
