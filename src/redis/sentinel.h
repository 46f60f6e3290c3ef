#pragma once
// Finding the master through a Redis Sentinel: its address is asked of the
// sentinel, every new connection checks with ROLE that the server it reached
// is the master, and the address is asked again after a connection error or
// a READONLY reply (the master was demoted).
#include <mutex>
#include <optional>
#include <string>

#include "redis/conn.h"
#include "redis/options.h"

namespace fendal::redis {

class SentinelResolver {
 public:
  // `options` are those of the connections to the sentinel and to the master
  // (defaults: no credentials, database 0).
  SentinelResolver(SentinelOptions sentinel, Options options);

  // The known master address, or the sentinel's answer when none is known.
  Result<std::string> MasterAddr(const Context& ctx);
  // Forgets the master address, so that the next connection asks again.
  void Forget();

  // A new connection to the master, checked with ROLE.
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx);

 private:
  const SentinelOptions sentinel_;
  const Options options_;
  std::mutex mu_;
  std::optional<std::string> master_;
};

}  // namespace fendal::redis
