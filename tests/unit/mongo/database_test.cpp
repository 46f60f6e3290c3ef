// Finding and attaching the database, and the command metrics.
#include <gtest/gtest.h>

#include <prometheus/registry.h>

#include <map>
#include <string>
#include <vector>

#include "mongo/bson.h"
#include "mongo/database.h"
#include "support/bson_text.h"
#include "support/log_capture.h"

namespace fendal::mongo {
namespace {

// Tests how the database is located and attached, and what its command metrics count. Most checks
// need no server: the URL comes from a made-up environment, its printable form is compared as
// text, and the monitor is fed observations and replies by hand. The last test attaches a real
// pool when a server is configured, sends commands, and reads the effect back from the same
// registry it handed over. A fresh registry in each metrics test keeps the expected counts exact.
EnvLookup Env(std::map<std::string, std::string> vars) {
  // The map is captured by copy because the lookup outlives the argument. A variable set to ""
  // comes back as an empty string, which is not the same as nullopt.
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DiscoverMongoURL, TakesTheFirstVariableThatIsSet) {
  // The star unwraps the result and leaves the optional: finding no variable at all is a success
  // without a value, not an error.
  EXPECT_EQ(*DiscoverMongoURL(Env({})), std::nullopt);
  // An empty MONGO_URL counts as unset, so the search moves on to MONGODB_URI.
  EXPECT_EQ(*DiscoverMongoURL(Env({{"MONGO_URL", ""}, {"MONGODB_URI", "mongodb://b/db"}})), "mongodb://b/db");
  EXPECT_EQ(*DiscoverMongoURL(Env({{"MONGO_URL", "mongodb://a/db"}, {"MONGODB_URI", "mongodb://b/db"}})),
            "mongodb://a/db");
}

// The application ends the process with the error's line.
TEST(DiscoverMongoURL, AnUnparsableFirstValueIsRefusedWithoutTryingTheNext) {
  // The bracket opens an IPv6 address that is never closed, so the URL cannot be parsed.
  auto found = DiscoverMongoURL(Env({{"MONGO_URL", "mongodb://u:p@[bad/db"}, {"MONGODB_URI", "mongodb://b/db"}}));
  ASSERT_FALSE(found.ok());
  // The text names the variable only, so neither the URL nor its password reaches the line; the
  // reason stays available as the cause.
  EXPECT_EQ(found.error().Text(), "Failed parsing MONGO_URL");
  EXPECT_TRUE(found.error().Cause());
}

TEST(MaskedMongoURL, DropsTheUserPartAndMasksSecretOptions) {
  struct Case {
    const char* url;
    const char* shown;
  };
  // Hosts, path, harmless options and their order must survive. A secret value becomes five x's
  // whatever its length, and authMechanismProperties is masked whole because a session token can
  // sit inside it.
  const Case cases[] = {
      {"mongodb://user:secret@h1:27017,h2:27018/store?replicaSet=rs0",
       "mongodb://h1:27017,h2:27018/store?replicaSet=rs0"},
      {"mongodb://h/store", "mongodb://h/store"},
      {"mongodb://h/store?tls=true&tlsCertificateKeyFilePassword=hunter2&w=majority",
       "mongodb://h/store?tls=true&tlsCertificateKeyFilePassword=xxxxx&w=majority"},
      {"mongodb://h/store?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:abc",
       "mongodb://h/store?authMechanism=MONGODB-AWS&authMechanismProperties=xxxxx"},
      {"mongodb+srv://u@cluster.example/db?sslClientCertificateKeyPassword=x",
       "mongodb+srv://cluster.example/db?sslClientCertificateKeyPassword=xxxxx"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskedMongoURL(c.url), c.shown) << c.url;
}

// The value of a metric family in `registry` with these labels: the
// histogram's sample count or the counter's value; -1 when absent.
double Sample(prometheus::Registry& registry, const std::string& family, const std::string& instance,
              const std::string& command) {
  for (const auto& f : registry.Collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      std::map<std::string, std::string> labels;
      // Flattening the label pairs makes the match independent of their order; a label that is
      // missing reads as "" in the next line.
      for (const auto& l : m.label) labels[l.name] = l.value;
      if (labels["instance"] != instance || labels["command"] != command) continue;
      // The family name decides which member holds the number: mongo_commands is read as a
      // histogram, any other family as a counter.
      return family == "mongo_commands" ? static_cast<double>(m.histogram.sample_count) : m.counter.value;
    }
  }
  // No count can be negative, so -1 tells a series that was never created from one that stands at
  // zero.
  return -1;
}

TEST(CommandMonitor, BucketsAndWriteErrors) {
  prometheus::Registry registry;
  CommandMonitor monitor(registry, "store");
  CommandMonitor again(registry, "store");  // takes the registered families
  monitor.Observe("find", 0.003, false);
  again.Observe("find", 0.020, false);
  for (const auto& f : registry.Collect()) {
    if (f.name != "mongo_commands") continue;
    // Both monitors carry the same instance and command, so their observations must land in one
    // series.
    ASSERT_EQ(f.metric.size(), 1u);
    const auto& buckets = f.metric[0].histogram.bucket;
    ASSERT_EQ(buckets.size(), 4u);  // 0.001, 0.005, 0.01 and +Inf
    // Buckets are cumulative: 0.003 counts from the 0.005 bound upwards and 0.020 only in +Inf,
    // which gives 0, 1, 1, 2.
    EXPECT_EQ(buckets[0].cumulative_count, 0u);
    EXPECT_EQ(buckets[1].cumulative_count, 1u);
    EXPECT_EQ(buckets[2].cumulative_count, 1u);
    EXPECT_EQ(buckets[3].cumulative_count, 2u);
  }

  using fendal::testing::BsonFromJson;
  // All four replies say "ok": 1, so that field cannot decide. An empty writeErrors array is no
  // failure, while a write concern error counts even without writeErrors.
  const model::BsonDoc ok = BsonFromJson(R"({"ok": 1, "n": 1})");
  const model::BsonDoc empty = BsonFromJson(R"({"ok": 1, "writeErrors": []})");
  const model::BsonDoc dup = BsonFromJson(R"({"ok": 1, "writeErrors": [{"index": 0, "code": 11000}]})");
  const model::BsonDoc concern = BsonFromJson(R"({"ok": 1, "writeConcernError": {"code": 64}})");
  EXPECT_FALSE(CommandMonitor::ReportsWriteErrors(ok.get()));
  EXPECT_FALSE(CommandMonitor::ReportsWriteErrors(empty.get()));
  EXPECT_TRUE(CommandMonitor::ReportsWriteErrors(dup.get()));
  EXPECT_TRUE(CommandMonitor::ReportsWriteErrors(concern.get()));
}

// The database of the test server's URL with a path of `db`.
std::string WithDatabase(const std::string& url, const std::string& db) {
  const size_t scheme = url.find("://");
  // Starting three characters on skips the slashes of "://", so the first one found ends the host
  // list.
  const size_t slash = url.find('/', scheme + 3);
  const size_t query = url.find('?');
  const std::string hosts = url.substr(0, slash == std::string::npos ? query : slash);
  return hosts + "/" + db + (query == std::string::npos ? "" : url.substr(query));
}

// Connecting waits for no server and logs nothing (the start-up's probe is
// the first contact); every command is counted.
TEST(NewMongoDatabase, ConnectsCountsCommandsAndFailures) {
  const char* url = std::getenv("FENDAL_TEST_MONGO_URL");
  if (!url || !*url) GTEST_SKIP() << "FENDAL_TEST_MONGO_URL is not set";
  // The seed and the low 16 bits of a stack address vary the name between runs. Only the address
  // of name is used here, as its value does not exist yet. The name is also the instance label
  // looked up below.
  const std::string name = "attach_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                           std::to_string(reinterpret_cast<uintptr_t>(&name) & 0xffff);
  prometheus::Registry registry;
  fendal::testing::LogCapture logs(log::Level::Info);
  auto attached = NewMongoDatabase(WithDatabase(url, name), registry);
  ASSERT_TRUE(attached.ok()) << attached.error().Text();
  MongoDatabase db = std::move(attached).value();
  EXPECT_EQ(logs.Take(), std::vector<std::string>{});
  // A series appears with its first observation, so before any find the answer is -1 and not 0.
  EXPECT_EQ(Sample(registry, "mongo_commands", name, "find"), -1);

  auto conn = db.pool->Acquire(Context::Background());
  ASSERT_TRUE(conn.ok());
  Bson filter;
  // The collection does not exist yet; a find on it succeeds with no document and is still
  // counted.
  ASSERT_TRUE(conn->FindOne("devices", filter).ok());
  EXPECT_EQ(Sample(registry, "mongo_commands", name, "find"), 1);
  // The second insert of the same _id is refused with a write error.
  const model::BsonDoc tag = fendal::testing::BsonFromJson(R"({"_id": "dup"})");
  ASSERT_TRUE(conn->InsertOne("tags", tag.get()).ok());
  EXPECT_EQ(Sample(registry, "mongo_command_errors", name, "insert"), -1);
  EXPECT_FALSE(conn->InsertOne("tags", tag.get()).ok());
  // The refused insert counts in both families: one error, and the second of two insert commands.
  EXPECT_EQ(Sample(registry, "mongo_command_errors", name, "insert"), 1);
  EXPECT_EQ(Sample(registry, "mongo_commands", name, "insert"), 2);

  mongoc_database_drop_with_opts(conn->database(), nullptr, nullptr);
}

}  // namespace
}  // namespace fendal::mongo
