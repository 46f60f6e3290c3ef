// fendal-api with a metrics store: the start-up lines of each kind of
// "metrics-store-url" (attached, or the fatal line that ends the process),
// a metrics stream through the one port, and what many streams leave behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "e2e/shell/process.h"
#include "fendal/store/v1/store_service.grpc.pb.h"

namespace fendal::e2e {
namespace {

using namespace std::chrono_literals;
namespace pb = ::fendal::store::v1;

const std::string kBin = FENDAL_API_BIN;

// An unset variable reads as empty, so the tests' skip checks treat both alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "scheme://user@host:port/..." without the user part.
std::string Shown(const std::string& url) { return std::regex_replace(url, std::regex("://[^@/]*@"), "://"); }

// A loopback port that answers every HTTP request with one fixed status, or
// that nothing listens on (answer empty).
class FixedAnswer {
 public:
  explicit FixedAnswer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // sin_port stays zero, so the kernel picks a free port at bind; getsockname then reads back
    // which.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The bind served only to obtain a port number. With the socket closed, connecting to it is
    // refused, and fd_ at -1 tells the destructor that no thread was started.
    if (answer_.empty()) {
      close(fd_);
      fd_ = -1;
      return;
    }
    // Listening begins before the thread does, so a client that connects as soon as the
    // constructor returns waits in the backlog and is not refused.
    listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) break;
        // The request is read but not looked at. Closing a socket with unread bytes can reset the
        // connection and cost the client the answer.
        char buf[4096];
        (void)!recv(c, buf, sizeof buf, 0);
        std::string resp = "HTTP/1.1 " + answer_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL keeps a client that has already left from ending the test process with
        // SIGPIPE.
        send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~FixedAnswer() {
    if (fd_ < 0) return;
    // Set before the shutdown, so the thread finds it true when accept wakes.
    stop_ = true;
    // On Linux, close alone does not wake a thread blocked in accept; shutdown does, and without
    // it the join below could hang.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(MetricsStoreProcessTest, EachLocationAttachesOrEndsTheProcessWithItsLine) {
  const std::string vm = Env("FENDAL_TEST_VM_URL"), influx = Env("FENDAL_TEST_INFLUX_URL");
  if (vm.empty() || influx.empty()) GTEST_SKIP() << "FENDAL_TEST_VM_URL and FENDAL_TEST_INFLUX_URL are needed";
  FixedAnswer unhealthy("503 Service Unavailable"), closed("");
  std::string influx_no_org = influx.substr(0, influx.rfind('/'));
  struct Case {
    std::string url;
    std::string line;  // the line that tells the outcome
    bool serves;       // otherwise: exit status 1 after the line, at fatal level
  };
  // Lines that end in "error=" stop there, leaving the error's own wording open. Where a store
  // attaches, the expected line has the URL without its user part. "[::1" lacks its closing
  // bracket, which is what makes that URL unparsable.
  std::vector<Case> cases = {
      {"", "level=info msg=\"No metrics store is defined; metrics storage services will be unavailable\"", true},
      {vm, "level=info msg=\"Attached to Victoria Metrics at " + Shown(vm) + "\"", true},
      {"victoriametrics://someone:secret-pass@" + closed.HostPort(),
       "level=fatal msg=\"Failed attaching to Victoria Metrics\" error=", false},
      {"victoriametrics://someone:secret-pass@" + unhealthy.HostPort(),
       "level=fatal msg=\"Victoria Metrics returns non-OK health: 503 Service Unavailable\"", false},
      {"http://someone:secret-pass@" + closed.HostPort(),
       "level=fatal msg=\"Unsupported metrics store url scheme: http\"", false},
      {"victoriametrics://someone:secret-pass@[::1",
       "level=fatal msg=\"Failed parsing metrics store URL\" error=", false},
      {influx, "level=info msg=\"Attached to Influx at " + Shown(influx) + "\"", true},
      {influx_no_org, "level=fatal msg=\"Influx metrics store URL names no organisation: its path is empty\"", false},
      {"influx://secret-pass@" + closed.HostPort() + "/org",
       "level=fatal msg=\"Failed connecting to Influx\" error=", false},
  };
  // All the processes start before the first is waited for, so slow connection failures overlap
  // instead of adding up.
  std::vector<std::unique_ptr<Process>> running;
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    // The case without a store leaves the variable out of the environment instead of setting it
    // empty.
    if (!c.url.empty()) env["METRICS_STORE_URL"] = c.url;
    running.push_back(std::make_unique<Process>(kBin, std::vector<std::string>{"--port", "0"}, env));
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    Process& p = *running[i];
    if (c.serves) {
      EXPECT_GT(p.WaitUntilServing(), 0) << c.url << "\n" << p.Stderr();
      // A process that serves must also stop in order: SIGINT leads to exit status 0.
      p.Signal(SIGINT);
      EXPECT_EQ(p.Wait(15s), 0) << c.url;
    } else {
      EXPECT_EQ(p.Wait(20s), 1) << c.url << "\n" << p.Stderr();
    }
    // The process has exited by now, so a short limit is enough for its line.
    EXPECT_TRUE(p.WaitForLine(c.line, 1s)) << c.url << "\n" << p.Stderr();
    std::string all = p.Stderr();
    // No outcome may print credentials, and the user name counts as one. "someone" and
    // "secret-pass" stand in the cases above; the other two can only come in with the URLs from
    // the environment.
    for (const std::string& secret : {std::string("secret-pass"), std::string("vm-test-secret"),
                                      std::string("fendal-test-token"), std::string("someone")})
      EXPECT_EQ(all.find(secret), std::string::npos) << c.url << "\n" << all;
  }
}

TEST(MetricsStoreProcessTest, AMetricsStreamThroughThePortEndsWithItsCall) {
  const std::string vm = Env("FENDAL_TEST_VM_URL");
  if (vm.empty()) GTEST_SKIP() << "FENDAL_TEST_VM_URL is not set";
  Process p(kBin, {"--port", "0", "--trace"}, {{"METRICS_STORE_URL", vm}});
  int port = p.WaitUntilServing();
  ASSERT_GT(port, 0) << p.Stderr();
  auto stub =
      pb::Store::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  // A stream whose client leaves: the first reply comes at once.
  {
    grpc::ClientContext ctx;
    pb::StreamAccountMetricsRequest req;
    req.set_account_id("c22b9mqo5ld9h3po1jd9");
    req.set_frequency(1);
    auto reader = stub->StreamAccountMetrics(&ctx, req);
    pb::StreamAccountMetricsResponse resp;
    ASSERT_TRUE(reader->Read(&resp)) << reader->Finish().error_message();
    EXPECT_EQ(resp.device_count(), 0u);
    ctx.TryCancel();
    // Replies already on their way may still arrive after the cancel. They are read until Read
    // gives false, so that Finish has only the status left to report.
    while (reader->Read(&resp)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // A deadline ends a stream whose period is 999 s at once, not at its next
  // tick.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 1500ms);
    pb::StreamAccountMetricsRequest req;
    req.set_account_id("c22b9mqo5ld9h3po1jd9");
    // As a float, 0.001 lies slightly above its decimal value, so its reciprocal is just under
    // 1000 and gives 999 in whole seconds.
    req.set_frequency(0.001f);
    auto start = std::chrono::steady_clock::now();
    auto reader = stub->StreamAccountMetrics(&ctx, req);
    pb::StreamAccountMetricsResponse resp;
    while (reader->Read(&resp)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // Twice the deadline: room for a slow machine, yet far below the period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  p.Signal(SIGINT);
  // The limit also bounds how long the two ended streams may hold up the exit.
  EXPECT_EQ(p.Wait(15s), 0);
  EXPECT_TRUE(p.WaitForLine("msg=\"StreamAccountMetrics()\" component=StoreGrpcServer req=", 1s));
  // The process is gone and its output complete, so this looks once without waiting. Neither the
  // cancel nor the deadline may have been logged as a failed load.
  EXPECT_FALSE(p.WaitForLine("Failed loading metrics", 0s)) << p.Stderr();
}

// The threads and open descriptors of a process.
struct Held {
  int threads = 0;
  int descriptors = 0;
};
Held HeldBy(pid_t pid) {
  Held held;
  // Linux keeps one entry per thread in /proc/<pid>/task and one per open descriptor in
  // /proc/<pid>/fd. Each directory is paired with a pointer to its counter, so one loop fills
  // both; a directory that does not open leaves its count at 0.
  for (auto [dir, count] : {std::pair{"/task", &held.threads}, std::pair{"/fd", &held.descriptors}})
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + dir).c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++*count;
      closedir(d);
    }
  return held;
}

// 400 metrics streams at once take threads for their cycles and connections
// to the metrics store; within a minute of their end the process is back
// near what it held before them.
TEST(MetricsStoreProcessTest, ThreadsAndConnectionsOfManyStreamsGoOnceTheyEnd) {
  const std::string vm = Env("FENDAL_TEST_VM_URL");
  if (vm.empty()) GTEST_SKIP() << "FENDAL_TEST_VM_URL is not set";
  Process p(kBin, {"--port", "0"}, {{"METRICS_STORE_URL", vm}});
  int port = p.WaitUntilServing();
  ASSERT_GT(port, 0) << p.Stderr();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = pb::Store::NewStub(channel);
  {
    // One finished call first, so that the channel's connection and what the server sets up for it
    // are already in the base count.
    grpc::ClientContext ctx;
    pb::NoopResponse resp;
    ASSERT_TRUE(stub->Noop(&ctx, pb::NoopRequest(), &resp).ok());
  }
  const Held base = HeldBy(p.Pid());

  constexpr int kStreams = 400;
  // A ClientContext can be neither copied nor moved and must outlive its call, hence one heap
  // object per stream. The reader is declared after the context and so is destroyed before it.
  struct Stream {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<pb::StreamAccountMetricsResponse>> reader;
  };
  std::vector<std::unique_ptr<Stream>> streams;
  pb::StreamAccountMetricsRequest req;
  req.set_account_id("c22b9mqo5ld9h3po1jd9");
  req.set_frequency(1);
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Stream>());
    streams.back()->reader = stub->StreamAccountMetrics(&streams.back()->ctx, req);
  }
  // Two replies each: their cycles overlap.
  pb::StreamAccountMetricsResponse resp;
  // Goes round all the streams once before asking any for its second reply, so all 400 are open
  // together.
  for (int round = 0; round < 2; ++round)
    for (auto& s : streams) ASSERT_TRUE(s->reader->Read(&resp)) << s->reader->Finish().error_message();
  const Held busy = HeldBy(p.Pid());
  // Cancels every stream before draining any, so they end together and not one after another.
  for (auto& s : streams) s->ctx.TryCancel();
  for (auto& s : streams) {
    while (s->reader->Read(&resp)) {
    }
    EXPECT_EQ(s->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // Lets go of the readers and contexts but keeps the channel, whose connection is part of the
  // base count too.
  streams.clear();

  Held after = HeldBy(p.Pid());
  const auto start = std::chrono::steady_clock::now();
  // Ends early once both counts are within 4 of the base: with 20 threads before, 24 or fewer will
  // do. Otherwise it looks again every 500 ms for up to a minute.
  while (std::chrono::steady_clock::now() - start < 60s &&
         (after.threads > base.threads + 4 || after.descriptors > base.descriptors + 4)) {
    std::this_thread::sleep_for(500ms);
    after = HeldBy(p.Pid());
  }
  std::printf("threads %d, %d with the streams, %d after; descriptors %d, %d, %d\n", base.threads, busy.threads,
              after.threads, base.descriptors, busy.descriptors, after.descriptors);
  // Shows that the load did take threads; without a rise above the margin of 4, the two checks
  // below would pass without proving anything.
  EXPECT_GT(busy.threads, base.threads + 8) << "the streams' cycles ran at once";
  EXPECT_LE(after.threads, base.threads + 4);
  EXPECT_LE(after.descriptors, base.descriptors + 4);
}

}  // namespace
}  // namespace fendal::e2e
