/*
 * Gives each test its own MongoDB database and a connection pool with its own app name. SetUp
 * derives both names from one random suffix, opens the pool and starts collecting log lines;
 * TearDown restores logging, turns the fail point off and drops the database. In between, tests
 * can run transactions, make server commands fail on purpose, and read or write documents
 * directly.
 */
#include "mongo_fixture.h"

#include <cstdlib>
#include <random>

#include "log/logger.h"
#include "mongo/cursor.h"

namespace fendal::odm::testing {

using fendal::mongo::Bson;

void MongoTest::SetUp() {
  const char* url = std::getenv("FENDAL_TEST_MONGO_URL");
  // An empty variable counts as unset. Skipping returns from SetUp, but TearDown still runs, with
  // pool_ empty.
  if (!url || !*url) GTEST_SKIP() << "FENDAL_TEST_MONGO_URL is not set";
  std::random_device rd;
  const std::string suffix = std::to_string(rd()) + std::to_string(rd());
  db_name_ = "odm_test_" + suffix;
  app_name_ = "test-" + suffix;
  std::string uri = url;
  // The inner parentheses make a std::string first, since two literals can't be added. A URL that
  // already has options gets "&appName=test-12", one without gets "?appName=test-12".
  uri += (uri.find('?') == std::string::npos ? "?" : "&") + ("appName=" + app_name_);
  auto pool = fendal::mongo::Pool::New(uri, db_name_);
  ASSERT_TRUE(pool.ok()) << url << ": " << pool.error().Text();
  pool_ = std::move(pool).value();
  log::SetShowTime(false);
  log::SetLevel(log::Level::Debug);
  // The sink holds this fixture's pointer, so it must be reset before the fixture is destroyed.
  log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
}

void MongoTest::TearDown() {
  log::ResetSink();
  log::SetLevel(log::Level::Info);
  if (!pool_) return;
  // A fail point lives on the server and outlasts the test, and left on it could also hit the drop
  // below.
  FailPointOff();
  Conn conn = Connect();
  mongoc_database_drop_with_opts(conn.database(), nullptr, nullptr);
}

Error MongoTest::InTransaction(const std::function<Error(const Conn&)>& fn) {
  // Work meant for the transaction must use the Conn given to fn; helpers such as All and Doc
  // acquire their own.
  return pool_->WithTransaction(Context::Background(), fn);
}

// Both arguments are spliced in as raw JSON: mode is a complete value, data a list of members
// without braces. Mode {"times": 1} with data "errorCode": 11 gives "mode": {"times": 1}, "data":
// {"appName": "test-12", "errorCode": 11}. The app name limits the failures to this pool's
// connections. Returns the reply's count, or -1 on an error or when there is none.
int64_t MongoTest::ConfigureFailPoint(const std::string& mode, const std::string& data) {
  const std::string json = R"({"configureFailPoint": "failCommand", "mode": )" + mode + R"(, "data": {"appName": ")" +
                           app_name_ + "\"" + (data.empty() ? "" : ", " + data) + "}}";
  bson_error_t e;
  model::BsonDoc cmd(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), json.size(), &e));
  if (!cmd.get()) {
    ADD_FAILURE() << json << ": " << e.message;
    return -1;
  }
  Conn conn = Connect();
  Bson reply;
  if (!mongoc_client_command_simple(conn.client(), "admin", cmd.get(), nullptr, reply.ResetForReply(), &e)) {
    ADD_FAILURE() << json << ": " << e.message;
    return -1;
  }
  bson_iter_t it;
  return bson_iter_init_find(&it, reply.get(), "count") ? bson_iter_as_int64(&it) : -1;
}

void MongoTest::FailCommand(const std::string& command, int code, const std::string& mode, const std::string& ns) {
  FailPoint(mode, R"("failCommands": [")" + command + R"("], "errorCode": )" + std::to_string(code) +
                      (ns.empty() ? "" : R"(, "namespace": ")" + ns + R"(")"));
}

Conn MongoTest::Connect() {
  auto conn = pool_->Acquire(Context::Background());
  EXPECT_TRUE(conn.ok()) << conn.error().Text();
  return std::move(conn).value();
}

std::vector<model::BsonDoc> MongoTest::All(const std::string& coll) {
  Conn conn = Connect();
  Bson filter, opts;
  std::vector<model::BsonDoc> out;
  auto cursor = conn.Find(coll, filter, opts);
  // ASSERT needs a function returning void, so the check is an EXPECT followed by an explicit
  // return.
  EXPECT_TRUE(cursor.ok()) << cursor.error().Text();
  if (!cursor.ok()) return out;
  Error err = fendal::mongo::ForEach(conn.ctx(), std::move(*cursor), [&](const bson_t* doc) {
    // The cursor's document is valid only until the next step, hence the copy.
    out.emplace_back(bson_copy(doc));
    return Error();
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

std::optional<model::BsonDoc> MongoTest::Doc(const std::string& coll, const std::string& id) {
  Conn conn = Connect();
  Bson filter;
  filter.Text("_id", id);
  auto found = conn.FindOne(coll, filter);
  EXPECT_TRUE(found.ok()) << found.error().Text();
  if (!found.ok()) return std::nullopt;
  return std::move(*found);
}

void MongoTest::InsertRaw(const std::string& coll, const std::string& json) {
  bson_error_t e;
  model::BsonDoc doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), json.size(), &e));
  // A parse failure ends only this helper; the calling test goes on.
  ASSERT_NE(doc.get(), nullptr) << e.message;
  auto inserted = Connect().InsertOne(coll, doc.get());
  EXPECT_TRUE(inserted.ok()) << inserted.error().Text();
}

void MongoTest::DeleteRaw(const std::string& coll, const std::string& id) {
  Bson filter;
  filter.Text("_id", id);
  auto deleted = Connect().DeleteOne(coll, filter);
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  // An id that isn't there fails the test.
  EXPECT_EQ(deleted->deleted, 1) << coll << " " << id;
}

// A missing key and a value that isn't a string both give nullopt; an empty string is returned as
// a value.
std::optional<std::string> MongoTest::Text(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  return std::string(bson_iter_utf8(&it, nullptr));
}

// Elements that aren't strings are skipped, so ["a", 1, "b"] gives a and b. An empty array gives
// an empty list, not nullopt.
std::optional<std::vector<std::string>> MongoTest::List(const bson_t* doc, const char* key) {
  bson_iter_t it, child;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_ARRAY(&it)) return std::nullopt;
  std::vector<std::string> out;
  bson_iter_recurse(&it, &child);
  while (bson_iter_next(&child))
    if (BSON_ITER_HOLDS_UTF8(&child)) out.emplace_back(bson_iter_utf8(&child, nullptr));
  return out;
}

// True for a value of any type, even null, which Text and List can't tell from a missing key.
bool MongoTest::Has(const bson_t* doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, key);
}

bool MongoTest::Logged(const std::string& needle) const {
  for (const auto& l : lines_)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace fendal::odm::testing
