/*
 * Gives each test a MongoDB database and an application name that share one random suffix, and
 * drops the database when the test ends. SetUp opens the pool from which the other helpers take
 * their connections, so they work only once it has succeeded. Fail points are set for the
 * application name, which the connection string carries to the server. An error from the driver in
 * a read or write helper becomes a test failure there, and the readers then return an empty
 * result.
 */
#include "support/mongo_database.h"

#include <cstdlib>
#include <random>

#include "log/logger.h"
#include "mongo/cursor.h"
#include "support/fail_point.h"

namespace fendal::odm::testing {

using fendal::mongo::Bson;

void MongoDatabaseTest::SetUp() {
  const char* url = std::getenv("FENDAL_TEST_MONGO_URL");
  if (!url || !*url) GTEST_SKIP() << "FENDAL_TEST_MONGO_URL is not set";
  std::random_device rd;
  const std::string suffix = std::to_string(rd()) + std::to_string(rd());
  db_name_ = "odm_test_" + suffix;
  app_name_ = "test-" + suffix;
  std::string uri = url;
  // Continues the URL's options or starts them: a URL ending in "/?tls=true" gets "&appName=...",
  // one ending in "/" gets "?appName=...".
  uri += (uri.find('?') == std::string::npos ? "?" : "&") + ("appName=" + app_name_);
  auto pool = fendal::mongo::Pool::New(uri, db_name_);
  ASSERT_TRUE(pool.ok()) << url << ": " << pool.error().Text();
  pool_ = std::move(pool).value();
  // Drops what opening the pool logged, so that Logged finds only later lines.
  log_.Clear();
}

void MongoDatabaseTest::TearDown() {
  // GoogleTest calls TearDown even after SetUp skipped or failed, when there is no pool to clean
  // up with.
  if (!pool_) return;
  // Comes before the drop, which an armed fail point could otherwise hit.
  FailPointOff();
  Conn conn = Connect();
  mongoc_database_drop_with_opts(conn.database(), nullptr, nullptr);
}

Error MongoDatabaseTest::InTransaction(const std::function<Error(const Conn&)>& fn) {
  return pool_->WithTransaction(Context::Background(), fn);
}

void MongoDatabaseTest::FailPoint(const std::string& mode, const std::string& data) {
  fendal::testing::ConfigureFailPoint(Connect().client(), app_name_, mode, data);
}

int64_t MongoDatabaseTest::FailPointOff() { return fendal::testing::FailPointOff(Connect().client(), app_name_); }

void MongoDatabaseTest::FailCommand(const std::string& command, int code, const std::string& mode,
                                    const std::string& ns) {
  // Builds bare members without outer braces, as FailPoint takes them: "insert" and 2 give
  // "failCommands": ["insert"], "errorCode": 2. The names go in unescaped.
  FailPoint(mode, R"("failCommands": [")" + command + R"("], "errorCode": )" + std::to_string(code) +
                      (ns.empty() ? "" : R"(, "namespace": ")" + ns + R"(")"));
}

Conn MongoDatabaseTest::Connect() {
  auto conn = pool_->Acquire(Context::Background());
  EXPECT_TRUE(conn.ok()) << conn.error().Text();
  return std::move(conn).value();
}

std::vector<model::BsonDoc> MongoDatabaseTest::All(const std::string& coll) {
  Conn conn = Connect();
  Bson filter, opts;
  std::vector<model::BsonDoc> out;
  auto cursor = conn.Find(coll, filter, opts);
  EXPECT_TRUE(cursor.ok()) << cursor.error().Text();
  if (!cursor.ok()) return out;
  Error err = fendal::mongo::ForEach(conn.ctx(), std::move(*cursor), [&](const bson_t* doc) {
    // The cursor lends a document only until it moves on, so each one is copied.
    out.emplace_back(bson_copy(doc));
    return Error();
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

std::optional<model::BsonDoc> MongoDatabaseTest::Doc(const std::string& coll, const std::string& id) {
  Conn conn = Connect();
  Bson filter;
  filter.Text("_id", id);
  auto found = conn.FindOne(coll, filter);
  EXPECT_TRUE(found.ok()) << found.error().Text();
  if (!found.ok()) return std::nullopt;
  return std::move(*found);
}

void MongoDatabaseTest::InsertRaw(const std::string& coll, const std::string& json) {
  const model::BsonDoc doc = fendal::testing::BsonFromJson(json);
  auto inserted = Connect().InsertOne(coll, doc.get());
  EXPECT_TRUE(inserted.ok()) << inserted.error().Text();
}

void MongoDatabaseTest::DeleteRaw(const std::string& coll, const std::string& id) {
  Bson filter;
  filter.Text("_id", id);
  auto deleted = Connect().DeleteOne(coll, filter);
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  // Deleting nothing means the test's assumed state was wrong, so it fails too.
  EXPECT_EQ(deleted->deleted, 1) << coll << " " << id;
}

std::optional<std::string> MongoDatabaseTest::Text(const bson_t* doc, const char* key) {
  bson_iter_t it;
  // A value of another type counts as absent.
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  return std::string(bson_iter_utf8(&it, nullptr));
}

std::optional<std::vector<std::string>> MongoDatabaseTest::List(const bson_t* doc, const char* key) {
  bson_iter_t it, child;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_ARRAY(&it)) return std::nullopt;
  std::vector<std::string> out;
  bson_iter_recurse(&it, &child);
  // Elements that are not strings are left out: ["a", 1, "b"] gives a and b. An empty array gives
  // an empty list, not nullopt.
  while (bson_iter_next(&child))
    if (BSON_ITER_HOLDS_UTF8(&child)) out.emplace_back(bson_iter_utf8(&child, nullptr));
  return out;
}

// True for a key that holds null as well, where Text gives nullopt.
bool MongoDatabaseTest::Has(const bson_t* doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, key);
}

}  // namespace fendal::odm::testing
