#include "mongo_fixture.h"

#include <cstdlib>
#include <random>

#include "log/logger.h"
#include "odm/mongo.h"

namespace fendal::odm::testing {
namespace {

struct Once {
  Once() { mongoc_init(); }
};

struct Attempt {
  const std::function<Error(const Context&)>* fn;
  Error err;
};

bool RunAttempt(mongoc_client_session_t* session, void* ctx, bson_t** reply, bson_error_t* error) {
  auto* a = static_cast<Attempt*>(ctx);
  a->err = (*a->fn)(Context::Background().WithSession(session));
  if (!a->err) return true;
  return mongo::FailTransactionCallback(a->err, reply, error);
}

}  // namespace

void MongoTest::SetUp() {
  const char* url = std::getenv("FENDAL_TEST_MONGO_URL");
  if (!url || !*url) GTEST_SKIP() << "FENDAL_TEST_MONGO_URL is not set";
  static Once once;
  client_ = mongoc_client_new(url);
  ASSERT_NE(client_, nullptr) << url;
  std::random_device rd;
  db_name_ = "odm_test_" + std::to_string(rd()) + std::to_string(rd());
  db_ = mongoc_client_get_database(client_, db_name_.c_str());
  log::SetShowTime(false);
  log::SetLevel(log::Level::Debug);
  log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
}

void MongoTest::TearDown() {
  log::ResetSink();
  log::SetLevel(log::Level::Info);
  if (db_) {
    mongoc_database_drop_with_opts(db_, nullptr, nullptr);
    mongoc_database_destroy(db_);
  }
  if (client_) mongoc_client_destroy(client_);
}

Error MongoTest::InTransaction(const std::function<Error(const Context&)>& fn) {
  bson_error_t e;
  mongoc_client_session_t* session = mongoc_client_start_session(client_, nullptr, &e);
  if (!session) return Error::New(e.message);
  Attempt a{&fn, {}};
  bson_t reply;
  bool ok = mongoc_client_session_with_transaction(session, RunAttempt, nullptr, &a, &reply, &e);
  bson_destroy(&reply);
  mongoc_client_session_destroy(session);
  if (a.err) return a.err;
  if (!ok) return Error::New(e.message);
  return {};
}

std::optional<model::BsonDoc> MongoTest::Doc(const std::string& coll, const std::string& id) {
  mongoc_collection_t* c = mongoc_database_get_collection(db_, coll.c_str());
  bson_t* filter = BCON_NEW("_id", BCON_UTF8(id.c_str()));
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter, nullptr, nullptr);
  const bson_t* doc;
  std::optional<model::BsonDoc> out;
  if (mongoc_cursor_next(cur, &doc)) out.emplace(bson_copy(doc));
  bson_error_t e;
  EXPECT_FALSE(mongoc_cursor_error(cur, &e)) << e.message;
  mongoc_cursor_destroy(cur);
  bson_destroy(filter);
  mongoc_collection_destroy(c);
  return out;
}

std::vector<model::BsonDoc> MongoTest::All(const std::string& coll) {
  mongoc_collection_t* c = mongoc_database_get_collection(db_, coll.c_str());
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, &filter, nullptr, nullptr);
  const bson_t* doc;
  std::vector<model::BsonDoc> out;
  while (mongoc_cursor_next(cur, &doc)) out.emplace_back(bson_copy(doc));
  bson_error_t e;
  EXPECT_FALSE(mongoc_cursor_error(cur, &e)) << e.message;
  mongoc_cursor_destroy(cur);
  mongoc_collection_destroy(c);
  return out;
}

void MongoTest::InsertRaw(const std::string& coll, const std::string& json) {
  bson_error_t e;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), json.size(), &e);
  ASSERT_NE(doc, nullptr) << e.message;
  mongoc_collection_t* c = mongoc_database_get_collection(db_, coll.c_str());
  EXPECT_TRUE(mongoc_collection_insert_one(c, doc, nullptr, nullptr, &e)) << e.message;
  mongoc_collection_destroy(c);
  bson_destroy(doc);
}

void MongoTest::DeleteRaw(const std::string& coll, const std::string& id) {
  mongoc_collection_t* c = mongoc_database_get_collection(db_, coll.c_str());
  bson_t* filter = BCON_NEW("_id", BCON_UTF8(id.c_str()));
  bson_error_t e;
  EXPECT_TRUE(mongoc_collection_delete_one(c, filter, nullptr, nullptr, &e)) << e.message;
  bson_destroy(filter);
  mongoc_collection_destroy(c);
}

std::optional<std::string> MongoTest::Text(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  return std::string(bson_iter_utf8(&it, nullptr));
}

std::optional<std::vector<std::string>> MongoTest::List(const bson_t* doc, const char* key) {
  bson_iter_t it, child;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_ARRAY(&it)) return std::nullopt;
  std::vector<std::string> out;
  bson_iter_recurse(&it, &child);
  while (bson_iter_next(&child))
    if (BSON_ITER_HOLDS_UTF8(&child)) out.emplace_back(bson_iter_utf8(&child, nullptr));
  return out;
}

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
