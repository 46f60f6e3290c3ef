// The real front in-process, with a real gRPC server behind it and curl as
// the HTTP client (HTTP/1.1, h2c with prior knowledge, h2c upgrade).
#include "net/front.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "fendal/store/v1/store_service.grpc.pb.h"
#include "log/logger.h"
#include "net/http2.h"
#include "net/router.h"
#include "rest/endpoint.h"

namespace fendal {
namespace {

using namespace std::chrono_literals;
namespace pb = fendal::store::v1;

class TestStore : public pb::Store::Service {
 public:
  grpc::Status Noop(grpc::ServerContext*, const pb::NoopRequest*, pb::NoopResponse*) override {
    ++calls;
    return grpc::Status::OK;
  }
  std::atomic<int> calls{0};
};

class NoRedisTags : public rest::MongoProbe {
 public:
  Error Reachable() override { return {}; }
};

struct CurlResult {
  int code = 0;
  std::string version;
  std::string body;
  std::string headers;
  std::string err;
  int exit = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs curl with `args` (already quoted for the shell).
CurlResult Curl(const std::string& args) {
  static std::atomic<int> seq{0};
  std::string base = "/tmp/front-test-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  std::string cmd = "curl -s -S --max-time 10 -D " + base + ".h -o " + base + ".b -w '%{http_code} %{http_version}' " +
                    args + " > " + base + ".w 2>" + base + ".e";
  CurlResult r;
  r.exit = std::system(cmd.c_str());
  std::string w = ReadFile(base + ".w");
  char version[16] = {0};
  std::sscanf(w.c_str(), "%d %15s", &r.code, version);
  r.version = version;
  r.body = ReadFile(base + ".b");
  r.headers = ReadFile(base + ".h");
  r.err = ReadFile(base + ".e");
  for (const char* ext : {".h", ".b", ".w", ".e"}) std::remove((base + ext).c_str());
  return r;
}

int ConnectRaw(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// HTTP/1.1, h2c with prior knowledge and h2c upgrade give the same answers.
// `health` is the health check's status (it depends on the stores).
void ExpectSameAnswersOverEveryFlavour(const std::string& url, int health) {
  struct Mode {
    const char* flag;
    const char* version;
  } modes[] = {{"--http1.1", "1.1"}, {"--http2-prior-knowledge", "2"}, {"--http2", "2"}};
  struct Path {
    std::string path;
    int code;
    std::string body;  // "*" followed by text: the body contains it
  } paths[] = {
      {"/v1/health", health, health == 200 ? "" : "*Health check failed"},
      {"/v1/metrics", 200, "*# TYPE http_request_duration_secs histogram"},
      {"/nothing", 404, "404 page not found\n"},
      {"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", 404, "404 page not found\n"},
      {"/v1/nothing", 404, ""},
      {"/debug/pprof/goroutine", 501, "*not available"},
  };
  for (const Mode& m : modes) {
    for (const Path& p : paths) {
      CurlResult r = Curl(std::string(m.flag) + " " + url + p.path);
      EXPECT_EQ(r.code, p.code) << m.flag << " " << p.path;
      EXPECT_EQ(r.version, m.version) << m.flag << " " << p.path;
      if (!p.body.empty() && p.body[0] == '*')
        EXPECT_NE(r.body.find(p.body.substr(1)), std::string::npos) << m.flag << " " << p.path;
      else
        EXPECT_EQ(r.body, p.body) << m.flag << " " << p.path;
    }
    // A POST with a body through each flavour: the wrong method for health.
    CurlResult post = Curl(std::string(m.flag) + " -d x=1 " + url + "/v1/health");
    EXPECT_EQ(post.code, 405) << m.flag;
    CurlResult moved = Curl(std::string(m.flag) + " '" + url + "/v1//health?a=1'");
    EXPECT_EQ(moved.code, 301) << m.flag;
    EXPECT_NE(moved.headers.find("/v1/health?a=1"), std::string::npos) << m.flag << moved.headers;
  }
}

void ExpectGrpcPathOverHttp1Refused(const std::string& url) {
  for (const char* mode : {"--http1.1", "--http2"}) {
    CurlResult r = Curl(std::string(mode) + " -X POST -H 'content-type: application/grpc' --data-binary '' " + url +
                        "/fendal.store.v1.Store/Noop");
    EXPECT_EQ(r.code, 400) << mode;
    EXPECT_EQ(r.version, "1.1") << mode;  // no upgrade for a gRPC path
    EXPECT_NE(r.body.find("gRPC"), std::string::npos) << mode;
  }
}

grpc::Status NoopAt(uint16_t port, std::shared_ptr<grpc::Channel> channel = nullptr) {
  if (!channel) channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = pb::Store::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  pb::NoopResponse resp;
  return stub->Noop(&ctx, pb::NoopRequest(), &resp);
}

// Clients that connect and send nothing, or stop half-way through the
// HTTP/2 preface, or after it, hold up nobody else.
void ExpectSilentClientsDelayNobody(uint16_t port) {
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  int silent = ConnectRaw(port);
  int half_preface = ConnectRaw(port);
  int preface_only = ConnectRaw(port);
  ASSERT_GE(silent, 0);
  ASSERT_EQ(::send(half_preface, "PRI * HT", 8, 0), 8);
  ASSERT_EQ(::send(preface_only, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24, 0), 24);
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(Curl("--http1.1 " + url + "/v1/metrics").code, 0);
  EXPECT_NE(Curl("--http2-prior-knowledge " + url + "/v1/metrics").code, 0);
  EXPECT_TRUE(NoopAt(port).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // a blocked accept loop would hang until curl gives up
  for (int fd : {silent, half_preface, preface_only}) ::close(fd);
}

// Runs the Node HTTP/2 client that mixes a gRPC call and HTTP requests on
// one connection, gRPC first or HTTP first; gives its JSON line.
std::string RunMixedClient(uint16_t port, const char* first) {
  std::string cmd = "node " FENDAL_FRONT_TEST_DIR "/mixed_client.js " + std::to_string(port) + " " + first;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[1024];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

void ExpectMixedConnections(uint16_t port) {
  // gRPC first: the gRPC server owns the connection and answers the HTTP
  // request itself (UNKNOWN "Bad method header" for a GET).
  std::string grpc_first = RunMixedClient(port, "grpc");
  EXPECT_NE(grpc_first.find(R"([{"status":200,"grpcStatus":"0","body":5},{"status":200,"grpcStatus":"2")"),
            std::string::npos)
      << grpc_first;
  EXPECT_NE(grpc_first.find(R"({"status":200,"grpcStatus":"0","body":5}])"), std::string::npos) << grpc_first;
  // HTTP first: the HTTP side keeps the connection; the gRPC call gets
  // UNAVAILABLE without reaching the service, later HTTP requests work.
  std::string http_first = RunMixedClient(port, "http");
  EXPECT_NE(http_first.find(R"("grpcStatus":"14","grpcMessage":"gRPC calls)"), std::string::npos) << http_first;
  EXPECT_NE(http_first.find(R"(},{"status":)"), std::string::npos) << http_first;
}

bool HaveNode() { return std::system("node --version > /dev/null 2>&1") == 0; }

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
    endpoint_ = rest::RestEndpoint::New(nullptr, &router_, &tags_);
    router_.Handle("/slow", [](net::Request& req, net::Response& resp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.QueryParam("ms"))));
      resp.body = "slow done";
    });
    auto front = net::Front::Listen(0, &router_);
    ASSERT_TRUE(front.ok()) << front.error().Text();
    front_ = std::move(front.value());
    grpc::ServerBuilder builder;
    builder.RegisterService(&store_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    front_->SetGrpcServer(server_.get());
    ASSERT_FALSE(front_->Start());
    port_ = front_->Port();
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    front_->Shutdown(1s);
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
    front_.reset();
    log::ResetSink();
  }

  grpc::Status Noop(std::shared_ptr<grpc::Channel> channel = nullptr) { return NoopAt(port_, channel); }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  // Waits until `n` requests are being answered.
  bool WaitForActive(uint64_t n) {
    for (int i = 0; i < 500; ++i) {
      if (front_->GetStats().active_requests == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  net::Router router_;
  NoRedisTags tags_;
  std::unique_ptr<rest::RestEndpoint> endpoint_;
  TestStore store_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<net::Front> front_;
  uint16_t port_ = 0;
  std::string url_;
};

TEST_F(FrontTest, LogsTheChosenPort) {
  ASSERT_NE(port_, 0);
  bool found = false;
  for (const auto& l : Lines())
    if (l.find("msg=\"Listening for gRPC via http2 on port " + std::to_string(port_) + "\"") != std::string::npos)
      found = true;
  EXPECT_TRUE(found);
}

TEST_F(FrontTest, SameAnswersOverEveryHttpFlavour) {
  ExpectSameAnswersOverEveryFlavour(url_, 200);
  auto stats = front_->GetStats();
  EXPECT_GE(stats.http1_connections, 8u);
  EXPECT_GE(stats.http2_connections, 8u);
  EXPECT_EQ(stats.grpc_connections, 0u);
}

TEST_F(FrontTest, GrpcCallsGoThroughOnOneChannel) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Noop(channel).ok());
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int j = 0; j < 10; ++j) ok += Noop(channel).ok();
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(store_.calls.load(), 100);
  EXPECT_EQ(front_->GetStats().grpc_connections, 1u);
  // An unknown method of the service is the gRPC server's answer, not the router's.
  grpc::GenericStub generic(channel);
  grpc::ClientContext ctx;
  grpc::Slice empty("");
  grpc::ByteBuffer req(&empty, 1), resp;
  std::promise<grpc::Status> done;
  generic.UnaryCall(&ctx, "/fendal.store.v1.Store/NoSuchMethod", grpc::StubOptions(), &req, &resp,
                    [&](grpc::Status s) { done.set_value(s); });
  EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(FrontTest, GrpcPathOverHttp1IsRefused) {
  ExpectGrpcPathOverHttp1Refused(url_);
  EXPECT_EQ(store_.calls.load(), 0);
}

// What a client gets that mixes gRPC and HTTP requests on one HTTP/2
// connection: the connection belongs to whoever its first request went to.
TEST_F(FrontTest, MixedHttp2Connection) {
  if (!HaveNode()) GTEST_SKIP() << "node is not installed";
  ExpectMixedConnections(port_);
  // Exactly: the gRPC-first connection made two calls, the HTTP-first none.
  EXPECT_EQ(store_.calls.load(), 2);
  std::string http_first = RunMixedClient(port_, "http");
  EXPECT_NE(http_first.find(R"([{"status":200,"body":0},{"status":200,"grpcStatus":"14")"), std::string::npos)
      << http_first;
  EXPECT_NE(http_first.find(R"(,{"status":200,"body":0}])"), std::string::npos) << http_first;
  EXPECT_EQ(store_.calls.load(), 2);
  auto stats = front_->GetStats();
  EXPECT_EQ(stats.grpc_connections, 1u);
  EXPECT_EQ(stats.http2_connections, 2u);
}

TEST_F(FrontTest, SlowStreamHoldsUpNoOtherStream) {
  if (!HaveNode()) GTEST_SKIP() << "node is not installed";
  std::string order = RunMixedClient(port_, "parallel");
  EXPECT_EQ(order, "[[\"/v1/health\",200],[\"/slow?ms=1500\",200]]\n");
  EXPECT_EQ(front_->GetStats().http2_connections, 1u);
}

TEST_F(FrontTest, SilentClientsDelayNobody) { ExpectSilentClientsDelayNobody(port_); }

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(FrontTest, WaitingConnectionsCostNoThread) {
  int before = ThreadCount();
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectRaw(port_);
    ASSERT_GE(fd, 0);
    if (i % 2) ::send(fd, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24, 0);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(ThreadCount(), before + 20);
  EXPECT_TRUE(Noop().ok());
  EXPECT_EQ(Curl("--http1.1 " + url_ + "/v1/health").code, 200);
  for (int fd : fds) ::close(fd);
}

TEST_F(FrontTest, ShutdownFinishesRequestsInProgress) {
  // An open gRPC stream of the server does not hold the front's shutdown.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(Noop(channel).ok());
  int idle = ConnectRaw(port_);  // an idle HTTP/1.1 connection is closed
  const char* get = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(idle, get, std::strlen(get), 0), ssize_t(std::strlen(get)));
  std::this_thread::sleep_for(100ms);
  auto h1 = std::async(std::launch::async, [&] { return Curl("--http1.1 '" + url_ + "/slow?ms=1000'"); });
  auto h2 = std::async(std::launch::async, [&] { return Curl("--http2-prior-knowledge '" + url_ + "/slow?ms=1000'"); });
  ASSERT_TRUE(WaitForActive(2));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(front_->Shutdown(5s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, 100ms);  // it waited for the requests
  EXPECT_LT(took, 4s);
  CurlResult r1 = h1.get(), r2 = h2.get();
  EXPECT_EQ(r1.code, 200);
  EXPECT_EQ(r1.body, "slow done");
  EXPECT_EQ(r2.code, 200);
  EXPECT_EQ(r2.body, "slow done");
  // The idle connection got its answer and was then closed.
  char buf[512];
  std::string got;
  for (ssize_t n; (n = ::recv(idle, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  ::close(idle);
  // No new connections once shut down.
  EXPECT_EQ(ConnectRaw(port_), -1);
}

TEST_F(FrontTest, ShutdownGivesUpAtItsLimit) {
  auto slow = std::async(std::launch::async, [&] { return Curl("--http1.1 '" + url_ + "/slow?ms=3000'"); });
  ASSERT_TRUE(WaitForActive(1));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(front_->Shutdown(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);  // well before the request ends
  slow.get();
}

// A client that grants no flow-control window gets the answer's headers but
// not its body: the request is still in progress, and shutdown waits for it.
TEST_F(FrontTest, ShutdownWaitsForABodyHeldBackByFlowControl) {
  int fd = ConnectRaw(port_);
  ASSERT_GE(fd, 0);
  std::string out(net::kHttp2Preface);
  // SETTINGS: INITIAL_WINDOW_SIZE 0.
  out += std::string("\0\0\x06\x04\0\0\0\0\0" "\0\x04\0\0\0\0", 15);
  // HEADERS, END_STREAM | END_HEADERS, stream 1: GET http://x/slow?ms=1 (HPACK
  // literals without indexing, names from the static table).
  std::string path = "/slow?ms=1";
  std::string block = "\x82\x86";  // :method GET, :scheme http
  block += '\x04';
  block += static_cast<char>(path.size());
  block += path;
  block += "\x01\x01x";  // :authority x
  out += std::string("\0\0", 2) + static_cast<char>(block.size()) + std::string("\x01\x05\0\0\0\x01", 6) + block;
  ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
  std::this_thread::sleep_for(300ms);  // the handler has answered by now
  EXPECT_EQ(front_->GetStats().active_requests, 1u);
  EXPECT_FALSE(front_->Shutdown(200ms));
  ::close(fd);  // the client goes away: nothing is in progress any more
  EXPECT_TRUE(WaitForActive(0));
}

TEST_F(FrontTest, ExpectContinueIsAnswered) {
  // A client that waits for "100 Continue" before sending its body.
  int fd = ConnectRaw(port_);
  std::string head =
      "POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd, "0x0", 3, 0), 3);
  std::string got;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, n);
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("num_symbols: 1"), std::string::npos) << got;
}

TEST_F(FrontTest, AbsoluteFormTarget) {
  int fd = ConnectRaw(port_);
  const char* get = "GET http://example.com/v1/health HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, get, std::strlen(get), 0), ssize_t(std::strlen(get)));
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
}

TEST(FrontListen, NothingIsServedBeforeStart) {
  log::SetSink([](std::string_view) {});
  net::Router router;
  router.Handle("/x", [](net::Request&, net::Response& resp) { resp.body = "x"; });
  auto front = net::Front::Listen(0, &router);
  ASSERT_TRUE(front.ok());
  int fd = ConnectRaw((*front)->Port());  // waits in the backlog
  ASSERT_GE(fd, 0);
  const char* get = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, get, std::strlen(get), 0), ssize_t(std::strlen(get)));
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  EXPECT_LT(::recv(fd, buf, sizeof buf, 0), 0);  // nothing yet
  ASSERT_FALSE((*front)->Start());
  tv = {5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n).rfind("HTTP/1.1 200", 0), 0u);
  ::close(fd);
  // A second listener on the same port fails.
  auto again = net::Front::Listen((*front)->Port(), &router);
  EXPECT_FALSE(again.ok());
  log::ResetSink();
}


// The same front checks against the fendal-api process itself.
class BinaryFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
      if (const char* mongo = std::getenv("FENDAL_TEST_MONGO_URL")) ::setenv("MONGO_URL", mongo, 1);
      ::execl(bin.c_str(), bin.c_str(), "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    err_ = ::fdopen(err_pipe[0], "r");
    // Read lines until the service is up; the listener line names the port.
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
      bool have_mongo = std::getenv("FENDAL_TEST_MONGO_URL") != nullptr;
      Stop(SIGKILL);
      if (!have_mongo) GTEST_SKIP() << "fendal-api did not start (no FENDAL_TEST_MONGO_URL?):\n" << lines_;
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
  }
  void TearDown() override { Stop(SIGKILL); }

  // Signals the process and waits for it; gives its exit status (-1 if it
  // had to be killed after 10 s).
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    int result = -1;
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
  std::string Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  pid_t pid_ = -1;
  FILE* err_ = nullptr;
  std::thread drain_;
  std::mutex mu_;
  std::string lines_;
  uint16_t port_ = 0;
  std::string url_;
};

TEST_F(BinaryFrontTest, FrontChecks) {
  // The health answer depends on the stores the process has; it must be the
  // same over every flavour.
  int health = Curl("--http1.1 " + url_ + "/v1/health").code;
  ASSERT_TRUE(health == 200 || health == 500) << health;
  ExpectSameAnswersOverEveryFlavour(url_, health);
  ExpectGrpcPathOverHttp1Refused(url_);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(NoopAt(port_, channel).ok());
  ExpectSilentClientsDelayNobody(port_);
  if (HaveNode()) ExpectMixedConnections(port_);
  // SIGINT with a gRPC channel open and an idle HTTP connection: exit 0 at once.
  int idle = ConnectRaw(port_);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Stop(SIGINT), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(idle);
  std::string lines = lines_;
  EXPECT_NE(lines.find("msg=\"HTTP2 endpoint shutdown\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("msg=\"Shutting down\""), std::string::npos) << lines;
}

}  // namespace
}  // namespace fendal
