/*
 * Runs real redis-server processes for tests and puts small loopback servers in front of or in
 * place of them, to produce failures on demand. A process can be started, frozen, resumed and
 * killed on one port, while the socket servers cut a connection at a chosen text, never answer, or
 * play a sentinel. Each socket server has an acceptor thread that polls a stop flag. Destructors
 * set the flag, join the acceptor so that no connection is added any more, and only then join the
 * workers and close descriptors.
 */
#include "support/redis_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "support/loopback.h"

namespace fendal::redis::testing {
namespace {

using fendal::testing::DialLoopback;
using fendal::testing::ListenLoopback;

// Accepts with a bounded wait, so that the acceptor sees `stop`.
int AcceptUnless(int listener, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    // Waits 50 ms at most before looking at the flag again, which bounds how long a destructor
    // waits for an idle acceptor.
    if (poll(&p, 1, 50) > 0) return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return -1;
}

}  // namespace

std::unique_ptr<RedisClient> Connect(const std::string& url) {
  auto client = OpenRedisClient(Context::Background(), url);
  EXPECT_TRUE(client.ok()) << client.error().Text() << ": " << client.error().Cause().Text();
  return client.ok() ? std::move(client).value() : nullptr;
}

// The system picks the port, and closing the listener frees it again. Another process may take it
// before the server binds it, which is why Start checks who answers.
int FreePort() {
  int port = 0;
  close(ListenLoopback(&port));
  return port;
}

// The port is chosen here and not in Start, so URL is valid before the server runs and stays the
// same across restarts.
RedisProcess::RedisProcess(std::vector<std::string> extra_args)
    : port_(FreePort()), extra_args_(std::move(extra_args)) {}

std::unique_ptr<RedisProcess> RedisProcess::Sentinel(int master_port, const std::string& config) {
  auto sentinel = std::make_unique<RedisProcess>();
  // mkstemp replaces the X's to make a name of its own for each sentinel. The file must stay while
  // the process lives, since a sentinel rewrites its configuration; the destructor removes it.
  char path[] = "/tmp/fendal-sentinel-XXXXXX";
  const int fd = mkstemp(path);
  const std::string text = "sentinel monitor main 127.0.0.1 " + std::to_string(master_port) + " 1\n" + config;
  const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  EXPECT_TRUE(written) << "cannot write the sentinel's configuration";
  sentinel->config_file_ = path;
  return sentinel;
}

RedisProcess::~RedisProcess() {
  // The process goes first, so that it cannot write either file again after the removal.
  Kill();
  if (!config_file_.empty()) unlink(config_file_.c_str());
  if (!dump_file_.empty()) unlink(("/tmp/" + dump_file_).c_str());
}

std::string RedisProcess::URL(const std::string& query) const {
  return "redis://127.0.0.1:" + std::to_string(port_) + "/0" + query;
}

bool RedisProcess::Start() {
  std::vector<std::string> args{"redis-server"};
  // redis-server takes a configuration file only as its first argument, ahead of the options.
  if (!config_file_.empty()) args.insert(args.end(), {config_file_, "--sentinel"});
  // A replica keeps what it received in its file, which a server loads when it
  // starts: each has a file of its own, none left from before.
  dump_file_ = "fendal-test-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".rdb";
  unlink(("/tmp/" + dump_file_).c_str());
  args.insert(args.end(), {"--bind", "127.0.0.1", "--port", std::to_string(port_), "--save", "", "--appendonly", "no",
                           "--daemonize", "no", "--dir", "/tmp", "--dbfilename", dump_file_});
  // Last, so that a caller's option overrides the same one above.
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change from here until the exec.
  // Building them before the fork also spares the child any allocation, which could hang if
  // another thread held the allocator's lock.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A server left behind by a test process that died would live on, and a
  // sentinel among them would reconfigure whatever later takes the ports it
  // watches: each server ends with the test process.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; a changed parent id shows
    // that case.
    if (getppid() != parent) _exit(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp("redis-server", argv.data());
    // Reached only when exec fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and the parent's waitpid below then makes Start return false.
    _exit(127);
  }
  if (pid_ < 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // Gone: the port was taken meanwhile, and what answers there is not it.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (auto client = OpenRedisClient(Context::Background(), URL("?max_retries=-1")); client.ok()) {
      // It may answer before it finds the port taken and ends.
      auto info = (*client)->Info(Context::Background(), "server");
      // The carriage return ends the number, so that process 123 is not found in
      // "process_id:1234".
      return info.ok() && info->find("process_id:" + std::to_string(pid_) + "\r") != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The process is still recorded here, so Kill or the destructor ends it.
  return false;
}

void RedisProcess::Kill() {
  // Also keeps kill from getting -1, which would signal every process it may reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Reaps the process, so that it is gone, and its port released, before a new Start.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void RedisProcess::Pause() {
  // The kernel still completes connections to a stopped process, so clients can connect but get no
  // reply.
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void RedisProcess::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

bool WaitForReplication(RedisClient& master, RedisClient& replica) {
  const Context bg = Context::Background();
  if (!master.Do(bg, {"SET", "replicated", "1"}).ok()) return false;
  for (int i = 0; i < 500; ++i) {
    // A failed read counts as not yet replicated and is tried again, for about 10 s in all (500
    // times 20 ms).
    if (auto got = replica.Do(bg, {"GET", "replicated"}); got.ok() && got->str == "1") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

CuttingProxy::CuttingProxy(int upstream_port, std::string cut_before)
    : upstream_port_(upstream_port), cut_before_(std::move(cut_before)) {
  listener_ = ListenLoopback(&port_);
  acceptor_ = std::thread([this] {
    for (int c; (c = AcceptUnless(listener_, stop_)) >= 0;) workers_.emplace_back([this, c] { Serve(c); });
  });
}

CuttingProxy::~CuttingProxy() {
  stop_ = true;
  acceptor_.join();
  for (auto& w : workers_) w.join();
  close(listener_);
}

void CuttingProxy::Serve(int client) {
  const int upstream = DialLoopback(upstream_port_);
  if (upstream < 0) {
    close(client);
    return;
  }
  std::string seen;  // what went to the server, to find the cut across reads
  bool cut = false;
  char buf[65536];
  while (!stop_ && !cut) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    // Tests for any event, not just data: a hang-up or error also leads to recv, whose result ends
    // the loop.
    if (p[1].revents) {
      ssize_t n = recv(upstream, buf, sizeof buf, 0);
      if (n <= 0) break;
      send(client, buf, n, MSG_NOSIGNAL);
    }
    if (p[0].revents) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      const size_t before = seen.size();
      seen.append(buf, n);
      size_t at = seen.find(cut_before_);
      if (at == std::string::npos) {
        send(upstream, buf, n, MSG_NOSIGNAL);
        continue;
      }
      // Passes on only what precedes the match in this read. With 100 bytes seen before and a
      // match at 130, 30 bytes go on; a match at 98 began in the previous read, whose bytes have
      // already gone, so nothing is added.
      if (at > before) send(upstream, buf, at - before, MSG_NOSIGNAL);
      cut = true;
    }
  }
  if (cut) {
    ++cuts_;
    // The server reads what it got, then the end of the connection.
    shutdown(upstream, SHUT_WR);
    // Throws away the replies, so the client never learns what the server did. It ends when the
    // server closes or is quiet for 1 s, and only then does the client see its connection close.
    for (pollfd p{upstream, POLLIN, 0}; poll(&p, 1, 1000) > 0 && recv(upstream, buf, sizeof buf, 0) > 0;) {
    }
  }
  close(upstream);
  close(client);
}

SilentServer::SilentServer() {
  listener_ = ListenLoopback(&port_);
  acceptor_ = std::thread([this] {
    // Connections are kept open but neither read nor answered, so a client waits until its own
    // timeout or the destructor.
    for (int c; (c = AcceptUnless(listener_, stop_)) >= 0;) accepted_.push_back(c);
  });
}

SilentServer::~SilentServer() {
  stop_ = true;
  acceptor_.join();
  for (int c : accepted_) close(c);
  close(listener_);
}

namespace {

// A Redis bulk string: the length in bytes, then the text, each ended by CR LF. "main" becomes $4,
// CR LF, main, CR LF.
std::string Bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

}  // namespace

FakeSentinel::FakeSentinel(bool announces) : announces_(announces) {
  listener_ = ListenLoopback(&port_);
  acceptor_ = std::thread([this] {
    for (int c; (c = AcceptUnless(listener_, stop_)) >= 0;) workers_.emplace_back([this, c] { Serve(c); });
  });
}

void FakeSentinel::Serve(int c) {
  char buf[4096];
  for (pollfd p{c, POLLIN, 0}; !stop_;) {
    const int ready = poll(&p, 1, 50);
    if (ready == 0) continue;
    const ssize_t n = ready > 0 ? recv(c, buf, sizeof buf, 0) : -1;
    if (n <= 0) break;
    // The search is case-sensitive, so the lower-case address query is not taken for MASTER below.
    const std::string_view request(buf, static_cast<size_t>(n));
    std::string reply;
    if (request.find("SUBSCRIBE") != std::string_view::npos) {
      if (!announces_) {
        reply = "-ERR unknown command\r\n";
      } else {
        // "*<n>": SUBSCRIBE and n - 1 channels, each confirmed.
        for (int i = std::atoi(request.data() + 1) - 1; i > 0; --i)
          reply += "*3\r\n" + Bulk("subscribe") + Bulk("channel") + ":1\r\n";
        std::lock_guard lock(mu_);
        subscribers_.push_back(c);
      }
    } else if (request.find("get-master-addr-by-name") != std::string_view::npos) {
      ++asked_;
      // The port is read anew for each query, so a changed master shows in the next answer.
      reply = "*2\r\n" + Bulk("127.0.0.1") + Bulk(std::to_string(master_port_.load()));
    } else if (request.find("MASTER") != std::string_view::npos) {
      // A flat list of names and values: four elements make two fields.
      reply = "*4\r\n" + Bulk("flags") + Bulk("master") + Bulk("failover-timeout") +
              Bulk(std::to_string(failover_timeout_ms_.load()));
    } else {
      reply = "-ERR unknown command\r\n";
    }
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  {
    // Must precede the close: Publish sends under the same lock, and so never writes to a
    // descriptor that was closed and perhaps reused.
    std::lock_guard lock(mu_);
    std::erase(subscribers_, c);
  }
  close(c);
}

bool FakeSentinel::WaitForSubscribers(size_t n) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu_);
      // Counts SUBSCRIBE requests on connections still open, not channels. Gives up after about 5
      // s.
      if (subscribers_.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void FakeSentinel::Publish(const std::string& channel, const std::string& payload) {
  const std::string message = "*3\r\n" + Bulk("message") + Bulk(channel) + Bulk(payload);
  std::lock_guard lock(mu_);
  // Goes to each subscriber whatever channels it asked for.
  for (int c : subscribers_) send(c, message.data(), message.size(), MSG_NOSIGNAL);
}

FakeSentinel::~FakeSentinel() {
  stop_ = true;
  acceptor_.join();
  for (auto& w : workers_) w.join();
  close(listener_);
}

}  // namespace fendal::redis::testing
