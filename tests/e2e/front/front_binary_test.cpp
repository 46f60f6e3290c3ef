// The front of the fendal-api process itself: stock clients on one
// connection, and attacks, each bounded in count and time, during which a
// fresh Noop and a fresh health check must still answer quickly and the
// process's memory, threads and descriptors must stay bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "front_helpers.h"
#include "h2_client.h"

namespace fendal {
namespace {

using namespace std::chrono_literals;
using testing::Fields;
using testing::Frame;
using testing::GrpcFrame;
using testing::H2Client;
using testing::HpackBlock;
using testing::RawFrame;
using testing::RawH2;

const char* kNoop = "/fendal.store.v1.Store/Noop";
const char* kReflection = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
const std::string kListServices("\x3a\x00", 2);

// Lets this process open as many connections as a test needs.
void RaiseDescriptorLimit(rlim_t want) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min(want, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

class BinaryFrontTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(SIGKILL); }

  // Starts fendal-api on a port of the system's choosing, with at most
  // `descriptors` open files when given; skips when there is no binary.
  void Launch(rlim_t descriptors = 0) {
    const char* env = std::getenv("FENDAL_API_BIN");
    std::string bin = env && *env ? env : FENDAL_API_BIN_DEFAULT;
    if (bin.empty() || ::access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "no fendal-api binary at '" << bin << "'";
    int err_pipe[2];
    ASSERT_EQ(::pipe(err_pipe), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(err_pipe[1], 2);
      ::close(err_pipe[0]);
      ::close(err_pipe[1]);
      if (descriptors) {
        rlimit rl{descriptors, descriptors};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      if (const char* mongo = std::getenv("FENDAL_TEST_MONGO_APP_URL")) ::setenv("MONGO_URL", mongo, 1);
      ::execl(bin.c_str(), bin.c_str(), "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    err_ = ::fdopen(err_pipe[0], "r");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    char line[4096];
    while (std::chrono::steady_clock::now() < deadline && std::fgets(line, sizeof line, err_)) {
      std::string l(line);
      lines_ += l;
      size_t at = l.find("Listening for gRPC via http2 on port ");
      if (at != std::string::npos) port_ = static_cast<uint16_t>(std::atoi(l.c_str() + at + 37));
      if (l.find("Fendal Store service started") != std::string::npos) break;
    }
    if (lines_.find("Fendal Store service started") == std::string::npos) {
      bool have_mongo = std::getenv("FENDAL_TEST_MONGO_APP_URL") != nullptr;
      Stop(SIGKILL);
      if (!have_mongo) GTEST_SKIP() << "fendal-api did not start (no FENDAL_TEST_MONGO_APP_URL?):\n" << lines_;
      FAIL() << "fendal-api did not start:\n" << lines_;
    }
    ASSERT_NE(port_, 0) << lines_;
    url_ = "http://127.0.0.1:" + std::to_string(port_);
    // Keep draining its standard error so the process never blocks on it.
    drain_ = std::thread([this] {
      char buf[4096];
      while (std::fgets(buf, sizeof buf, err_)) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_ += buf;
      }
    });
    health_ = testing::Curl("--http1.1 " + url_ + "/v1/health").code;
    base_ = testing::ResourcesOf(pid_);
  }

  // Signals the process and waits for it; gives its exit status (-1 if it
  // had to be killed after 10 s).
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0, result = -1;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (result < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (drain_.joinable()) drain_.join();
    if (err_) std::fclose(err_);
    err_ = nullptr;
    return result;
  }
  bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  // A Noop and a health check, each on a connection of its own, answer
  // quickly; the process's threads, memory and descriptors stay near where
  // they started.
  void ExpectServingAndBounded(const char* during, long rss_slack_kib = 96 * 1024, int descriptor_limit = 0) {
    ASSERT_TRUE(Alive()) << during << "\n" << Lines();
    auto start = std::chrono::steady_clock::now();
    grpc::Status noop = testing::NoopAt(port_, nullptr, 3s);
    auto noop_took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(noop.ok()) << during << ": " << noop.error_code() << " " << noop.error_message();
    EXPECT_LT(noop_took, 1500ms) << during;
    start = std::chrono::steady_clock::now();
    int health = testing::Curl("--max-time 3 --http1.1 " + url_ + "/v1/health").code;
    EXPECT_EQ(health, health_) << during;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << during;
    auto now = testing::ResourcesOf(pid_);
    // The front's threads are fixed; streams that got a reflection slot hold one server thread each.
    EXPECT_LE(now.threads, base_.threads + 24) << during;
    EXPECT_LE(now.rss_kib, base_.rss_kib + rss_slack_kib) << during;
    if (descriptor_limit) { EXPECT_LE(now.descriptors, descriptor_limit) << during; }
  }

  pid_t pid_ = -1;
  FILE* err_ = nullptr;
  std::thread drain_;
  std::mutex mu_;
  std::string lines_;
  uint16_t port_ = 0;
  std::string url_;
  int health_ = 0;
  testing::ProcessResources base_;
};

TEST_F(BinaryFrontTest, FrontChecks) {
  Launch();
  // The health answer depends on the stores the process has; it must be the
  // same over every flavour.
  ASSERT_TRUE(health_ == 200 || health_ == 500) << health_;
  testing::ExpectSameAnswersOverEveryFlavour(url_, health_);
  testing::ExpectGrpcPathOverHttp1Refused(url_);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(testing::NoopAt(port_, channel).ok());
  // A request smuggled behind a Transfer-Encoding that does not end in chunked.
  int fd = testing::ConnectLoopback(port_);
  std::string smuggle = "POST /v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
                        "GET /v1/metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, smuggle.data(), smuggle.size(), MSG_NOSIGNAL), ssize_t(smuggle.size()));
  std::string got = testing::ReadAll(fd, 5s);
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;  // one answer, then the close
  // SIGINT with a gRPC channel open and an idle HTTP connection: exit 0 at once.
  int idle = testing::ConnectLoopback(port_);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Stop(SIGINT), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(idle);
  EXPECT_NE(lines_.find("msg=\"HTTP2 endpoint shutdown\""), std::string::npos) << lines_;
  EXPECT_NE(lines_.find("msg=\"Shutting down\""), std::string::npos) << lines_;
}

// Node's HTTP/2 client and a stock @grpc/grpc-js channel mix gRPC, HTTP and
// reflection requests on one connection, in every order.
TEST_F(BinaryFrontTest, StockClientsMixRequestsOnOneConnection) {
  Launch();
  if (!testing::HaveNode()) GTEST_SKIP() << "node is not installed";
  std::string port = std::to_string(port_);
  std::string orderings = testing::RunCommand("node " FENDAL_FRONT_TEST_DIR "/mixed_client.js " + port + " orderings");
  std::string h = std::to_string(health_);
  std::string want = R"([{"status":200,"grpcStatus":"0"},{"status":)" + h +
                     R"(},{"status":404},{"status":200,"grpcStatus":"0"},{"status":404},)"
                     R"({"status":200,"grpcStatus":"0"},{"status":200}])"
                     "\n";
  EXPECT_EQ(orderings, want + want);
  // Reflection v1 is not served (the router's not-found, which gRPC reads as
  // UNIMPLEMENTED); the client falls back to v1alpha on the same channel, and
  // Store calls go on.
  std::string channel = testing::RunCommand("node " FENDAL_FRONT_TEST_DIR "/grpc_js_channel.js " + port);
  EXPECT_NE(channel.find(R"("v1":{"code":12,"bytes":0})"), std::string::npos) << channel;
  EXPECT_NE(channel.find(R"("v1alpha":{"code":0,"bytes":)"), std::string::npos) << channel;
  EXPECT_NE(channel.find(R"("noop":{"code":0},"again":{"code":0})"), std::string::npos) << channel;
}

TEST_F(BinaryFrontTest, SlowAndSilentConnectionsBeyondTheCap) {
  RaiseDescriptorLimit(4096);
  Launch(1024);  // a cap of 896 connections
  // Silent ones, and ones that send their headers a byte at a time.
  std::vector<int> fds;
  for (int i = 0; i < 1100; ++i) {
    int fd = testing::ConnectLoopback(port_);
    if (fd < 0) continue;
    if (i % 3 == 0) ::send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    fds.push_back(fd);
  }
  const std::string line = "ET /v1/health HTTP/1.1\r\nHost: x\r\n";
  for (size_t round = 0; round < 4; ++round) {
    for (size_t i = 0; i < fds.size(); i += 3) ::send(fds[i], &line[round], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ExpectServingAndBounded("slow and silent connections", 96 * 1024, 1024);
    std::this_thread::sleep_for(200ms);
  }
  // The oldest idle ones made room for the new.
  size_t closed = 0;
  char c;
  for (int fd : fds)
    if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
  EXPECT_GE(closed, fds.size() - 896) << fds.size();
  for (int fd : fds) ::close(fd);
}

TEST_F(BinaryFrontTest, LowDescriptorLimit) {
  RaiseDescriptorLimit(4096);
  Launch(128);  // a cap of 64 connections
  std::vector<int> fds;
  std::vector<std::unique_ptr<H2Client>> busy;
  for (int i = 0; i < 20; ++i) {  // connections with a request in progress, which are not closed
    busy.push_back(std::make_unique<H2Client>(port_));
    if (busy.back()->Start()) busy.back()->GrpcCall(kNoop, "", {}, false);
  }
  for (int i = 0; i < 400; ++i) {
    int fd = testing::ConnectLoopback(port_);
    if (fd >= 0) fds.push_back(fd);
  }
  ExpectServingAndBounded("a low descriptor limit", 96 * 1024, 128);
  for (int fd : fds) ::close(fd);
  busy.clear();
  ExpectServingAndBounded("after the low descriptor limit", 96 * 1024, 128);
}

// A header block of references to one large table entry, on several
// connections at once; and CONTINUATION frames that never end.
TEST_F(BinaryFrontTest, HeaderBombsAndContinuationFloods) {
  Launch();
  std::string block = HpackBlock({{":method", "GET"}, {":scheme", "http"}, {":path", "/v1/health"}, {":authority", "x"}});
  // A literal added to the table, then the reference to it (index 62), repeated.
  std::string entry = std::string(1, '\x40') + '\x03' + "x-a" + "\x7f\xa1\x1e" + std::string(4000, 'v');  // 127 + 33 + 30 * 128
  block += entry;
  std::string bomb = block + std::string(9 * 16384 - block.size(), '\xbe');
  std::vector<std::unique_ptr<RawH2>> bombs;
  for (int i = 0; i < 6; ++i) {
    auto c = std::make_unique<RawH2>(port_);
    std::string frames = Frame(0x1, 0x1, 1, bomb.substr(0, 16384));
    for (int k = 1; k < 9; ++k) frames += Frame(0x9, k == 8 ? 0x4 : 0, 1, bomb.substr(k * 16384, 16384));
    c->Send(frames);
    bombs.push_back(std::move(c));
  }
  ExpectServingAndBounded("header bombs");
  for (auto& c : bombs) {
    bool answered = c->ReadUntil([](const RawFrame& f) { return f.stream == 1 && (f.type == 0x3 || f.type == 0x1); });
    EXPECT_TRUE(answered || c->Closed());  // reset (or 431), or the connection ended
  }
  std::vector<std::unique_ptr<RawH2>> floods;
  for (int i = 0; i < 6; ++i) {
    auto c = std::make_unique<RawH2>(port_);
    std::string start = Frame(0x1, 0x1, 1, block.substr(0, 8));  // no END_HEADERS
    c->Send(start);
    int sent = 0;
    for (; sent < 2000 && c->Send(Frame(0x9, 0, 1, std::string(1000, '\xbe'))); ++sent) {
    }
    c->ReadUntil([](const RawFrame& f) { return f.type == 0x7; }, 2s);  // GOAWAY
    floods.push_back(std::move(c));
  }
  ExpectServingAndBounded("continuation floods");
  for (auto& c : floods) {
    c->ReadUntil([](const RawFrame&) { return false; }, 1s);
    EXPECT_TRUE(c->Closed());
  }
}

// 20,000 streams opened and reset at once on one connection: the client is
// told to go away (ENHANCE_YOUR_CALM) with a last stream id that lets its call
// in flight finish, a warning says why, and the flood costs the service
// little CPU while it goes on answering other connections.
TEST_F(BinaryFrontTest, RapidResetsEndTheirConnectionAlone) {
  Launch();
  RawH2 c(port_);
  const std::string headers = HpackBlock({{":method", "POST"}, {":scheme", "http"}, {":path", kNoop},
                                          {":authority", "x"}, {"content-type", "application/grpc"},
                                          {"te", "trailers"}});
  std::string flood = Frame(0x1, 0x4, 1, headers);  // the call in flight, whose message comes later
  const std::string cancel("\0\0\0\x08", 4);
  for (uint32_t id = 3; id < 3 + 2 * 20000; id += 2) flood += Frame(0x1, 0x4, id, headers) + Frame(0x3, 0, id, cancel);
  const double cpu = testing::ResourcesOf(pid_).cpu_seconds;
  ASSERT_TRUE(c.Send(flood));
  auto word = [](const std::string& p, size_t at) {
    return (uint32_t(uint8_t(p[at])) << 24) | (uint32_t(uint8_t(p[at + 1])) << 16) | (uint32_t(uint8_t(p[at + 2])) << 8) |
           uint8_t(p[at + 3]);
  };
  uint32_t last = 0, code = 0;
  ASSERT_TRUE(c.ReadUntil(
      [&](const RawFrame& f) {
        if (f.type != 0x7 || f.payload.size() < 8) return false;
        last = word(f.payload, 0) & 0x7fffffff;
        code = word(f.payload, 4);
        return true;
      },
      10s));
  EXPECT_EQ(code, 0xbu);  // ENHANCE_YOUR_CALM
  EXPECT_GE(last, 1u);
  ASSERT_TRUE(c.Send(Frame(0x0, 0x1, 1, GrpcFrame(""))));
  std::string status;
  EXPECT_TRUE(c.ReadUntil([&](const RawFrame& f) {
    for (const auto& [name, value] : f.headers)
      if (f.stream == 1 && name == "grpc-status") status = value;
    return !status.empty();
  }));
  EXPECT_EQ(status, "0");
  const double used = testing::ResourcesOf(pid_).cpu_seconds - cpu;
  EXPECT_LT(used, 5.0);
  std::printf("rapid resets: %.2f s of the service's CPU, GOAWAY code %u, last stream %u\n", used, code, last);
  EXPECT_NE(Lines().find("Refusing new streams from a client that resets them as it opens them"), std::string::npos);
  ExpectServingAndBounded("rapid resets");
}

TEST_F(BinaryFrontTest, OversizedPrefixesHalfOpenAndReflectionStreams) {
  Launch();
  // Messages that claim 2 GiB.
  std::vector<std::unique_ptr<H2Client>> big;
  for (int i = 0; i < 4; ++i) {
    big.push_back(std::make_unique<H2Client>(port_));
    ASSERT_TRUE(big.back()->Start());
    int32_t id = big.back()->GrpcCall(kNoop, std::string("\x00\x7f\xff\xff\xff", 5) + std::string(1 << 20, 'x'), {}, false);
    ASSERT_TRUE(big.back()->WaitClosed(id, 3s));
    EXPECT_EQ(big.back()->Response(id).Header("grpc-status"), "8");
  }
  ExpectServingAndBounded("oversized length prefixes");
  // Half-open streams: headers and nothing more, up to the stream limit.
  std::vector<std::unique_ptr<H2Client>> open;
  const char* methods[] = {kNoop, "/fendal.store.v1.Store/StreamUploadedFile", "/fendal.store.v1.Store/StreamDeviceMetrics"};
  for (int i = 0; i < 12; ++i) {
    open.push_back(std::make_unique<H2Client>(port_));
    ASSERT_TRUE(open.back()->Start());
    for (int k = 0; k < 110; ++k) open.back()->GrpcCall(methods[i % 3], "", {}, false);
    open.back()->RunUntil([] { return false; }, 50ms);
  }
  ExpectServingAndBounded("half-open streams");
  // Reflection streams that asked once and stay open.
  std::vector<std::unique_ptr<H2Client>> reflect;
  for (int i = 0; i < 4; ++i) {
    reflect.push_back(std::make_unique<H2Client>(port_));
    ASSERT_TRUE(reflect.back()->Start());
    for (int k = 0; k < 100; ++k) reflect.back()->GrpcCall(kReflection, GrpcFrame(kListServices), {}, false);
    reflect.back()->RunUntil([] { return false; }, 100ms);
  }
  ExpectServingAndBounded("reflection streams");
  open.clear();
  reflect.clear();
  // Their slots come back: reflection answers again.
  H2Client c(port_);
  ASSERT_TRUE(c.Start());
  int32_t id = c.GrpcCall(kReflection, GrpcFrame(kListServices));
  ASSERT_TRUE(c.WaitClosed(id));
  EXPECT_EQ(c.Response(id).Header("grpc-status"), "0");
  ExpectServingAndBounded("after the streams");
}

}  // namespace
}  // namespace fendal
