// Cursors over several batches: getMore, killCursors, int64 cursor ids and the batch byte cap.
#include <string>

#include "mongo_fixture.h"

namespace mongotest {
namespace {

// Counts the commands the client sends and checks the cursor ids it gets back.
struct Seen {
  int get_mores = 0;
  int killCursors = 0;
  // Counts the cursors the server reports as killed, whereas killCursors counts the commands sent.
  int killed = 0;
  // Stays true once set, so one check at the end covers the replies seen so far.
  bool non_int64_id = false;
};

void OnStarted(const mongoc_apm_command_started_t* e) {
  // The context is the seen_ pointer registered in SetUp.
  auto* seen = static_cast<Seen*>(mongoc_apm_command_started_get_context(e));
  std::string name = mongoc_apm_command_started_get_command_name(e);
  if (name == "getMore") seen->get_mores++;
  if (name == "killCursors") seen->killCursors++;
}

void OnSucceeded(const mongoc_apm_command_succeeded_t* e) {
  auto* seen = static_cast<Seen*>(mongoc_apm_command_succeeded_get_context(e));
  const bson_t* reply = mongoc_apm_command_succeeded_get_reply(e);
  bson_iter_t it, id;
  // Replies without a cursor.id, such as those to inserts, pass untouched.
  if (bson_iter_init(&it, reply) && bson_iter_find_descendant(&it, "cursor.id", &id) && !BSON_ITER_HOLDS_INT64(&id)) {
    seen->non_int64_id = true;
  }
  bson_iter_t k;
  // The iterator only moves forward, so a fresh one is started from the top of the reply.
  if (bson_iter_init(&k, reply) && bson_iter_find(&k, "cursorsKilled") && BSON_ITER_HOLDS_ARRAY(&k)) {
    bson_iter_t child;
    bson_iter_recurse(&k, &child);
    while (bson_iter_next(&child)) seen->killed++;
  }
}

class MongoServerCursor : public MongoServerTest {
 protected:
  void SetUp() override {
    MongoServerTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so without this check the
    // code below would still run.
    if (IsSkipped()) return;
    mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_started_cb(cbs, OnStarted);
    mongoc_apm_set_command_succeeded_cb(cbs, OnSucceeded);
    // The client keeps a pointer to seen_ but copies the callback set, which is why the set can be
    // destroyed right away.
    mongoc_client_set_apm_callbacks(client_, cbs, &seen_);
    mongoc_apm_callbacks_destroy(cbs);
  }
  Seen seen_;
};

TEST_F(MongoServerCursor, SmallBatchesReturnEverythingInOrder) {
  mongoc_collection_t* c = Coll("many");
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(c, nullptr);
  for (int i = 0; i < 250; i++) {
    Doc d = Doc::Json("{\"_id\": " + std::to_string(i) + ", \"even\": " + (i % 2 ? "false" : "true") + "}");
    mongoc_bulk_operation_insert(bulk, d.get());
  }
  bson_error_t error;
  ASSERT_TRUE(mongoc_bulk_operation_execute(bulk, nullptr, &error)) << error.message;
  mongoc_bulk_operation_destroy(bulk);

  // The even ids run from 0 to 248, which makes 125 documents, returned here in descending order.
  auto docs = Find(c, R"({"even": true})", R"({"batchSize": 7, "sort": {"_id": -1}})");
  ASSERT_EQ(docs.size(), 125u);
  EXPECT_EQ(docs.front().IntAt("_id"), 248);
  EXPECT_EQ(docs.back().IntAt("_id"), 0);
  // After the first 7, 118 remain: 16 full batches and one of 6. The counter is never reset, so it
  // must be read before the later queries add to it.
  EXPECT_EQ(seen_.get_mores, 17);  // 7 in the first batch, then 17 more batches of up to 7
  EXPECT_FALSE(seen_.non_int64_id);

  // A first batch of size 0 opens the cursor and returns nothing yet.
  Doc reply;
  ASSERT_TRUE(Command(R"({"find": "many", "batchSize": 0})", &reply, &error)) << error.message;
  EXPECT_FALSE(reply.Has("cursor.firstBatch.0"));
  EXPECT_EQ(reply.TypeAt("cursor.id"), BSON_TYPE_INT64);
  // An id of 0 would mean the cursor is already exhausted; a nonzero one shows it is still open
  // for getMore.
  EXPECT_NE(reply.IntAt("cursor.id"), 0);

  // The limit spans batches: 10, 10 and then 5.
  auto limited = Find(c, "{}", R"({"batchSize": 10, "limit": 25})");
  EXPECT_EQ(limited.size(), 25u);
  auto agg = Aggregate(c, R"([{"$match": {"even": false}}, {"$sort": {"_id": 1}}])");
  EXPECT_EQ(agg.size(), 125u);  // the default first batch of 101, then a getMore
}

TEST_F(MongoServerCursor, AbandonedCursorIsKilled) {
  mongoc_collection_t* c = Coll("k");
  for (int i = 0; i < 10; i++) Insert(c, "{\"_id\": " + std::to_string(i) + "}");
  Doc filter = Doc::Json("{}");
  Doc opts = Doc::Json(R"({"batchSize": 2})");
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter.get(), opts.get(), nullptr);
  const bson_t* d;
  // The find command is sent on the first call to next, so without it there would be no server
  // cursor to kill. Two of ten documents have arrived by then, which leaves the cursor open.
  ASSERT_TRUE(mongoc_cursor_next(cur, &d));
  // Destroying an unfinished cursor makes the client send killCursors.
  mongoc_cursor_destroy(cur);
  EXPECT_EQ(seen_.killCursors, 1);
  EXPECT_EQ(seen_.killed, 1);
}

TEST_F(MongoServerCursor, BatchesStayBelowTheMessageLimit) {
  mongoc_collection_t* c = Coll("big");
  const std::string blob(1024 * 1024, 'x');
  for (int i = 0; i < 40; i++) {
    bson_t* d = BCON_NEW("_id", BCON_INT32(i), "blob", BCON_UTF8(blob.c_str()));
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(c, d, nullptr, nullptr, &error)) << error.message;
    bson_destroy(d);
  }
  // Forty documents fit within the default first batch of 101, so only the size cap can split this
  // result.
  auto docs = Find(c, "{}");
  ASSERT_EQ(docs.size(), 40u);
  // Checking each _id shows that no document is lost or repeated where one batch ends and the next
  // begins.
  for (int i = 0; i < 40; i++) EXPECT_EQ(docs[i].IntAt("_id"), i);
  EXPECT_GE(seen_.get_mores, 2);  // 40 MiB cannot travel in fewer than three replies
}

}  // namespace
}  // namespace mongotest
