// The probes of MongoDB: the start-up's proof, each failing step with its
// own line, and the health check's MongoDB step as the wiring makes it from
// the tags store.
#include "app/mongo_probe.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/inventory.h"
#include "mongo/database.h"
#include "mongo/indexes.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/memory_dao.h"

namespace fendal::app {
namespace {

// A tags store whose look-up by id answers `err` (or a tag) and records the ids asked for.
class FakeTags : public dao::TagsDAO {
 public:
  Error Create(const Context&, model::Tag&) override { return {}; }
  Error DeleteSoftlyByID(const Context&, const std::string&, const std::string&) override { return {}; }
  Result<std::vector<model::Tag>> FindAllWhere(const Context&, const dao::TagFilter&,
                                               const dao::Projection&) override {
    return std::vector<model::Tag>{};
  }
  Result<model::Tag> FindByID(const Context& ctx, const std::string& id) override {
    ids.push_back(id);
    asked = ctx;
    if (err) return err;
    return model::Tag{};
  }
  Error Update(const Context&, model::Tag&) override { return {}; }

  Error err;
  std::vector<std::string> ids;
  Context asked;
};

TEST(TagsProbe, AnyAnswerButAFailureIsReachable) {
  const struct {
    const char* name;
    Error err;
    bool reachable;
  } cases[] = {
      {"tag found", {}, true},
      {"no tag stored", dao::ErrNotFound, true},
      {"store down", Error::New("no suitable servers found"), false},
      // Only the shared not-found error is an answer, not one with the same text.
      {"other not found", Error::New("not found"), false},
      {"wrapped not found", Error::Wrap(dao::ErrNotFound, "reading tag: not found"), false},
  };
  for (const auto& c : cases) {
    FakeTags tags;
    tags.err = c.err;
    TagsProbe probe(&tags);
    const Context ctx = Context::Background().WithCancel();
    Error got = probe.Reachable(ctx);
    EXPECT_EQ(!got, c.reachable) << c.name;
    if (got) {
      EXPECT_TRUE(got.Is(c.err)) << c.name;
    }
    EXPECT_EQ(tags.ids, std::vector<std::string>{"_any_"}) << c.name;
    ctx.Cancel();
    EXPECT_TRUE(tags.asked.Done()) << c.name << ": the look-up has the request's context";
  }
}

// A devices store whose look-up of any id answers `found` or `err`.
class ProbedDevices : public fakes::FakeDevicesDAO {
 public:
  Result<model::Device> FindByID(const Context&, const std::string& id) override {
    asked = id;
    if (err) return err;
    return model::Device{};
  }
  Error err;
  std::string asked;
};

TEST(ProbeDevices, OnlyNotFindingTheFreshIDProvesTheDatabase) {
  const Error down = Error::New("socket read timed out");
  const struct {
    const char* name;
    Error err;  // empty: a device is found
    std::string text, cause;
  } cases[] = {
      {"no such device", dao::ErrNotFound, "", ""},
      {"a device found", {}, "Failed connecting to MongoDB", ""},
      {"the look-up failed", down, "Failed connecting to MongoDB", "socket read timed out"},
  };
  for (const auto& c : cases) {
    ProbedDevices devices;
    devices.err = c.err;
    Error got = ProbeDevices(Context::Background(), devices);
    EXPECT_EQ(got.Text(), c.text) << c.name;
    EXPECT_EQ(got.Cause().Text(), c.cause) << c.name;
    EXPECT_EQ(devices.asked.size(), 20u) << c.name << ": a fresh record id";
  }
}

// The location of the shared test server with `db` as its path.
std::string WithPath(const std::string& url, const std::string& path) {
  const size_t slash = url.find('/', url.find("://") + 3);
  const size_t query = url.find('?');
  return url.substr(0, slash == std::string::npos ? query : slash) + path +
         (query == std::string::npos ? "" : url.substr(query));
}

// Each step of the proof that fails gives its own line: a server that takes
// connections and never answers, and an empty database name, fail where the
// devices indexes are reconciled, the first contact; a database that answers
// has them reconciled and is attached.
TEST(ProveMongoAnswers, EachFailingStepGivesItsOwnLine) {
  using namespace std::chrono_literals;
  int port = 0;
  const int silent = testing::ListenLoopback(&port);  // never accepts, never answers
  struct Case {
    const char* name;
    std::string url;
    std::string text;  // the error's; empty: attached
  };
  std::vector<Case> cases = {{"a server that never answers",
                              "mongodb://127.0.0.1:" + std::to_string(port) +
                                  "/fendal?serverSelectionTimeoutMS=500&connectTimeoutMS=300",
                              "Failed ensuring device indexes exist"}};
  const char* shared = std::getenv("FENDAL_TEST_MONGO_URL");
  if (shared) {
    cases.push_back({"an empty database name", WithPath(shared, "/"), "Failed ensuring device indexes exist"});
    cases.push_back({"a database that answers", WithPath(shared, "/probe_" + std::to_string(getpid())), ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prometheus::Registry registry;
    auto db = mongo::NewMongoDatabase(c.url, registry);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    fendal::testing::LogCapture logs(log::Level::Info);
    const auto start = std::chrono::steady_clock::now();
    Error err = ProveMongoAnswers(Context::Background(), *db->pool, c.url);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(logs.Logged("Attached to Mongo at"), c.text.empty()) << logs.All();
    if (!c.text.empty()) {
      EXPECT_TRUE(err.Cause()) << "the line carries what failed";
      continue;
    }
    auto index = mongo::FindIndexModel(Context::Background(), *db->pool, "devices", "serialNumber_1");
    ASSERT_TRUE(index.ok()) << index.error().Text();
    EXPECT_TRUE(index->has_value()) << "the devices indexes are reconciled";
    auto conn = db->pool->Acquire(Context::Background());
    ASSERT_TRUE(conn.ok());
    mongoc_database_drop_with_opts(conn->database(), nullptr, nullptr);
  }
  close(silent);
}

}  // namespace
}  // namespace fendal::app
