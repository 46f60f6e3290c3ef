#include "redis/sentinel.h"

#include <sstream>
#include <vector>

#include "redis/client.h"

namespace fendal::redis {
namespace {

// Announced as "<master name> <old ip> <old port> <new ip> <new port>".
constexpr std::string_view kSwitchMaster = "+switch-master";
// The pause before subscribing again after the sentinel's connection failed.
constexpr auto kResubscribePause = std::chrono::seconds(1);
constexpr auto kStopCheck = std::chrono::milliseconds(100);

std::string JoinHostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

SentinelResolver::SentinelResolver(SentinelOptions sentinel, Options options)
    : sentinel_(std::move(sentinel)), options_(std::move(options)) {}

SentinelResolver::~SentinelResolver() { StopFollowing(); }

void SentinelResolver::Forget() {
  std::lock_guard lock(mu_);
  master_.reset();
}

Result<std::string> SentinelResolver::AskSentinel(const Context& ctx) {
  auto conn = DialConn(ctx, options_, sentinel_.sentinel_addr, nullptr);
  if (!conn.ok()) return Error::Wrap(conn.error(), "redis: sentinel unreachable: " + conn.error().Text());
  std::string request;
  AppendCommand(&request, {"SENTINEL", "get-master-addr-by-name", sentinel_.master_name});
  std::vector<Reply> replies;
  if (Error err = (*conn)->RoundTrip(ctx, request, 1, &replies, options_.read_timeout, options_.write_timeout))
    return Error::Wrap(err, "redis: sentinel unreachable: " + err.Text());
  const Reply& r = replies[0];
  if (r.IsError()) return ServerError(r.str);
  if (r.type != Reply::Type::kArray || r.elements.size() != 2)
    return Error::Wrap(ErrNetwork, "redis: the sentinel knows no master named " + sentinel_.master_name);
  return JoinHostPort(r.elements[0].str, r.elements[1].str);
}

Result<SentinelResolver::Master> SentinelResolver::CurrentMaster(const Context& ctx) {
  uint64_t seen;
  {
    std::lock_guard lock(mu_);
    if (master_) return Master{*master_, switches_};
    seen = switches_;
  }
  auto addr = AskSentinel(ctx);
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

void SentinelResolver::Switch(std::string addr) {
  uint64_t switches;
  {
    std::lock_guard lock(mu_);
    master_ = std::move(addr);
    switches = ++switches_;
  }
  subscribers_->CutBefore(switches);
  switched_();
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
  while (!watch_ctx_.Err()) {
    WatchOnce();
    const auto until = Clock::now() + kResubscribePause;
    while (!watch_ctx_.Err() && Clock::now() < until) std::this_thread::sleep_for(kStopCheck);
  }
}

void SentinelResolver::WatchOnce() {
  const Context& ctx = watch_ctx_;
  auto conn = DialConn(ctx, options_, sentinel_.sentinel_addr, nullptr);
  if (!conn.ok()) return;
  auto subscription = Subscription::Start(ctx, std::move(conn).value(), kSwitchMaster, options_);
  if (!subscription.ok()) return;

  // Switches announced before the subscription was made were not heard.
  if (auto addr = AskSentinel(ctx); addr.ok()) {
    bool moved;
    {
      std::lock_guard lock(mu_);
      moved = master_ && *master_ != *addr;
    }
    if (moved) Switch(std::move(addr).value());
  }
  for (;;) {
    auto message = (*subscription)->Receive(ctx);
    if (!message.ok()) return;
    std::istringstream in(message->payload);
    std::string name, old_host, old_port, host, port;
    if (in >> name >> old_host >> old_port >> host >> port && name == sentinel_.master_name)
      Switch(JoinHostPort(host, port));
  }
}

}  // namespace fendal::redis
