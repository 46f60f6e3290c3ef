#include "redis/sentinel.h"

namespace fendal::redis {

SentinelResolver::SentinelResolver(SentinelOptions sentinel, Options options)
    : sentinel_(std::move(sentinel)), options_(std::move(options)) {}

void SentinelResolver::Forget() {
  std::lock_guard lock(mu_);
  master_.reset();
}

Result<std::string> SentinelResolver::MasterAddr(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (master_) return *master_;
  }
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
  const std::string& host = r.elements[0].str;
  std::string addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + r.elements[1].str;
  std::lock_guard lock(mu_);
  master_ = addr;
  return addr;
}

Result<std::unique_ptr<Conn>> SentinelResolver::Dial(const Context& ctx) {
  auto addr = MasterAddr(ctx);
  if (!addr.ok()) return addr.error();
  auto conn = DialConn(ctx, options_, *addr, nullptr);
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
    return Error::Wrap(ErrNetwork, "redis: " + *addr + " is not the master of " + sentinel_.master_name);
  }
  return conn;
}

}  // namespace fendal::redis
