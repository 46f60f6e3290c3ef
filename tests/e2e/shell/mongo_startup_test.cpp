// fendal-api attaching its MongoDB database: each way start-up can fail
// ends the process with its line, and a good location is shown without its
// credentials.
#include <gtest/gtest.h>

#include <unistd.h>

#include "e2e/shell/process.h"
#include "support/loopback.h"

namespace fendal::e2e {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "mongodb://user:pw@host:port/?query" with the password replaced and a
// database path.
std::string WithPasswordAndDatabase(const std::string& url, const std::string& password, const std::string& db) {
  const size_t colon = url.find(':', url.find("://") + 3);
  const size_t at = url.find('@');
  const size_t slash = url.find('/', at);
  return url.substr(0, colon + 1) + password + url.substr(at, slash - at) + "/" + db + url.substr(slash + 1);
}

TEST(MongoStartupTest, EachFailureEndsTheProcessWithItsLine) {
  const std::string auth = Env("FENDAL_TEST_MONGO_AUTH_URL");
  if (auth.empty()) GTEST_SKIP() << "FENDAL_TEST_MONGO_AUTH_URL is not set";
  const std::string password = auth.substr(auth.find(':', 10) + 1, auth.find('@') - auth.find(':', 10) - 1);
  // A server that takes connections (the system completes them for it) and
  // never answers.
  int silent_port = 0;
  const int silent = fendal::testing::ListenLoopback(&silent_port);
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string line;    // the fatal line, which ends with the error's field when there is one
    bool component;      // carries component=Mongo
    bool error = false;  // the line carries the error that failed
  };
  const std::string hosts = auth.substr(auth.find('@') + 1, auth.find('/', auth.find('@')) - auth.find('@') - 1);
  const std::string indexes = "level=fatal msg=\"Failed ensuring device indexes exist\"";
  const std::vector<Case> cases = {
      {"no location", {{"MONGO_URL", ""}}, "level=fatal msg=\"A MONGO_URL is required\"", false},
      {"a location that is no URL",
       {{"MONGO_URL", "mongodb://fendal:" + password + "@[::1/db"}, {"MONGODB_URI", "mongodb://127.0.0.1:1/db"}},
       "level=fatal msg=\"Failed parsing MONGO_URL\"", true, true},
      {"no database in the path", {{"MONGO_URL", "mongodb://" + hosts}}, "level=fatal msg=\"The Mongo URL names", true},
      {"options the client refuses",
       {{"MONGO_URL", "mongodb://127.0.0.1:1/fendal?authMechanism=NO-SUCH-MECHANISM"}},
       "level=fatal msg=\"Failed connecting to MongoDB\"", true},
      // The devices indexes are reconciled first: the first contact.
      {"an unreachable server",
       {{"MONGO_URL", "mongodb://127.0.0.1:1/fendal?serverSelectionTimeoutMS=300&connectTimeoutMS=300"}}, indexes,
       true, true},
      {"a server that never answers",
       {{"MONGO_URL", "mongodb://127.0.0.1:" + std::to_string(silent_port) +
                          "/fendal?serverSelectionTimeoutMS=1000&connectTimeoutMS=500"}},
       indexes, true, true},
      {"an empty database name", {{"MONGO_URL", "mongodb://" + hosts + "/" + auth.substr(auth.find('?'))}}, indexes,
       true, true},
      {"a wrong password",
       {{"MONGO_URL", WithPasswordAndDatabase(auth, "not-the-password", "fendal") + "&serverSelectionTimeoutMS=2000"}},
       indexes, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Process p(FENDAL_API_BIN, {"--port", "0"}, c.env);
    ASSERT_EQ(p.Wait(30s), 1) << p.Stderr();
    const std::string err = p.Stderr();
    auto line = p.WaitForLine(c.line, 0s);
    ASSERT_TRUE(line) << err;
    EXPECT_EQ(line->find(" error=") != std::string::npos, c.error) << *line;
    EXPECT_EQ(err.find("level=fatal"), err.rfind("level=fatal")) << "one fatal line: " << err;
    EXPECT_EQ(err.find("component=Mongo") != std::string::npos, c.component) << err;
    EXPECT_EQ(err.find(password), std::string::npos) << err;
    EXPECT_EQ(err.find("Fendal Store service started"), std::string::npos) << err;
  }
  close(silent);
}

// Redis is attached after MongoDB; a Redis location that is refused ends the
// process with its step's line and cause, without the location's user part.
TEST(MongoStartupTest, ARefusedRedisLocationEndsTheProcessWithItsLine) {
  const std::string mongo = Env("FENDAL_TEST_MONGO_URL");
  if (mongo.empty()) GTEST_SKIP() << "FENDAL_TEST_MONGO_URL is not set";
  const size_t slash = mongo.find('/', mongo.find("://") + 3);
  const std::string url = mongo.substr(0, slash + 1) + "redis-startup" + mongo.substr(slash + 1);
  Process p(FENDAL_API_BIN, {"--port", "0"}, {{"MONGO_URL", url}, {"REDIS_URL", "ftp://user:topsecret@h"}});
  ASSERT_EQ(p.Wait(30s), 1) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("level=fatal msg=\"Failed creating Redis connect options from URL\" "
                     "error=\"redis: invalid URL scheme: ftp\""),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("topsecret"), std::string::npos) << err;
  EXPECT_EQ(err.find("Fendal Store service started"), std::string::npos) << err;
}

// Start-up waiting on a database that does not answer ends at once on SIGINT
// or SIGTERM, by the signal's own effect and without a line of its own.
TEST(MongoStartupTest, ASignalWhileStartingEndsTheProcessAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Nothing listens there: the first command waits a minute for a server.
    Process p(FENDAL_API_BIN, {"--port", "0"},
              {{"MONGO_URL", "mongodb://127.0.0.1:1/fendal?serverSelectionTimeoutMS=60000"}});
    ASSERT_TRUE(p.WaitForLine("Listening for gRPC via http2 on port")) << p.Stderr();
    std::this_thread::sleep_for(300ms);  // into the wait for the server
    const auto start = Process::Clock::now();
    p.Signal(sig);
    ASSERT_EQ(p.Wait(10s), -sig) << p.Stderr();
    EXPECT_LT(Process::Clock::now() - start, 3s);
    const std::string err = p.Stderr();
    EXPECT_EQ(err.find("Stopped while starting"), std::string::npos) << err;
    EXPECT_EQ(err.find("level=fatal"), std::string::npos) << err;
    EXPECT_EQ(err.find("Fendal Store service started"), std::string::npos) << err;
  }
}

TEST(MongoStartupTest, AttachesWithCredentialsAndShowsTheLocationWithoutThem) {
  const std::string auth = Env("FENDAL_TEST_MONGO_AUTH_URL");
  if (auth.empty()) GTEST_SKIP() << "FENDAL_TEST_MONGO_AUTH_URL is not set";
  const std::string password = auth.substr(auth.find(':', 10) + 1, auth.find('@') - auth.find(':', 10) - 1);
  const std::string url = WithPasswordAndDatabase(auth, password, "fendal");
  Process p(FENDAL_API_BIN, {"--port", "0"}, {{"MONGO_URL", url}});
  ASSERT_GT(p.WaitUntilServing(), 0) << p.Stderr();
  auto line = p.WaitForLine("Attached to Mongo at", 1s);
  ASSERT_TRUE(line) << p.Stderr();
  const std::string shown = "mongodb://" + url.substr(url.find('@') + 1);
  EXPECT_NE(line->find("Attached to Mongo at " + shown), std::string::npos) << *line;
  EXPECT_EQ(p.Stderr().find(password), std::string::npos);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(10s), 0);
}

}  // namespace
}  // namespace fendal::e2e
