/*
 * Drives a running front from outside and brings back what it answered. HTTP requests go through
 * the curl command line, whose output lands in temporary files and is read back into a CurlResult;
 * gRPC calls go through a generated or a generic stub and block until they have a status. The two
 * Expect functions build on Curl and report mismatches as non-fatal gtest expectations, so one run
 * shows every mode that differs. Process figures are read from Linux's /proc.
 */
#include "front_helpers.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include <grpcpp/generic/generic_stub.h>

#include "fendal/store/v1/store_service.grpc.pb.h"

namespace fendal::testing {

namespace {

// A file that cannot be opened gives an empty string, so output curl never wrote reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

CurlResult Curl(const std::string& args) {
  static std::atomic<int> seq{0};
  // The process id and the atomic counter keep files apart between test processes and between
  // threads calling at once.
  std::string base = "/tmp/front-test-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  // `args` follows the defaults, so a caller's own --max-time wins over the 10 seconds.
  std::string cmd = "curl -s -S --max-time 10 -D " + base + ".h -o " + base + ".b -w '%{http_code} %{http_version}' " +
                    args + " > " + base + ".w 2>" + base + ".e";
  CurlResult r;
  // This is the wait status from std::system, not curl's bare exit code: on Linux, exit 28 is
  // stored as 7168. Zero still means success.
  r.exit = std::system(cmd.c_str());
  std::string w = ReadFile(base + ".w");
  char version[16] = {0};
  // "200 1.1" gives code 200 and version "1.1". With no output, code stays 0 and version empty.
  // The width 15 leaves room for the terminator.
  std::sscanf(w.c_str(), "%d %15s", &r.code, version);
  r.version = version;
  r.body = ReadFile(base + ".b");
  r.headers = ReadFile(base + ".h");
  r.err = ReadFile(base + ".e");
  for (const char* ext : {".h", ".b", ".w", ".e"}) std::remove((base + ext).c_str());
  return r;
}

std::string ReadAll(int fd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  char buf[65536];
  while (true) {
    // Recomputed on each pass, so a peer that trickles bytes cannot stretch the total past
    // `limit`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from poll, which would wait without end.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the peer's close, negative an error; either way the caller gets what arrived before.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

grpc::Status NoopAt(uint16_t port, std::shared_ptr<grpc::Channel> channel, std::chrono::milliseconds deadline) {
  if (!channel) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own
    channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  }
  auto stub = store::v1::Store::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  store::v1::NoopResponse resp;
  return stub->Noop(&ctx, store::v1::NoopRequest(), &resp);
}

grpc::Status CallRaw(const std::shared_ptr<grpc::Channel>& channel, const std::string& method, const std::string& body,
                     std::chrono::milliseconds deadline) {
  grpc::GenericStub generic(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::Slice slice(body);
  grpc::ByteBuffer req(&slice, 1), resp;
  std::promise<grpc::Status> done;
  // The callback runs on a gRPC thread and uses these locals by reference, so the function must
  // not return before the future is ready.
  generic.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) { done.set_value(s); });
  return done.get_future().get();
}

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
      // "*not available" searches for "not available"; without the star the body must match
      // exactly, so "" demands an empty one.
      if (!p.body.empty() && p.body[0] == '*')
        EXPECT_NE(r.body.find(p.body.substr(1)), std::string::npos) << m.flag << " " << p.path;
      else
        EXPECT_EQ(r.body, p.body) << m.flag << " " << p.path;
    }
    // A POST with a body through each flavour: the wrong method for health.
    CurlResult post = Curl(std::string(m.flag) + " -d x=1 " + url + "/v1/health");
    EXPECT_EQ(post.code, 405) << m.flag;
    // Curl is not told to follow redirects, so the 301 itself is seen. The quotes keep the shell
    // off the "?".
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

// Figures that cannot be read, as for a process that has gone, stay 0.
ProcessResources ResourcesOf(pid_t pid) {
  ProcessResources r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) r.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) r.threads = std::stoi(line.substr(8));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name may itself hold spaces or parentheses, so fields are counted from the last ")".
  if (size_t end = text.rfind(')'); end != std::string::npos) {
    // After the name: state, then fields 4 to 13, then utime and stime.
    std::istringstream fields(text.substr(end + 2));
    std::string skip;
    for (int i = 3; i < 14 && fields >> skip; ++i) {
    }
    long utime = 0, stime = 0;
    // Clock ticks to seconds: 250 ticks at 100 per second give 2.5.
    if (fields >> utime >> stime) r.cpu_seconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++r.descriptors;
    ::closedir(d);
  }
  return r;
}

int ThreadCount(pid_t pid) { return ResourcesOf(pid).threads; }

bool HaveNode() { return std::system("node --version > /dev/null 2>&1") == 0; }

}  // namespace fendal::testing
