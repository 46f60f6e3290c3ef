/*
 * Exercises the profiling routes on a bare router: the index, the command line, named profiles,
 * symbol look-up and CPU profiles, plus the helper that strips credentials from URLs. Requests go
 * straight into Serve, which blocks for as long as a profile runs, so tests that need a second
 * party start a thread for it. The CPU profiler is shared by the whole process, so each test that
 * uses it waits for its runs to end before it returns.
 */
#include "rest/pprof.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "support/log_capture.h"

namespace fendal::rest {

// A function the symbol look-up can name (exported: not static, not inlined).
__attribute__((noinline)) void PprofTestMarker() { asm volatile(""); }

namespace {

// Splits the target at the first question mark: "/debug/pprof/profile?seconds=1" becomes the path
// "/debug/pprof/profile" and the query "seconds=1". Without one, substr takes the whole target and
// the query stays unset.
net::Response Call(const net::Router& router, std::string method, std::string target, std::string body = "") {
  net::Request req;
  req.method = std::move(method);
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.body = std::move(body);
  net::Response resp;
  router.Serve(req, resp);
  return resp;
}

class PprofTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterProfilingRoutes(router_); }
  net::Router router_;
};

TEST_F(PprofTest, IndexListsProfiles) {
  net::Response r = Call(router_, "GET", "/debug/pprof/");
  EXPECT_EQ(r.status, 200);
  // The links are relative and resolve under /debug/pprof/ because the index path ends in a slash.
  for (const char* name : {"cmdline", "heap", "profile", "symbol", "goroutine"})
    EXPECT_NE(r.body.find(std::string("href=\"") + name + "\""), std::string::npos) << name;
}

TEST_F(PprofTest, CmdlineIsNulSeparatedArguments) {
  net::Response r = Call(router_, "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("pprof_test"), std::string::npos);
  // The NUL stands between arguments, so none may follow the last one.
  EXPECT_NE(r.body.back(), '\0');
}

// Only what stands between "://" and an @ ahead of the next slash is removed. In a comma-separated
// list each URL is treated on its own, and text without a URL comes back unchanged.
TEST(PprofCmdline, UrlCredentialsAreLeftOut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"--metrics-store-url=victoriametrics://user:secret@vm:8428/path?x=1", "--metrics-store-url=victoriametrics://vm:8428/path?x=1"},
      {"influx://token@host", "influx://host"},
      {"http://host/a@b", "http://host/a@b"},  // an @ in the path is no user part
      {"a://u@h,b://v:w@k/", "a://h,b://k/"},
      {"--port", "--port"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutUrlCredentials(c.in), c.out) << c.in;
}

// A known profile name that is not provided here answers 501, while a name that is not known at
// all answers 404.
TEST_F(PprofTest, NamedProfiles) {
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/debug/pprof/goroutine", 501}, {"/debug/pprof/allocs", 501},  {"/debug/pprof/block", 501},
      {"/debug/pprof/mutex", 501},     {"/debug/pprof/threadcreate", 501}, {"/debug/pprof/trace", 501},
      {"/debug/pprof/nosuch", 404},    {"/debug/pprof/cmdline", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(router_, "GET", c.target).status, c.status) << c.target;
  EXPECT_EQ(Call(router_, "GET", "/debug/pprof/nosuch").body, "Unknown profile\n");
}

TEST_F(PprofTest, HeapWithoutTcmallocIs501) {
  // This test binary runs on the C library's malloc.
  net::Response r = Call(router_, "GET", "/debug/pprof/heap");
  EXPECT_EQ(r.status, 501);
  EXPECT_NE(r.body.find("tcmalloc"), std::string::npos);
}

TEST_F(PprofTest, SymbolLookup) {
  // A GET carries no addresses, so only the count line comes back.
  EXPECT_EQ(Call(router_, "GET", "/debug/pprof/symbol").body, "num_symbols: 1\n");
  char addr[32];
  std::snprintf(addr, sizeof addr, "%#llx", reinterpret_cast<unsigned long long>(&PprofTestMarker));
  // Addresses are joined by plus signs. The zero address and the unreadable word give no line of
  // their own and do not spoil the answer for the valid one.
  net::Response r = Call(router_, "POST", "/debug/pprof/symbol", std::string(addr) + "+0x0+junk");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("num_symbols: 1\n") + addr + " fendal::rest::PprofTestMarker()\n");
}

TEST_F(PprofTest, CpuProfileOneAtATime) {
  net::Response second;
  std::thread other([&] {
    // Starts the second request well inside the first one's second of profiling, so it finds the
    // profiler busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    second = Call(router_, "GET", "/debug/pprof/profile?seconds=1");
  });
  net::Response first = Call(router_, "GET", "/debug/pprof/profile?seconds=1");
  // The join must come before second is read, as the other thread writes it.
  other.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.find("content-type")->second, "application/octet-stream");
  // The legacy gperftools CPU profile starts with a header of five words: 0, 3, 0, period, 0.
  ASSERT_GE(first.body.size(), 5 * sizeof(uintptr_t));
  const uintptr_t* words = reinterpret_cast<const uintptr_t*>(first.body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(second.status, 500);
  EXPECT_NE(second.body.find("already in use"), std::string::npos);
}

TEST_F(PprofTest, ProfileDurationHasAnUpperBound) {
  // One above the limit, a number too large for 32 bits, and one too large for 64 bits, so neither
  // overflow nor wrapping may turn a huge value into an accepted one.
  for (const char* seconds : {"301", "99999999999", "999999999999999999999999"}) {
    auto start = std::chrono::steady_clock::now();
    net::Response r = Call(router_, "GET", std::string("/debug/pprof/profile?seconds=") + seconds);
    EXPECT_EQ(r.status, 400) << seconds;
    EXPECT_NE(r.body.find("300 seconds"), std::string::npos) << seconds;
    // A quick answer shows that the request was refused before any profiling began.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << seconds;
  }
}

// A profile ends when its client goes away, and gperftools' own report of it
// goes through the process logger.
TEST_F(PprofTest, ProfileEndsWhenTheClientLeaves) {
  fendal::testing::LogCapture logs(log::Level::Debug);
  net::Request req;
  req.method = "GET";
  req.path = "/debug/pprof/profile";
  // Thirty seconds is far beyond the two allowed below, so only the cancel after 300 ms can end
  // the run in time.
  req.query = "seconds=30";
  req.context = Context::Background().WithCancel();
  std::thread leave([ctx = req.context] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  net::Response resp;
  router_.Serve(req, resp);
  leave.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A profile cut short must not be passed off as a complete one.
  EXPECT_NE(resp.status, 200);
  bool routed = false;
  for (const auto& l : logs.Find("library=gperftools"))
    if (l.find("PROFILE: interrupts") != std::string::npos) routed = true;
  EXPECT_TRUE(routed);
  // The profiler is free again at once.
  net::Response next = Call(router_, "GET", "/debug/pprof/profile?seconds=1");
  // Had the cancelled run kept the profiler, this request would be refused as the second one is in
  // CpuProfileOneAtATime.
  EXPECT_EQ(next.status, 200);
}

}  // namespace
}  // namespace fendal::rest
