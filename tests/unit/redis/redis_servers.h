#pragma once
// What the Redis tests run against: the shared test servers (their locations
// in FENDAL_TEST_REDIS_*), a Redis of the test's own that it may stop and
// start, and a proxy that cuts a connection at a chosen point.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redis/client.h"

namespace fendal::redis::testing {

// The variable's value, or empty text.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

#define FENDAL_REQUIRE_ENV(var, name)                          \
  const std::string var = ::fendal::redis::testing::Env(name); \
  if (var.empty()) GTEST_SKIP() << name " is not set"

// A client of `url` (which must connect), for the tests.
std::unique_ptr<RedisClient> Connect(const std::string& url);

// A loopback port nothing listens on right now.
int FreePort();

// A redis-server of the test's own on a fixed loopback port.
class RedisProcess {
 public:
  explicit RedisProcess(std::vector<std::string> extra_args = {});
  // A sentinel that watches the master on `master_port` as "main"; `config`
  // holds further lines of its configuration.
  static std::unique_ptr<RedisProcess> Sentinel(int master_port, const std::string& config);
  ~RedisProcess();
  // Starts the server and waits until it answers; false when it does not.
  bool Start();
  // Ends the server at once (SIGKILL) and waits for it.
  void Kill();
  // Stops the server (SIGSTOP) and lets it go on (SIGCONT): meanwhile the
  // system accepts its connections and takes what is sent, and nothing is
  // answered.
  void Pause();
  void Resume();
  int Port() const { return port_; }
  std::string URL(const std::string& query = "") const;

 private:
  int port_;
  std::vector<std::string> extra_args_;
  std::string config_file_;  // a sentinel's, which it rewrites
  std::string dump_file_;    // in /tmp
  int pid_ = -1;
};

// Waits (bounded) until a write to `master` can be read from `replica`. A
// replica that has just synchronised is sent the writes that followed only
// once it first acknowledges, up to a second later: until then it has none
// of them.
bool WaitForReplication(RedisClient& master, RedisClient& replica);

// A TCP proxy to a Redis server. Bytes from the server pass unchanged; bytes
// to the server pass until `cut_before` appears in them, when the proxy
// sends what came before it, closes its side towards the server (which then
// sees the connection end), and closes the client's connection.
class CuttingProxy {
 public:
  CuttingProxy(int upstream_port, std::string cut_before);
  ~CuttingProxy();
  int Port() const { return port_; }
  // How many client connections were cut.
  int Cuts() const { return cuts_.load(); }

 private:
  void Serve(int client);
  int listener_ = -1;
  int port_ = 0;
  int upstream_port_;
  std::string cut_before_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A listener that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<int> accepted_;
};

// A stand-in for a Sentinel: every question of the master's address gets the
// one it is told to give, SENTINEL MASTER answers that no failover is under
// way and the failover time-out it is told. One that `announces` takes
// subscriptions and publishes what the test says; otherwise it refuses them.
class FakeSentinel {
 public:
  explicit FakeSentinel(bool announces = false);
  ~FakeSentinel();
  int Port() const { return port_; }
  void SetMasterPort(int port) { master_port_ = port; }
  void SetFailoverTimeoutMs(int ms) { failover_timeout_ms_ = ms; }
  // The questions of the master's address so far.
  int Asked() const { return asked_.load(); }
  // Waits (bounded) until `n` subscribers are there; false when they do not
  // come.
  bool WaitForSubscribers(size_t n);
  // Sends `payload` on `channel` to every subscriber.
  void Publish(const std::string& channel, const std::string& payload);

 private:
  void Serve(int conn);
  const bool announces_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> master_port_{0};
  std::atomic<int> failover_timeout_ms_{180000};
  std::atomic<int> asked_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> subscribers_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // one per connection, joined at the end
};

}  // namespace fendal::redis::testing
