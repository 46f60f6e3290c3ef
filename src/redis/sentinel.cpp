#include "redis/sentinel.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>
#include <vector>

#include "redis/client.h"
#include "util/before_blocking.h"
#include "util/thread_name.h"

namespace fendal::redis {
namespace {

// The announcements followed, each about one master. Up to the replica's
// promotion a failover's steps fence the master ("master <name> <ip> <port>",
// or "slave <ip>:<port> <ip> <port> @ <name> <ip> <port>" for the replica
// chosen); the replica's promotion (in the second form) and the switch
// ("<name> <old ip> <old port> <new ip> <new port>") name the new master; an
// abort (in the first form) leaves the old one.
constexpr std::string_view kFailoverSteps[] = {"+try-failover",
                                               "+elected-leader",
                                               "+failover-state-select-slave",
                                               "+selected-slave",
                                               "+failover-state-send-slaveof-noone",
                                               "+failover-state-wait-promotion"};
constexpr std::string_view kPromoted = "+promoted-slave";
constexpr std::string_view kSwitchMaster = "+switch-master";
constexpr std::string_view kAborts[] = {"-failover-abort-not-elected", "-failover-abort-no-good-slave",
                                        "-failover-abort-slave-timeout"};
// The sentinel's own default, until its setting is read.
constexpr Duration kDefaultFailoverTimeout = std::chrono::minutes(3);
// The pause before subscribing again after the sentinel's connection failed.
constexpr auto kResubscribePause = std::chrono::seconds(1);
// The longest single wait at the fence: a far time point is no timeout the
// system takes.
constexpr auto kLongestWait = std::chrono::hours(1);

std::string JoinHostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

SentinelResolver::SentinelResolver(SentinelOptions sentinel, Options options)
    : sentinel_(std::move(sentinel)), options_(std::move(options)), fence_limit_(kDefaultFailoverTimeout) {}

SentinelResolver::~SentinelResolver() { StopFollowing(); }

void SentinelResolver::Forget() {
  std::lock_guard lock(mu_);
  master_.reset();
}

Result<Reply> SentinelResolver::AskSentinel(const Context& ctx, std::initializer_list<std::string_view> argv) {
  auto conn = DialConn(ctx, options_, sentinel_.sentinel_addr, nullptr);
  if (!conn.ok()) return Error::Wrap(conn.error(), "redis: sentinel unreachable: " + conn.error().Text());
  std::string request;
  AppendCommand(&request, argv);
  std::vector<Reply> replies;
  if (Error err = (*conn)->RoundTrip(ctx, request, 1, &replies, options_.read_timeout, options_.write_timeout))
    return Error::Wrap(err, "redis: sentinel unreachable: " + err.Text());
  if (replies[0].IsError()) return ServerError(replies[0].str);
  return std::move(replies[0]);
}

Result<std::string> SentinelResolver::AskMasterAddr(const Context& ctx) {
  auto r = AskSentinel(ctx, {"SENTINEL", "get-master-addr-by-name", sentinel_.master_name});
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kArray || r->elements.size() != 2)
    return Error::Wrap(ErrNetwork, "redis: the sentinel knows no master named " + sentinel_.master_name);
  return JoinHostPort(r->elements[0].str, r->elements[1].str);
}

Result<SentinelResolver::Master> SentinelResolver::CurrentMaster(const Context& ctx) {
  uint64_t seen;
  {
    std::lock_guard lock(mu_);
    if (master_) return Master{*master_, switches_};
    seen = switches_;
  }
  auto addr = AskMasterAddr(ctx);
  if (!addr.ok()) return addr.error();
  std::lock_guard lock(mu_);
  if (switches_ != seen) {
    // A switch announced meanwhile is newer than the answer.
    if (master_) return Master{*master_, switches_};
    return Error::Wrap(ErrNetwork, "redis: the master of " + sentinel_.master_name + " changed while it was asked");
  }
  master_ = *addr;
  return Master{std::move(addr).value(), switches_};
}

Result<std::unique_ptr<Conn>> SentinelResolver::Dial(const Context& ctx) {
  auto master = CurrentMaster(ctx);
  if (!master.ok()) return master.error();
  const std::string& addr = master->addr;
  auto conn = DialConn(ctx, options_, addr, nullptr);
  if (!conn.ok()) {
    Forget();
    return conn.error();
  }
  std::string request;
  AppendCommand(&request, {"ROLE"});
  std::vector<Reply> replies;
  if (Error err = (*conn)->RoundTrip(ctx, request, 1, &replies, options_.read_timeout, options_.write_timeout)) {
    Forget();
    return err;
  }
  const Reply& role = replies[0];
  if (role.type != Reply::Type::kArray || role.elements.empty() || role.elements[0].str != "master") {
    // The sentinel's answer is out of date (a failover is under way).
    Forget();
    return Error::Wrap(ErrNetwork, "redis: " + addr + " is not the master of " + sentinel_.master_name);
  }
  (*conn)->master_switches = master->switches;
  return conn;
}

bool SentinelResolver::Replaced(const Conn& conn) {
  std::lock_guard lock(mu_);
  return conn.master_switches != switches_;
}

void SentinelResolver::Subscribers::Add(Conn* conn) {
  std::lock_guard lock(mu_);
  conns_.push_back(conn);
}

void SentinelResolver::Subscribers::Remove(Conn* conn) {
  std::lock_guard lock(mu_);
  std::erase(conns_, conn);
}

void SentinelResolver::Subscribers::CutBefore(uint64_t switches) {
  // Under the lock: a subscription leaves the set before it closes its
  // connection.
  std::lock_guard lock(mu_);
  for (Conn* conn : conns_)
    if (conn->master_switches < switches) conn->Cut();
}

void SentinelResolver::Switch(std::string addr, std::optional<uint64_t> seen) {
  std::optional<uint64_t> switches;
  {
    std::lock_guard lock(mu_);
    // An answer of the sentinel replaces only the master it was asked about.
    if (seen && (*seen != switches_ || !master_ || *master_ == addr)) return;
    // The promotion may have named it before the switch.
    if (master_ != addr) {
      master_ = std::move(addr);
      switches = ++switches_;
    }
  }
  if (switches) {
    subscribers_->CutBefore(*switches);
    if (switched_) switched_();
  }
  // Only now: a request let through before the pool was renewed could take
  // a connection to the old master.
  Lift();
}

void SentinelResolver::Recheck(const Context& ctx) {
  uint64_t seen;
  {
    std::lock_guard lock(mu_);
    seen = switches_;
  }
  if (auto addr = AskMasterAddr(ctx); addr.ok()) Switch(std::move(addr).value(), seen);
}

void SentinelResolver::Raise() {
  std::lock_guard lock(mu_);
  if (!fenced_) ++fences_;
  fenced_ = true;
  fence_until_ = Clock::now() + fence_limit_;
}

void SentinelResolver::Lift() {
  std::lock_guard lock(mu_);
  fenced_ = false;
  lifted_.notify_all();
}

Result<uint64_t> SentinelResolver::Pass(const Context& ctx, Clock::time_point until) {
  // Ends the wait at the fence at the request's cancellation; registered only
  // when the master is fenced, and let go after the lock.
  auto wake = [this] {
    std::lock_guard lock(mu_);
    lifted_.notify_all();
  };
  std::optional<OnCancel<decltype(wake)>> woken;
  std::unique_lock lock(mu_);
  while (fenced_) {
    if (!woken) {
      lock.unlock();
      BeforeBlocking();
      woken.emplace(ctx, wake);
      lock.lock();
      continue;
    }
    if (Error err = ctx.Err()) return err;
    const auto now = Clock::now();
    if (now >= fence_until_) {
      // Neither the new master nor an abort was heard in time: the sentinel
      // or the subscription may be lost.
      fenced_ = false;
      lifted_.notify_all();
      lock.unlock();
      Recheck(ctx);
      lock.lock();
      continue;
    }
    // The failover's time-out is minutes by default: a request waits no
    // longer than it would for a connection.
    if (now >= until)
      return Error::New("redis: the failover of " + sentinel_.master_name + " is under way");
    auto wake_at = std::min({fence_until_, until, now + kLongestWait});
    if (auto deadline = ctx.Deadline()) wake_at = std::min(wake_at, *deadline);
    lifted_.wait_until(lock, wake_at, [&] { return !fenced_ || ctx.Done(); });
  }
  return fences_;
}

uint64_t SentinelResolver::Fences() {
  std::lock_guard lock(mu_);
  return fences_;
}

void SentinelResolver::Follow(std::function<void()> switched) {
  switched_ = std::move(switched);
  watcher_ = std::thread([this] { Watch(); });
}

void SentinelResolver::StopFollowing() {
  watch_ctx_.Cancel();
  if (watcher_.joinable()) watcher_.join();
}

void SentinelResolver::Watch() {
  NameThisThread("redis-sentinel");
  while (!watch_ctx_.Err()) {
    WatchOnce();
    (void)watch_ctx_.SleepFor(kResubscribePause);  // the loop looks at it
  }
}

void SentinelResolver::Catchup(const Context& ctx) {
  // Field and value pairs.
  if (auto r = AskSentinel(ctx, {"SENTINEL", "MASTER", sentinel_.master_name});
      r.ok() && r->type == Reply::Type::kArray) {
    bool under_way = false;
    for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
      const std::string& field = r->elements[i].str;
      const std::string& value = r->elements[i + 1].str;
      int64_t ms = 0;
      if (field == "flags") {
        under_way = value.find("failover_in_progress") != std::string::npos;
      } else if (field == "failover-timeout" &&
                 std::from_chars(value.data(), value.data() + value.size(), ms).ec == std::errc() && ms > 0) {
        std::lock_guard lock(mu_);
        fence_limit_ = std::chrono::milliseconds(ms);
      }
    }
    if (under_way) Raise();
    else Lift();
  }
  Recheck(ctx);
}

void SentinelResolver::Heard(const Context& ctx, std::string_view channel, const std::string& payload) {
  std::istringstream in(payload);
  std::string name, host, port;
  if (channel == kSwitchMaster) {
    std::string old_host, old_port;
    if (in >> name >> old_host >> old_port >> host >> port && name == sentinel_.master_name)
      Switch(JoinHostPort(host, port));
    return;
  }
  std::string kind, at;
  if (!(in >> kind >> name >> host >> port)) return;
  if (kind != "master" && !(in >> at >> name && at == "@")) return;
  if (name != sentinel_.master_name) return;
  if (channel == kPromoted) {
    Switch(JoinHostPort(host, port));
  } else if (std::find(std::begin(kAborts), std::end(kAborts), channel) != std::end(kAborts)) {
    Recheck(ctx);
    Lift();
  } else {
    Raise();
  }
}

void SentinelResolver::WatchOnce() {
  const Context& ctx = watch_ctx_;
  auto conn = DialConn(ctx, options_, sentinel_.sentinel_addr, nullptr);
  if (!conn.ok()) return;
  std::vector<std::string_view> channels(std::begin(kFailoverSteps), std::end(kFailoverSteps));
  channels.insert(channels.end(), {kPromoted, kSwitchMaster});
  channels.insert(channels.end(), std::begin(kAborts), std::end(kAborts));
  auto subscription = Subscription::Start(ctx, std::move(conn).value(), channels, options_);
  if (!subscription.ok()) return;
  // What was announced before the subscription was made was not heard.
  Catchup(ctx);
  for (;;) {
    auto message = (*subscription)->Receive(ctx);
    if (!message.ok()) return;
    Heard(ctx, message->channel, message->payload);
  }
}

}  // namespace fendal::redis
