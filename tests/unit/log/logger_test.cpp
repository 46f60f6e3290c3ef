#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace fendal::log {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  fendal::testing::LogCapture log_{Level::Info};
};

TEST(QuoteValueTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
      {"Fendal09", "Fendal09"},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"k:v", "\"k:v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"\t\r\a\b\f\v", "\"\\t\\r\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[31m", "\"\\x1b[31m\""},
      {"del\x7f", "\"del\\x7f\""},
      // Printable non-ASCII text stays as it is, inside quotes.
      {"café", "\"café\""},
      {"日本", "\"日本\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      // Invisible and non-printable characters are escaped.
      {"\xC2\xA0", "\"\\u00a0\""},        // no-break space
      {"a\xE2\x80\x8B" "b", "\"a\\u200bb\""},  // zero-width space
      {"\xC2\x85", "\"\\u0085\""},        // C1 control
      {"\xEF\xBB\xBF", "\"\\ufeff\""},    // byte-order mark
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"\xEE\x80\x80", "\"\\ue000\""},    // private use
      // Bytes that are not valid UTF-8 are escaped one by one.
      {"\xff", "\"\\xff\""},
      {"a\xC3", "\"a\\xc3\""},
      {"\xC0\xAF", "\"\\xc0\\xaf\""},      // overlong form
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteValue(c.in), c.want) << c.in;
}

TEST(FormatLineTest, FieldsSortedAfterLevelAndMessage) {
  std::map<std::string, std::string> fields = {{"zeta", "1"}, {"alpha", "two words"}, {"component", "main"}};
  EXPECT_EQ(FormatLine(Level::Warning, "Request for unsupported route", fields, false),
            "level=warning msg=\"Request for unsupported route\" alpha=\"two words\" component=main zeta=1\n");
  EXPECT_EQ(FormatLine(Level::Info, "", {{"e", ""}}, false), "level=info msg= e=\n");
}

TEST(FormatLineTest, FieldsNamedLikeLineKeysAreRenamed) {
  EXPECT_EQ(FormatLine(Level::Info, "m", {{"msg", "x"}, {"b", "1"}, {"level", "y"}}, false),
            "level=info msg=m b=1 fields.level=y fields.msg=x\n");
}

TEST(FormatLineTest, TimeIsLocalRfc3339ToTheSecond) {
  std::string line = FormatLine(Level::Info, "Fendal Store service started", {}, true);
  std::regex form(
      R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg="Fendal Store service started"\n$)re");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
}

TEST(LevelNameTest, AllLevels) {
  EXPECT_EQ(LevelName(Level::Panic), "panic");
  EXPECT_EQ(LevelName(Level::Fatal), "fatal");
  EXPECT_EQ(LevelName(Level::Error), "error");
  EXPECT_EQ(LevelName(Level::Warning), "warning");
  EXPECT_EQ(LevelName(Level::Info), "info");
  EXPECT_EQ(LevelName(Level::Debug), "debug");
  EXPECT_EQ(LevelName(Level::Trace), "trace");
}

TEST_F(LoggerTest, ThresholdFiltersLines) {
  Root().Debug("hidden");
  Root().Info("shown");
  SetLevel(Level::Trace);
  Root().Trace("now shown");
  SetLevel(Level::Error);
  Root().Warning("hidden too");
  Root().Error("err");
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "level=info msg=shown\n");
  EXPECT_EQ(lines[1], "level=trace msg=\"now shown\"\n");
  EXPECT_EQ(lines[2], "level=error msg=err\n");
}

TEST_F(LoggerTest, ComponentAndErrorFields) {
  Component("RestEndpoint").WithError(Error::New("connection refused")).WithField("path", "/v1/x").Warning("w");
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "level=warning msg=w component=RestEndpoint error=\"connection refused\" path=/v1/x\n");
}

TEST_F(LoggerTest, ChildLoggersDoNotChangeTheirParent) {
  Logger parent = Component("main");
  Logger child = parent.WithField("a", 1);
  parent.Info("p");
  child.Info("c");
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "level=info msg=p component=main\n");
  EXPECT_EQ(lines[1], "level=info msg=c a=1 component=main\n");
}

TEST(LoggerDeathTest, FatalEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(
      {
        SetShowTime(false);
        Root().WithError(Error::New("unknown flag: --x")).Fatal("Failed executing");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"Failed executing\" error=\"unknown flag: --x\"");
}

// Lines from many threads reach standard error whole, never interleaved.
TEST(LoggerStderrTest, ConcurrentLinesDoNotInterleave) {
  char path[] = "/tmp/fendal-log-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  SetShowTime(false);
  const int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      std::string payload(8000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; i++) Root().WithField("t", t).WithField("p", payload).Info("line");
    });
  for (auto& th : threads) th.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  SetShowTime(true);

  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // level=info msg=line p=<8000 times one letter> t=<its thread>
    const std::string head = "level=info msg=line p=";
    ASSERT_EQ(line.size(), head.size() + 8000 + 4) << line.substr(0, 120);
    ASSERT_EQ(line.substr(0, head.size()), head);
    char c = line[head.size()];
    ASSERT_EQ(line.substr(head.size(), 8000), std::string(8000, c));
    ASSERT_EQ(line.substr(head.size() + 8000), std::string(" t=") + static_cast<char>('0' + (c - 'a')));
    count++;
  }
  EXPECT_EQ(count, kThreads * kLines);
  unlink(path);
}

}  // namespace
}  // namespace fendal::log
