// The fendal-api process as its users see it: command line, start-up and
// shutdown lines, and the gRPC side through the one port, with gRPC's own C++
// client.
#include <arpa/inet.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e/shell/process.h"
#include "fendal/store/v1/store_service.grpc.pb.h"

namespace fendal::e2e {
namespace {

using namespace std::chrono_literals;
namespace pb = ::fendal::store::v1;

const std::string kBin = FENDAL_API_BIN;
const std::string kDirectBin = FENDAL_GRPC_DIRECT_BIN;

std::unique_ptr<Process> StartServer(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), {"--port", "0"});
  return std::make_unique<Process>(kBin, args, env);
}

std::shared_ptr<grpc::Channel> Connect(int port) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

grpc::Status CallRaw(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                     const std::string& payload, std::chrono::seconds timeout = 30s) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::Slice slice(payload);
  grpc::ByteBuffer request(&slice, 1), response;
  grpc::Status status;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
    std::lock_guard lock(mu);
    status = s;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return status;
}

// A NoopRequest of exactly `size` encoded bytes: one unknown length-delimited
// field, which decodes fine.
std::string NoopRequestOfSize(size_t size) {
  auto varint_len = [](size_t v) {
    size_t n = 1;
    while (v >= 0x80) v >>= 7, n++;
    return n;
  };
  size_t body = size - 1 - 4;
  EXPECT_EQ(varint_len(body), 4u);
  std::string out;
  out.reserve(size);
  out.push_back(static_cast<char>(0x0a));  // field 1, length-delimited
  for (size_t v = body; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(body >> 21));
  out.append(body, 'x');
  EXPECT_EQ(out.size(), size);
  return out;
}

size_t IndexOfLine(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i].find(text) != std::string::npos) return i;
  return lines.size();
}

TEST(ProcessTest, HelpPrintsUsageAndExitsZero) {
  for (const char* flag : {"--help", "-h"}) {
    Process p(kBin, {flag, "--port", "0"}, {});
    ASSERT_EQ(p.Wait(30s), 0) << flag;
    EXPECT_NE(p.Stdout().find("Usage:"), std::string::npos);
    EXPECT_NE(p.Stdout().find("--metrics-store-url string"), std::string::npos);
    EXPECT_EQ(p.Stderr().find("Listening"), std::string::npos) << "help must start nothing";
  }
}

TEST(ProcessTest, RefusedCommandLineLogsFailedExecutingAndExitsOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "error=\"unknown flag: --bogus\""},
      {{"--port=70000"}, "value out of range"},
      {{"--port", "abc"}, "invalid syntax"},
      {{"--debug=maybe"}, "invalid syntax"},
      {{"--metrics-store-url"}, "error=\"flag needs an argument: --metrics-store-url\""},
  };
  for (const Case& c : cases) {
    // systemd does not apply yet: the line keeps its time.
    Process p(kBin, c.args, {{"SYSTEMD", "true"}});
    ASSERT_EQ(p.Wait(30s), 1) << c.args[0];
    auto line = p.WaitForLine("Failed executing", 1s);
    ASSERT_TRUE(line) << p.Stderr();
    EXPECT_EQ(line->rfind("time=", 0), 0u) << *line;
    EXPECT_NE(line->find("level=fatal msg=\"Failed executing\""), std::string::npos) << *line;
    EXPECT_NE(line->find(c.error), std::string::npos) << *line;
    // The parser's own message and the usage come first.
    EXPECT_NE(p.Stderr().find("Usage:"), std::string::npos);
  }
}

TEST(ProcessTest, StartsOnAChosenPortAndShutsDownOnSigint) {
  auto p = StartServer({"ignored-positional"}, {{"DEBUG", "true"}});
  int port = p->WaitUntilServing();
  ASSERT_GT(port, 0) << p->Stderr();
  auto settings = p->WaitForLine("Using settings: map[", 10s);
  ASSERT_TRUE(settings) << p->Stderr();
  EXPECT_NE(settings->find("debug:true "), std::string::npos) << *settings;
  EXPECT_NE(settings->find("port:0 "), std::string::npos) << *settings;
  // The start-up lines, in order and at their levels, from the process logger (no component).
  auto lines = p->Lines();
  size_t listening = IndexOfLine(lines, "level=info msg=\"Listening for gRPC via http2 on port " + std::to_string(port) + "\"");
  size_t started = IndexOfLine(lines, "level=info msg=\"Fendal Store service started\"");
  size_t using_settings = IndexOfLine(lines, "level=debug msg=\"Using settings: map[debug:true ");
  ASSERT_LT(using_settings, lines.size()) << p->Stderr();
  EXPECT_LT(listening, started);
  EXPECT_LT(started, using_settings);
  for (size_t i : {listening, started, using_settings}) EXPECT_EQ(lines[i].find("component="), std::string::npos);

  auto start = Process::Clock::now();
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait(15s), 0) << p->Stderr();
  // At once: well below the 5-second limit that only active requests use.
  EXPECT_LT(Process::Clock::now() - start, 4s);
  lines = p->Lines();
  size_t http2 = IndexOfLine(lines, "level=info msg=\"HTTP2 endpoint shutdown\"");
  size_t down = IndexOfLine(lines, "level=info msg=\"Shutting down\"");
  ASSERT_LT(http2, lines.size()) << p->Stderr();
  ASSERT_LT(down, lines.size()) << p->Stderr();
  EXPECT_LT(http2, down);
}

TEST(ProcessTest, InfoThresholdHidesDebugAndSystemdDropsTime) {
  auto p = StartServer({}, {{"SYSTEMD", "1"}});
  ASSERT_GT(p->WaitUntilServing(), 0) << p->Stderr();
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait(15s), 0);
  for (const auto& line : p->Lines()) {
    EXPECT_EQ(line.find("level=debug"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("level=", 0), 0u) << line;
  }
}

TEST(ProcessTest, SigtermEndsWithoutShutdownLines) {
  auto p = StartServer();
  ASSERT_GT(p->WaitUntilServing(), 0) << p->Stderr();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), -SIGTERM);
  EXPECT_EQ(p->Stderr().find("Shutting down"), std::string::npos);
}

// The MongoDB driver's shared-memory counters are named after the process;
// a process that ends with _Exit or is killed must not leave the name behind,
// or a later process with the same id starts with a warning of the driver's own.
TEST(ProcessTest, LeavesNoSharedMemorySegment) {
  auto p = StartServer();
  ASSERT_GT(p->WaitUntilServing(), 0) << p->Stderr();
  std::string segment = "/dev/shm/mongoc-" + std::to_string(p->Pid());
  EXPECT_NE(access(segment.c_str(), F_OK), 0) << segment << " exists while serving";
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait(15s), 0) << p->Stderr();
  EXPECT_NE(access(segment.c_str(), F_OK), 0) << segment << " left behind";
}

TEST(ProcessTest, SecondProcessOnTheSamePortFailsListening) {
  auto first = StartServer();
  int port = first->WaitUntilServing();
  ASSERT_GT(port, 0) << first->Stderr();
  Process second(kBin, {"--port", std::to_string(port)}, {});
  ASSERT_EQ(second.Wait(30s), 1) << second.Stderr();
  EXPECT_NE(second.Stderr().find("level=fatal msg=\"Failed listening\""), std::string::npos) << second.Stderr();
  // The port also comes from the environment.
  Process third(kBin, {}, {{"PORT", std::to_string(port)}});
  ASSERT_EQ(third.Wait(30s), 1) << third.Stderr();
}

// True once the server has read everything sent on the client socket `fd`:
// the receive queue of the server's end of that connection is empty.
bool ServerHasRead(int fd, int server_port) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  char want_local[16], want_remote[16];
  std::snprintf(want_local, sizeof want_local, ":%04X", server_port);
  std::snprintf(want_remote, sizeof want_remote, ":%04X", ntohs(local.sin_port));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local_addr, remote_addr, state, queues;
    fields >> sl >> local_addr >> remote_addr >> state >> queues;
    if (local_addr.size() < 5 || remote_addr.size() < 5) continue;
    if (local_addr.substr(local_addr.size() - 5) != want_local ||
        remote_addr.substr(remote_addr.size() - 5) != want_remote)
      continue;
    size_t colon = queues.find(':');
    return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
  }
  return false;
}

bool WaitUntilServerHasRead(int fd, int server_port) {
  auto deadline = Process::Clock::now() + 20s;
  while (Process::Clock::now() < deadline) {
    if (ServerHasRead(fd, server_port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Reads until `text` has arrived (or the peer closes / 10 s pass).
std::string ReadUntil(int fd, const std::string& text) {
  std::string got;
  char buf[4096];
  auto deadline = Process::Clock::now() + 10s;
  while (got.find(text) == std::string::npos && Process::Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The hexadecimal signal mask of `field` ("SigBlk", "SigIgn") in a status file.
uint64_t SignalMask(const std::string& status_path, const std::string& field) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  return 0;
}

std::vector<std::string> ThreadIds(pid_t pid) {
  std::vector<std::string> ids;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.push_back(e->d_name);
    closedir(d);
  }
  return ids;
}

// SIGINT (and SIGTERM while starting) reach the main thread's wait only if no
// other thread can take them: every thread, also those that start-up and
// serving started, keeps them blocked. A peer that closes its connection
// never ends the process.
TEST(ProcessTest, EveryThreadBlocksSigintAndSigtermAndSigpipeIsIgnored) {
  auto p = StartServer();
  int port = p->WaitUntilServing();
  ASSERT_GT(port, 0) << p->Stderr();
  ASSERT_TRUE(CallRaw(Connect(port), "/fendal.store.v1.Store/Noop", "", 30s).ok());
  int fd = ConnectTcp(port);
  ASSERT_TRUE(SendAll(fd, "GET /v1/metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_NE(ReadUntil(fd, "\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);

  const uint64_t kSigint = uint64_t{1} << (SIGINT - 1), kSigterm = uint64_t{1} << (SIGTERM - 1),
                 kSigpipe = uint64_t{1} << (SIGPIPE - 1);
  std::string proc = "/proc/" + std::to_string(p->Pid());
  EXPECT_NE(SignalMask(proc + "/status", "SigIgn") & kSigpipe, 0u);
  auto threads = ThreadIds(p->Pid());
  EXPECT_GT(threads.size(), 2u);
  for (const std::string& tid : threads) {
    // The main thread unblocks SIGINT only while it waits for it.
    if (tid == std::to_string(p->Pid())) continue;
    const uint64_t blocked = SignalMask(proc + "/task/" + tid + "/status", "SigBlk");
    EXPECT_EQ(blocked & (kSigint | kSigterm), kSigint | kSigterm) << "thread " << tid;
  }
  close(fd);
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait(15s), 0) << p->Stderr();
}

// What the front does shows on the metrics page, read as it is scraped, and
// its threads are named after their turn: one "front-loop" per event loop,
// the loan watch apart, and the threads a front thread starts (the related
// records' loads) under names of their own.
TEST(ProcessTest, MetricsShowWhatTheFrontDoes) {
  auto p = StartServer();
  int port = p->WaitUntilServing();
  ASSERT_GT(port, 0) << p->Stderr();
  auto channel = Connect(port);
  pb::FindDeviceRequest find;
  find.set_id("000000000000000000000000");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(CallRaw(channel, "/fendal.store.v1.Store/Noop", "").ok());
    // Served by the thread that read it, which hands the loop on as it asks the database.
    EXPECT_EQ(CallRaw(channel, "/fendal.store.v1.Store/FindDevice", find.SerializeAsString()).error_code(),
              grpc::StatusCode::NOT_FOUND);
  }
  int fd = ConnectTcp(port);
  ASSERT_TRUE(SendAll(fd, "GET /v1/metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const std::string page = ReadUntil(fd, "\x01");  // all of it, until the front closes
  close(fd);
  struct Case {
    const char* sample;
    double min, max;
  } cases[] = {
      {"front_grpc_calls_total", 6, 6},
      {"front_grpc_direct_calls_total", 6, 6},
      {"front_loops_lent_total", 3, 3},
      {"front_loops_handed_on_total", 1, 3},
      {"front_conn_open_current", 2, 2},  // the channel's and the scrape's
      {"front_conn_total{protocol=\"http1\"}", 1, 1},
      {"front_conn_total{protocol=\"http2\"}", 1, 1},
      {"front_conn_calmed_total", 0, 0},
      {"front_http_requests_current", 1, 1},  // the scrape
      {"front_calls_current{kind=\"noop\"}", 0, 0},
      {"front_calls_refused_total{kind=\"mongodb\"}", 0, 0},
      {"front_calls_timed_out_total{kind=\"redis\"}", 0, 0},
      {"front_calls_held_back_current", 0, 0},
      {"front_streams_open_current", 0, 0},
      {"front_buffered_bytes_current", 0, 0},
      {"front_threads_current", 1, 1000},
  };
  for (const Case& c : cases) {
    const std::string line = std::string("\n") + c.sample + " ";
    const size_t at = page.find(line);
    ASSERT_NE(at, std::string::npos) << c.sample << " is missing from\n" << page;
    const double value = std::stod(page.substr(at + line.size()));
    EXPECT_GE(value, c.min) << c.sample;
    EXPECT_LE(value, c.max) << c.sample;
  }
  auto stub = pb::Store::NewStub(channel);
  pb::CreateDeviceRequest create;
  create.mutable_device()->set_name("named threads");
  pb::CreateDeviceResponse created;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(stub->CreateDevice(&ctx, create, &created).ok());
  }
  pb::FindDeviceRequest related;
  related.set_id(created.device().id());
  related.set_include_related(true);
  pb::FindDeviceResponse found;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(stub->FindDevice(&ctx, related, &found).ok());
  }
  std::map<std::string, int> names;
  for (const std::string& tid : ThreadIds(p->Pid())) {
    std::ifstream comm("/proc/" + std::to_string(p->Pid()) + "/task/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  EXPECT_EQ(names["front-loop"], static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)));
  EXPECT_EQ(names["front-watch"], 1);
  EXPECT_GE(names["front-call"], 1) << "the thread that lent its loop, or one that took it";
  EXPECT_GE(names["related-loads"], 1);
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait(15s), 0) << p->Stderr();
}

// The shutdown waits for HTTP/1.1 requests in progress, at most 5 seconds;
// a request over h2c (here on a connection upgraded by its request) ends with
// the process, and an idle keep-alive connection does not hold it up.
TEST(ProcessTest, ShutdownWaitsAtMostFiveSecondsForHttp1RequestsOnly) {
  struct Case {
    const char* name;
    std::string request;
    Process::Clock::duration at_least, below;
  } cases[] = {
      {"HTTP/1.1, a profile of 30 seconds", "GET /debug/pprof/profile?seconds=30 HTTP/1.1\r\nHost: t\r\n\r\n", 4500ms, 9s},
      {"h2c, a profile of 30 seconds",
       "GET /debug/pprof/profile?seconds=30 HTTP/1.1\r\nHost: t\r\n"
       "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n",
       0ms, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = StartServer();
    int port = p->WaitUntilServing();
    ASSERT_GT(port, 0) << p->Stderr();
    int idle = ConnectTcp(port);
    ASSERT_TRUE(SendAll(idle, "GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_NE(ReadUntil(idle, "\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
    int busy = ConnectTcp(port);
    ASSERT_TRUE(SendAll(busy, c.request));
    if (c.request.find("h2c") != std::string::npos) {
      ASSERT_NE(ReadUntil(busy, "\r\n\r\n").find("HTTP/1.1 101"), std::string::npos);
      // The client's preface and SETTINGS, as HTTP/2 wants them after the upgrade.
      ASSERT_TRUE(SendAll(busy, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9)));
    }
    // The request is in progress once the server has read it.
    ASSERT_TRUE(WaitUntilServerHasRead(busy, port));

    auto start = Process::Clock::now();
    p->Signal(SIGINT);
    auto status = p->Wait(20s);
    auto took = Process::Clock::now() - start;
    ASSERT_EQ(status, 0) << p->Stderr();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_LT(IndexOfLine(p->Lines(), "HTTP2 endpoint shutdown"), IndexOfLine(p->Lines(), "Shutting down"));
    close(idle);
    close(busy);
  }
}

TEST(ProcessTest, SigintWithOnlyIdleConnectionsExitsAtOnce) {
  auto p = StartServer();
  int port = p->WaitUntilServing();
  ASSERT_GT(port, 0) << p->Stderr();
  int idle = ConnectTcp(port);
  ASSERT_TRUE(SendAll(idle, "GET /v1/metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_NE(ReadUntil(idle, "\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
  int silent = ConnectTcp(port);  // sends nothing at all
  ASSERT_GE(silent, 0);
  auto start = Process::Clock::now();
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait(15s), 0) << p->Stderr();
  // Idle and silent connections are not waited for (the limit is 5 seconds).
  EXPECT_LT(Process::Clock::now() - start, 4s);
  close(idle);
  close(silent);
}

// A loopback port nothing listens on right now.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Health checks waiting on a Redis that has stopped answering hold up
// nothing else of the HTTP side: the metrics page, the router's own answers
// and the profiler answer at once, and the checks get their answer once
// Redis is back; a Redis that stays away is unresponsive once the check's
// limit of a few seconds has passed.
TEST(ProcessTest, HealthChecksWaitingOnAPausedRedisHoldUpNothingElse) {
  const int redis_port = FreePort();
  Process redis("/usr/bin/redis-server",
                {"--bind", "127.0.0.1", "--port", std::to_string(redis_port), "--save", "", "--appendonly", "no"}, {});
  int ping = -1;
  for (int i = 0; i < 200 && ping < 0; ++i) {
    ping = ConnectTcp(redis_port);
    if (ping < 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(ping, 0) << "redis did not start";
  close(ping);
  auto p = StartServer({}, {{"REDIS_URL", "redis://127.0.0.1:" + std::to_string(redis_port) + "/0?read_timeout=0"}});
  int port = p->WaitUntilServing();
  ASSERT_GT(port, 0) << p->Stderr();
  ASSERT_EQ(Health(port).status, 200) << p->Stderr();

  redis.Signal(SIGSTOP);
  std::vector<std::thread> checks;
  std::atomic<int> healthy{0};
  for (int i = 0; i < 40; ++i)
    checks.emplace_back([&] { healthy += Health(port, 10s).status == 200; });
  std::this_thread::sleep_for(300ms);  // all of them waiting
  struct Case {
    const char* path;
    int status;
  } cases[] = {{"/v1/metrics", 200}, {"/v1/nothing", 404}, {"/nothing", 404}, {"/debug/pprof/cmdline", 200}};
  for (const Case& c : cases) {
    const auto start = Process::Clock::now();
    EXPECT_EQ(HttpGet(port, c.path, 3000ms).status, c.status) << c.path;
    EXPECT_LT(Process::Clock::now() - start, 1s) << c.path;
  }
  redis.Signal(SIGCONT);
  for (auto& t : checks) t.join();
  EXPECT_EQ(healthy.load(), 40);

  redis.Signal(SIGSTOP);
  const auto start = Process::Clock::now();
  HttpAnswer stuck = Health(port, 20000ms);
  EXPECT_LT(Process::Clock::now() - start, 5s);
  EXPECT_EQ(stuck.status, 500);
  EXPECT_EQ(stuck.body, "Health check failed; Redis is unresponsive");
  redis.Signal(SIGCONT);
  EXPECT_EQ(Health(port).status, 200) << p->Stderr();
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(10s), 0) << p->Stderr();
}

TEST(ProcessTest, UndecodableRequestNeverReachesTheHandler) {
  auto p = StartServer({"--trace"});
  int port = p->WaitUntilServing();
  ASSERT_GT(port, 0) << p->Stderr();
  auto channel = Connect(port);
  grpc::Status bad = CallRaw(channel, "/fendal.store.v1.Store/Noop", "\xff\xff\xff");
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.error_code(), grpc::StatusCode::UNIMPLEMENTED) << bad.error_message();
  ASSERT_TRUE(CallRaw(channel, "/fendal.store.v1.Store/Noop", "").ok());
  ASSERT_TRUE(p->WaitForLine("msg=\"Noop()\"", 20s));
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait(15s), 0);
  int entries = 0;
  for (const auto& line : p->Lines())
    if (line.find("level=trace msg=\"Noop()\" component=StoreGrpcServer req=") != std::string::npos) entries++;
  EXPECT_EQ(entries, 1) << p->Stderr();
}

TEST(ProcessTest, LibraryLogLinesComeInTheProcessFormat) {
  // gRPC core says a lot at its debug verbosity; all of it must come through the logger.
  auto p = StartServer({"--debug"}, {{"GRPC_VERBOSITY", "debug"}});
  ASSERT_GT(p->WaitUntilServing(), 0) << p->Stderr();
  ASSERT_TRUE(p->WaitForLine("library=grpc", 20s)) << p->Stderr();
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait(15s), 0);
  std::regex form(R"re(^time="[^"]+" level=(error|warning|info|debug|trace) msg=.*)re");
  for (const auto& line : p->Lines()) EXPECT_TRUE(std::regex_match(line, form)) << line;
}

// The gRPC checks run against fendal-api (through its one-port front) and
// against the same gRPC server on a port of its own.
class GrpcTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    server_ = GetParam() == "front" ? StartServer() : std::make_unique<Process>(kDirectBin, std::vector<std::string>{},
                                                                                std::map<std::string, std::string>{});
    port_ = server_->WaitUntilServing();
    ASSERT_GT(port_, 0) << server_->Stderr();
    channel_ = Connect(port_);
  }
  std::unique_ptr<Process> server_;
  int port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_P(GrpcTest, NoopAnswersEmptyResponse) {
  auto stub = pb::Store::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  pb::NoopRequest req;
  pb::NoopResponse resp;
  grpc::Status s = stub->Noop(&ctx, req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();
  EXPECT_EQ(resp.ByteSizeLong(), 0u);
}

TEST_P(GrpcTest, UnimplementedAnswers) {
  struct Case {
    std::string method;
    std::string message;  // empty: anything but "not implemented yet"
  };
  std::vector<Case> cases = {
      // Names outside the service table never reach the service object.
      {"/fendal.store.v1.Store/Bogus", ""},
      {"/fendal.store.v1.Store/FindRedfishEthernetInterfaces", ""},
  };
  for (const Case& c : cases) {
    grpc::Status s = CallRaw(channel_, c.method, "");
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.method << " " << s.error_message();
    if (c.message.empty()) { EXPECT_NE(s.error_message(), "not implemented yet") << c.method; }
    else EXPECT_EQ(s.error_message(), c.message) << c.method;
  }
}

// Generous limits: a server built with ThreadSanitizer takes a minute to take in
// 100 MiB on a busy machine.
TEST_P(GrpcTest, ReceiveLimitIs100MiB) {
  grpc::Status at_limit = CallRaw(channel_, "/fendal.store.v1.Store/Noop", NoopRequestOfSize(104857600), 150s);
  EXPECT_TRUE(at_limit.ok()) << at_limit.error_code() << " " << at_limit.error_message();
  grpc::Status over = CallRaw(channel_, "/fendal.store.v1.Store/Noop", NoopRequestOfSize(104857601), 150s);
  EXPECT_EQ(over.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << over.error_message();
  // The server goes on serving.
  EXPECT_TRUE(CallRaw(channel_, "/fendal.store.v1.Store/Noop", "").ok());
}

INSTANTIATE_TEST_SUITE_P(Servers, GrpcTest, ::testing::Values("front", "direct"),
                         [](const auto& info) { return info.param; });

using FrontGrpcTest = GrpcTest;
INSTANTIATE_TEST_SUITE_P(Servers, FrontGrpcTest, ::testing::Values("front"), [](const auto& info) { return info.param; });

TEST_P(FrontGrpcTest, SigintWithAStreamOpenExitsWithinFiveSeconds) {
  // A server-streaming call whose request never comes stays open on the server.
  grpc::GenericStub stub(channel_);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, "/fendal.store.v1.Store/StreamDeviceMetrics", &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  void* tag;
  bool ok;
  ASSERT_TRUE(cq.Next(&tag, &ok));
  ASSERT_TRUE(ok);
  // Make sure the stream reached the server: another call on the same connection answers.
  ASSERT_TRUE(CallRaw(channel_, "/fendal.store.v1.Store/Noop", "").ok());

  auto start = Process::Clock::now();
  server_->Signal(SIGINT);
  ASSERT_EQ(server_->Wait(15s), 0) << server_->Stderr();
  EXPECT_LT(Process::Clock::now() - start, 5s);
  auto lines = server_->Lines();
  EXPECT_LT(IndexOfLine(lines, "HTTP2 endpoint shutdown"), IndexOfLine(lines, "Shutting down"));
  EXPECT_LT(IndexOfLine(lines, "Shutting down"), lines.size());

  // The call ends with the process.
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(2));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  EXPECT_FALSE(status.ok());
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace
}  // namespace fendal::e2e
