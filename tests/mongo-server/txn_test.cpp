// Transactions (snapshot isolation, write-time conflicts, commit and abort) and retryable writes.
#include <atomic>
#include <chrono>
#include <thread>

#include "mongo_fixture.h"

namespace mongotest {
namespace {

// Gives each test a collection holding one document, x, with n at 0, and helpers that turn driver
// calls into plain numbers: 0 for success, otherwise the error code. The tests compare those
// codes, chiefly 112 (write conflict), 251 (no such transaction) and 50 (time limit exceeded). A
// helper given a session works inside its transaction; Find, N and an Update with a null session
// work outside and see committed data only.
class MongoServerTxn : public MongoServerTest {
 protected:
  void SetUp() override {
    MongoServerTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the code
    // below would go on in a skipped test.
    if (IsSkipped()) return;
    c_ = Coll("t");
    Insert(c_, R"({"_id": "x", "n": 0, "tags": ["a"]})");
  }
  void TearDown() override {
    // Sessions go before the base tears down, because a session must not outlive its client.
    // Destroying one also aborts a transaction still open on it, so tests may end with
    // transactions pending.
    for (auto* s : sessions_) mongoc_client_session_destroy(s);
    MongoServerTest::TearDown();
  }
  // The fixture owns the returned session, so a test must not destroy it. A failed start is
  // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value.
  mongoc_client_session_t* Session() {
    bson_error_t error;
    mongoc_client_session_t* s = mongoc_client_start_session(client_, nullptr, &error);
    EXPECT_NE(s, nullptr) << error.message;
    sessions_.push_back(s);
    return s;
  }
  // The options only name the session. The driver adds the transaction's fields when it sends a
  // command, so one Doc can serve several transactions of the same session, and may even be built
  // before Start.
  static Doc SessionOpts(mongoc_client_session_t* s) {
    Doc opts;
    bson_error_t error;
    EXPECT_TRUE(mongoc_client_session_append(s, opts.get(), &error)) << error.message;
    return opts;
  }
  // An update in the session; gives the server's code (0 on success) and fills the reply.
  uint32_t Update(mongoc_client_session_t* s, const std::string& filter, const std::string& update,
                  Doc* reply = nullptr) {
    Doc f = Doc::Json(filter);
    Doc u = Doc::Json(update);
    Doc opts = s ? SessionOpts(s) : Doc();
    bson_t r;
    bson_error_t error;
    // The driver initialises r on failure too, so it can be copied and destroyed whatever the
    // outcome. The error labels of a failed write are found in that reply.
    bool ok = mongoc_collection_update_one(c_, f.get(), u.get(), opts.get(), &r, &error);
    if (reply) *reply = Doc(bson_copy(&r));
    bson_destroy(&r);
    return ok ? 0 : error.code;
  }
  std::vector<Doc> FindIn(mongoc_client_session_t* s, const std::string& filter) {
    Doc f = Doc::Json(filter);
    Doc opts = SessionOpts(s);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c_, f.get(), opts.get(), nullptr);
    // The cursor's document is valid only until the next call to mongoc_cursor_next, hence a copy
    // of each one.
    std::vector<Doc> out;
    const bson_t* d;
    while (mongoc_cursor_next(cur, &d)) out.push_back(Doc::Copy(d));
    bson_error_t error;
    // The loop ends in the same way at the last document and on an error. Without this check a
    // failed find would pass for an empty result.
    EXPECT_FALSE(mongoc_cursor_error(cur, &error)) << error.message;
    mongoc_cursor_destroy(cur);
    return out;
  }
  // Gives the committed n of x, or -1 when x is missing, which keeps a lost document apart from a
  // counter still at 0.
  int64_t N() {
    auto docs = Find(c_, R"({"_id": "x"})");
    return docs.empty() ? -1 : docs[0].IntAt("n");
  }
  // Starting is local to the driver: the server hears of the transaction with the first command
  // sent in it. A test that needs the snapshot fixed at a certain point must therefore run a read
  // or write there, not just call Start. A failed ASSERT leaves this helper only, not the test.
  void Start(mongoc_client_session_t* s) {
    bson_error_t error;
    ASSERT_TRUE(mongoc_client_session_start_transaction(s, nullptr, &error)) << error.message;
  }
  // A transaction that the server has already ended, for instance after a conflict, gives 251
  // here, and the tests use that to show that it is gone.
  uint32_t Commit(mongoc_client_session_t* s) {
    bson_error_t error;
    bson_t reply;
    bool ok = mongoc_client_session_commit_transaction(s, &reply, &error);
    bson_destroy(&reply);
    return ok ? 0 : error.code;
  }

  mongoc_collection_t* c_ = nullptr;
  std::vector<mongoc_client_session_t*> sessions_;
};

TEST_F(MongoServerTxn, CommitPublishesAllWritesAtOnce) {
  mongoc_client_session_t* s = Session();
  Start(s);
  Doc opts = SessionOpts(s);
  Doc doc = Doc::Json(R"({"_id": "y", "n": 1})");
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_insert_one(c_, doc.get(), opts.get(), nullptr, &error)) << error.message;
  // Three operators on x in one write. The $unset names a field that x lacks and must do no harm.
  // With n now 5, x matches the $gte filter below beside y; had the transaction not seen its own
  // write, n would be 0 and only y would be found.
  EXPECT_EQ(Update(s, R"({"_id": "x"})", R"({"$addToSet": {"tags": "b"}, "$set": {"n": 5}, "$unset": {"gone": ""}})"), 0u);
  // Read-your-writes inside, nothing outside.
  EXPECT_EQ(FindIn(s, R"({"_id": {"$in": ["x", "y"]}, "n": {"$gte": 1}})").size(), 2u);
  EXPECT_EQ(Find(c_, R"({"_id": "y"})").size(), 0u);
  // The same document read outside still has its old n, although the transaction has set it to 5.
  EXPECT_EQ(N(), 0);
  EXPECT_EQ(Commit(s), 0u);
  EXPECT_EQ(N(), 5);
  EXPECT_EQ(Find(c_, R"({"tags": "b"})").size(), 1u);
  EXPECT_EQ(Find(c_, R"({"_id": "y"})").size(), 1u);
}

TEST_F(MongoServerTxn, AbortDiscardsWritesAndImplicitCollections) {
  mongoc_client_session_t* s = Session();
  Start(s);
  Doc opts = SessionOpts(s);
  // Nothing has created this collection yet, so the insert below has to create it as part of the
  // transaction.
  mongoc_collection_t* fresh = Coll("created_in_txn");
  Doc doc = Doc::Json(R"({"_id": 1})");
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_insert_one(fresh, doc.get(), opts.get(), nullptr, &error)) << error.message;
  EXPECT_EQ(Update(s, R"({"_id": "x"})", R"({"$inc": {"n": 1}})"), 0u);
  ASSERT_TRUE(mongoc_client_session_abort_transaction(s, &error)) << error.message;
  EXPECT_EQ(N(), 0);
  EXPECT_TRUE(Find(fresh, "{}").empty());
  // An empty find cannot tell an empty collection from an absent one, so the names are listed too.
  // The list ends with a null pointer and is the caller's to free.
  char** names = mongoc_database_get_collection_names_with_opts(db_, nullptr, &error);
  ASSERT_NE(names, nullptr);
  for (char** n = names; *n; n++) EXPECT_STRNE(*n, "created_in_txn");
  bson_strfreev(names);
}

TEST_F(MongoServerTxn, ReadsStayOnTheSnapshot) {
  mongoc_client_session_t* s = Session();
  Start(s);
  // This first read fixes the snapshot at n = 0, so it has to come before the outside update to 7.
  ASSERT_EQ(FindIn(s, R"({"_id": "x"})")[0].IntAt("n"), 0);
  EXPECT_EQ(Update(nullptr, R"({"_id": "x"})", R"({"$set": {"n": 7}})"), 0u);
  Insert(c_, R"({"_id": "later"})");
  EXPECT_EQ(FindIn(s, R"({"_id": "x"})")[0].IntAt("n"), 0);
  EXPECT_TRUE(FindIn(s, R"({"_id": "later"})").empty());
  // Writing what was committed after the snapshot is a conflict.
  Doc reply;
  // The transaction still sees n = 0. Letting the $inc through would store 1 and lose the
  // committed 7, so the server answers 112 instead.
  EXPECT_EQ(Update(s, R"({"_id": "x"})", R"({"$inc": {"n": 1}})", &reply), 112u);
  EXPECT_TRUE(mongoc_error_has_label(reply.get(), "TransientTransactionError")) << reply.ToJson();
  // The conflict has already ended the transaction on the server, so there is nothing left to
  // commit, and n stays 7 rather than becoming 8.
  EXPECT_EQ(Commit(s), 251u);
  EXPECT_EQ(N(), 7);
}

TEST_F(MongoServerTxn, SecondWriterGetsWriteConflictAtWriteTime) {
  mongoc_client_session_t* a = Session();
  mongoc_client_session_t* b = Session();
  Start(a);
  Start(b);
  EXPECT_EQ(Update(a, R"({"_id": "x"})", R"({"$inc": {"n": 1}})"), 0u);
  Doc reply;
  // Transaction b fails at once instead of waiting for a to finish. The label in the reply tells
  // the driver that the whole transaction may be run again.
  EXPECT_EQ(Update(b, R"({"_id": "x"})", R"({"$inc": {"n": 10}})", &reply), 112u);
  EXPECT_TRUE(mongoc_error_has_label(reply.get(), "TransientTransactionError")) << reply.ToJson();
  // The conflict aborted b; a, the first writer, commits untroubled.
  EXPECT_EQ(Commit(b), 251u);
  EXPECT_EQ(Commit(a), 0u);
  // Only a's increment counts: 0 + 1 = 1, where 11 would mean that b's write had slipped in.
  EXPECT_EQ(N(), 1);
  // An insert of an _id another open transaction inserted conflicts as well.
  Start(a);
  Start(b);
  Doc doc = Doc::Json(R"({"_id": "z"})");
  Doc oa = SessionOpts(a), ob = SessionOpts(b);
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_insert_one(c_, doc.get(), oa.get(), nullptr, &error)) << error.message;
  // The answer is a conflict and not a duplicate key, because a has not committed z and might
  // still abort. Transaction b is left for TearDown to clear up.
  EXPECT_FALSE(mongoc_collection_insert_one(c_, doc.get(), ob.get(), nullptr, &error));
  EXPECT_EQ(error.code, 112u);
  EXPECT_EQ(Commit(a), 0u);
}

TEST_F(MongoServerTxn, PlainWriteWaitsForTheTransaction) {
  mongoc_client_session_t* s = Session();
  Start(s);
  EXPECT_EQ(Update(s, R"({"_id": "x"})", R"({"$inc": {"n": 1}})"), 0u);
  // With a time limit of its own the plain write gives up.
  bson_error_t error;
  // Sent as a raw command so that it can carry maxTimeMS. The large step of 1000 would stand out
  // in the final n if the write were applied after giving up.
  Doc limited = Doc::Json(R"({"update": "t", "updates": [{"q": {"_id": "x"}, "u": {"$inc": {"n": 1000}}}],
      "maxTimeMS": 200})");
  EXPECT_FALSE(mongoc_database_write_command_with_opts(db_, limited.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 50u) << error.message;
  std::atomic<bool> done{false};
  // A mongoc client may not be used by two threads at once, so the thread opens its own and
  // destroys the collection before the client.
  std::thread plain([&] {
    mongoc_client_t* other = NewClient();
    mongoc_collection_t* c = mongoc_client_get_collection(other, dbname_.c_str(), "t");
    Doc f = Doc::Json(R"({"_id": "x"})");
    Doc u = Doc::Json(R"({"$inc": {"n": 100}})");
    bson_error_t error;
    EXPECT_TRUE(mongoc_collection_update_one(c, f.get(), u.get(), nullptr, nullptr, &error)) << error.message;
    done = true;
    mongoc_collection_destroy(c);
    mongoc_client_destroy(other);
  });
  // The transaction holds x all through this pause, so the write in the thread must not have
  // finished when it ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  // The commit has to come before the join: the thread waits for this transaction, and joining
  // first would leave both waiting.
  EXPECT_EQ(Commit(s), 0u);
  plain.join();
  // The waiting write builds on the committed value: 0 + 1 + 100 = 101. A result of 100 would mean
  // that it had worked from the old n.
  EXPECT_EQ(N(), 101);
}

// A look-up by an indexed key and a unique check find a document by the version each reader sees:
// the snapshot's, the pending write's, or the last committed one.
TEST_F(MongoServerTxn, IndexedKeysFollowSnapshotsAndPendingWrites) {
  Doc reply;
  bson_error_t error;
  ASSERT_TRUE(Command(R"({"createIndexes": "t", "indexes": [{"key": {"k": 1}, "name": "k_1", "unique": true}]})",
                      &reply, &error))
      << error.message;
  // Enough other documents that the look-ups go by key.
  for (int i = 0; i < 8; i++) {
    // Each filler needs a k of its own, since a unique index counts a missing k as null, and x
    // already takes that place here.
    const std::string f = "f" + std::to_string(i);
    Insert(c_, R"({"_id": ")" + f + R"(", "k": ")" + f + R"("})");
  }
  ASSERT_EQ(Update(nullptr, R"({"_id": "x"})", R"({"$set": {"k": "a"}})"), 0u);
  mongoc_client_session_t* old = Session();
  Start(old);
  // Fixes the old snapshot while k is "a". The next steps commit "b" and leave "c" pending, so x
  // then has three versions, each seen by a different reader.
  ASSERT_EQ(FindIn(old, R"({"k": "a"})").size(), 1u);
  ASSERT_EQ(Update(nullptr, R"({"_id": "x"})", R"({"$set": {"k": "b"}})"), 0u);
  mongoc_client_session_t* pending = Session();
  Start(pending);
  ASSERT_EQ(Update(pending, R"({"_id": "x"})", R"({"$set": {"k": "c"}})"), 0u);
  // One row is one reader and one filter; a null session reads outside any transaction. Each
  // reader must find x by exactly one of the three keys, even though the index may hold entries
  // for the others.
  struct Case {
    mongoc_client_session_t* s;
    const char* filter;
    size_t found;
  } cases[] = {
      {old, R"({"k": "a"})", 1},     {old, R"({"k": "b"})", 0},     {old, R"({"k": {"$in": ["b", "c"]}})", 0},
      {pending, R"({"k": "a"})", 0}, {pending, R"({"k": "b"})", 0}, {pending, R"({"k": "c"})", 1},
      {nullptr, R"({"k": "a"})", 0}, {nullptr, R"({"k": "b"})", 1}, {nullptr, R"({"k": "c"})", 0},
  };
  for (const auto& k : cases) {
    // The second and third filters for the old snapshot test the index from the other side: the
    // entries for "b" and "c" lead to x, but its version there has k "a", so nothing may be
    // returned.
    EXPECT_EQ((k.s ? FindIn(k.s, k.filter) : Find(c_, k.filter)).size(), k.found)
        << k.filter << (k.s == old ? " in the old snapshot" : k.s ? " in the pending transaction" : "");
  }
  // The code of a plain insert that waits at most 300 ms (0 when it went in).
  auto insert = [&](const std::string& doc) -> int64_t {
    // A raw command allows a time limit, without which the insert of a held key would wait for as
    // long as the transaction stays open.
    Doc cmd = Doc::Json(R"({"insert": "t", "documents": [)" + doc + R"(], "maxTimeMS": 300})");
    bson_t r;
    bson_error_t e;
    bool ok = mongoc_database_write_command_with_opts(db_, cmd.get(), nullptr, &r, &e);
    Doc answer(bson_copy(&r));
    bson_destroy(&r);
    // The code can come from two places. A command that fails as a whole, as on a timeout, sets e;
    // a reply that counts as a success may still carry a write error for the document, and then
    // the first entry's code is taken.
    if (!ok) return e.code;
    return answer.Has("writeErrors") ? answer.IntAt("writeErrors.0.code") : 0;
  };
  // "a" is free but for the old snapshot; "c" is held by the pending write, which a plain insert waits for.
  EXPECT_EQ(insert(R"({"_id": "y", "k": "a"})"), 0);
  // While "c" is uncommitted the server cannot say whether it will be taken, so the insert waits
  // out its 300 ms and ends with 50, not with a duplicate key.
  EXPECT_EQ(insert(R"({"_id": "w", "k": "c"})"), 50);
  // The old snapshot does not see "b", but it was taken since: a conflict, not a duplicate.
  Doc opts = SessionOpts(old);
  Doc doc = Doc::Json(R"({"_id": "z", "k": "b"})");
  EXPECT_FALSE(mongoc_collection_insert_one(c_, doc.get(), opts.get(), nullptr, &error));
  EXPECT_EQ(error.code, 112u) << error.message;
  // This settles both keys: "c" becomes taken for good and "b" is given up. The inserts below rely
  // on it, "b" going in and "c" now being a plain duplicate (11000). Reusing _id "w" also shows
  // that the insert that timed out left nothing behind.
  EXPECT_EQ(Commit(pending), 0u);
  EXPECT_EQ(Find(c_, R"({"k": "c"})").size(), 1u);
  EXPECT_EQ(insert(R"({"_id": "w", "k": "b"})"), 0);
  EXPECT_EQ(insert(R"({"_id": "v", "k": "c"})"), 11000);
}

// A transaction's insert that fails on a unique key, over a deleted document that a snapshot still
// keeps, leaves that _id free for the next writer.
TEST_F(MongoServerTxn, AFailedInsertLeavesNoLockBehind) {
  Doc reply;
  bson_error_t error;
  ASSERT_TRUE(Command(R"({"createIndexes": "t", "indexes": [{"key": {"k": 1}, "name": "k_1", "unique": true}]})",
                      &reply, &error))
      << error.message;
  // The document z is about to be deleted, and w keeps k = 2 occupied for the insert that must
  // fail.
  InsertMany(c_, {R"({"_id": "z", "k": 1})", R"({"_id": "w", "k": 2})"});
  mongoc_client_session_t* reader = Session();
  Start(reader);
  // This read gives the reader a snapshot with z in it. The reader stays open to the end of the
  // test, so the deleted version has to be kept while z is inserted again.
  ASSERT_EQ(FindIn(reader, R"({"_id": "z"})").size(), 1u);
  Doc z = Doc::Json(R"({"_id": "z"})");
  ASSERT_TRUE(mongoc_collection_delete_one(c_, z.get(), nullptr, nullptr, &error)) << error.message;
  mongoc_client_session_t* s = Session();
  Start(s);
  Doc opts = SessionOpts(s);
  // The _id is free again after the delete, but k = 2 belongs to w, so the insert fails on the
  // second unique key after its _id has been accepted.
  Doc taken = Doc::Json(R"({"_id": "z", "k": 2})");
  EXPECT_FALSE(mongoc_collection_insert_one(c_, taken.get(), opts.get(), nullptr, &error));
  EXPECT_EQ(error.code, 11000u) << error.message;
  (void)mongoc_client_session_abort_transaction(s, &error);  // the server ended it already
  // Since k = 3 is unused, only a leftover hold on z could stop this insert. The limit of 500 ms
  // makes that case fail instead of hanging.
  Doc cmd = Doc::Json(R"({"insert": "t", "documents": [{"_id": "z", "k": 3}], "maxTimeMS": 500})");
  EXPECT_TRUE(mongoc_database_write_command_with_opts(db_, cmd.get(), nullptr, nullptr, &error)) << error.message;
  EXPECT_EQ(Find(c_, R"({"_id": "z", "k": 3})").size(), 1u);
}

// Carried through the driver's void pointer to the callback. It outlives the single calls, so
// attempts keeps counting from one retry to the next.
struct RetryState {
  MongoServerTxn* test;
  mongoc_collection_t* coll;
  mongoc_client_session_t* blocker;
  int attempts = 0;
};

// The driver starts a transaction on s before each call and commits it when the callback returns
// true. On false it looks for the transient label in the reply and, if it is there, calls again.
// Attempt 1 meets the blocker and gets a conflict; attempt 2 finds x free and takes n from 0 to 1.
bool IncrementUnderConflict(mongoc_client_session_t* s, void* ctx, bson_t** reply, bson_error_t* error) {
  auto* st = static_cast<RetryState*>(ctx);
  st->attempts++;
  Doc f = Doc::Json(R"({"_id": "x"})");
  if (st->attempts == 1) {
    // Another transaction takes the document first; this attempt then conflicts.
    Doc opts;
    mongoc_client_session_append(st->blocker, opts.get(), error);
    Doc u = Doc::Json(R"({"$set": {"blocked": true}})");
    if (!mongoc_client_session_start_transaction(st->blocker, nullptr, error)) return false;
    if (!mongoc_collection_update_one(st->coll, f.get(), u.get(), opts.get(), nullptr, error)) return false;
  }
  Doc opts;
  mongoc_client_session_append(s, opts.get(), error);
  Doc u = Doc::Json(R"({"$inc": {"n": 1}})");
  bson_t r;
  // The reply must be passed on after a failure as well, because the driver reads the label from
  // it. It is a heap copy, which the driver frees.
  bool ok = mongoc_collection_update_one(st->coll, f.get(), u.get(), opts.get(), &r, error);
  *reply = bson_copy(&r);
  bson_destroy(&r);
  // The blocker is released only after the attempt has failed; sooner and there would be no
  // conflict, never and the second attempt would fail too. Aborting also keeps its "blocked" field
  // from being stored.
  if (st->attempts == 1) {
    bson_error_t ignored;
    mongoc_client_session_abort_transaction(st->blocker, &ignored);
  }
  return ok;
}

TEST_F(MongoServerTxn, WithTransactionRetriesAConflict) {
  mongoc_client_session_t* s = Session();
  RetryState st{this, c_, Session()};
  bson_error_t error;
  bson_t reply;
  bool ok = mongoc_client_session_with_transaction(s, IncrementUnderConflict, nullptr, &st, &reply, &error);
  bson_destroy(&reply);
  ASSERT_TRUE(ok) << error.message;
  // Exactly one failure and one success. A higher count would mean that the blocker's hold on x
  // had outlasted its abort.
  EXPECT_EQ(st.attempts, 2);
  EXPECT_EQ(N(), 1);
  EXPECT_EQ(Find(c_, R"({"blocked": true})").size(), 0u);
}

TEST_F(MongoServerTxn, CommitAndAbortOfUnknownTransactions) {
  mongoc_client_session_t* s = Session();
  Doc opts = SessionOpts(s);
  // Sends a transaction command with a hand-written txnNumber. The options add only the session's
  // id, as the driver itself knows of no such transaction.
  auto admin = [&](const std::string& json) {
    Doc cmd = Doc::Json(json);
    bson_error_t error;
    bson_t reply;
    bool ok = mongoc_client_command_with_opts(client_, "admin", cmd.get(), nullptr, opts.get(), &reply, &error);
    Doc r(bson_copy(&reply));
    bson_destroy(&reply);
    return ok ? 0u : error.code;
  };
  EXPECT_EQ(admin(R"({"commitTransaction": 1, "txnNumber": {"$numberLong": "42"}, "autocommit": false})"), 251u);
  EXPECT_EQ(admin(R"({"abortTransaction": 1, "txnNumber": {"$numberLong": "42"}, "autocommit": false})"), 251u);
  // A committed transaction commits again (a retried commit), but cannot be aborted.
  Start(s);
  EXPECT_EQ(Update(s, R"({"_id": "x"})", R"({"$inc": {"n": 1}})"), 0u);
  EXPECT_EQ(Commit(s), 0u);
  EXPECT_EQ(N(), 1);
  // Commands that a transaction may not run.
  Start(s);
  Doc in_txn = SessionOpts(s);
  Doc cmd = Doc::Json(R"({"listIndexes": "t"})");
  bson_error_t error;
  // The command is refused for being inside a transaction, with 263 (operation not supported in a
  // transaction).
  EXPECT_FALSE(mongoc_database_command_with_opts(db_, cmd.get(), nullptr, in_txn.get(), nullptr, &error));
  EXPECT_EQ(error.code, 263u);
}

// An open transaction whose client went away holds its documents until it is ended: killSessions
// of its session aborts it at once, and the session lives on. (An empty list kills every session:
// see the server of its own in own_server_test.cpp.)
TEST_F(MongoServerTxn, KilledSessionsReleaseWhatTheirTransactionsHold) {
  auto kill = [&](std::initializer_list<mongoc_client_session_t*> sessions) {
    bson_t cmd = BSON_INITIALIZER, list;
    // A BSON array is a document with the keys "0", "1" and so on, so the keys are counted by
    // hand. The array has to be closed before the command can be sent.
    BSON_APPEND_ARRAY_BEGIN(&cmd, "killSessions", &list);
    int i = 0;
    for (mongoc_client_session_t* s : sessions) {
      const std::string key = std::to_string(i++);
      BSON_APPEND_DOCUMENT(&list, key.c_str(), mongoc_client_session_get_lsid(s));
    }
    bson_append_array_end(&cmd, &list);
    bson_error_t error;
    const bool ok = mongoc_client_command_simple(client_, "admin", &cmd, nullptr, nullptr, &error);
    bson_destroy(&cmd);
    return ok ? 0u : error.code;
  };
  mongoc_client_session_t* left = Session();
  mongoc_client_session_t* other = Session();
  Start(left);
  EXPECT_EQ(Update(left, R"({"_id": "x"})", R"({"$inc": {"n": 1}})"), 0u);
  Start(other);
  EXPECT_EQ(Update(other, R"({"_id": "x"})", R"({"$inc": {"n": 10}})"), 112u) << "held by the open transaction";

  bson_error_t error;
  // The conflict ended this transaction on the server, but the driver still counts it as open and
  // would refuse the later Start without this abort.
  ASSERT_TRUE(mongoc_client_session_abort_transaction(other, &error)) << error.message;
  EXPECT_EQ(kill({other}), 0u) << "a session with nothing open";
  // The server drops the transaction, while the driver's view of left does not change; that is why
  // Commit(left) further down still sends a command and gets 251.
  EXPECT_EQ(kill({left}), 0u);
  Start(other);
  EXPECT_EQ(Update(other, R"({"_id": "x"})", R"({"$inc": {"n": 10}})"), 0u);
  EXPECT_EQ(Commit(other), 0u);
  // Killing left threw its increment away, so n is 0 + 10 and not 11. The new transaction on left
  // then brings it to 11.
  EXPECT_EQ(N(), 10);
  EXPECT_EQ(Commit(left), 251u) << "the killed transaction is gone";
  Start(left);
  EXPECT_EQ(Update(left, R"({"_id": "x"})", R"({"$inc": {"n": 1}})"), 0u) << "its session lives on";
  EXPECT_EQ(Commit(left), 0u);
  EXPECT_EQ(N(), 11);
  // Bad arguments: an entry without the session's id, then a value that is not an array. Each has
  // its own error code.
  EXPECT_EQ(CommandCode(R"({"killSessions": [{"uid": 1}]})"), 40414u);
  EXPECT_EQ(CommandCode(R"({"killSessions": 1})"), 14u);
}

// An index change waits for the transactions open on the collection, up to its maxTimeMS; indexes
// that all exist already are answered at once.
TEST_F(MongoServerTxn, IndexChangesWaitForOpenTransactions) {
  ASSERT_EQ(CommandCode(R"({"createIndexes": "t", "indexes": [{"key": {"n": 1}, "name": "n_1"}]})"), 0u);
  mongoc_client_session_t* s = Session();
  Start(s);
  EXPECT_EQ(Update(s, R"({"_id": "x"})", R"({"$inc": {"n": 1}})"), 0u);
  const auto start = std::chrono::steady_clock::now();
  // The transaction commits only further down, so a server that waited here would use up the 5
  // seconds and answer 50. Success in under a second shows that it did not wait.
  EXPECT_EQ(CommandCode(R"({"createIndexes": "t", "indexes": [{"key": {"n": 1}, "name": "n_1"}], "maxTimeMS": 5000})"), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // This index is new, so the command has to wait, and it runs out of time because the commit
  // comes after it in the same thread. Once that is done, the same command succeeds.
  EXPECT_EQ(CommandCode(R"({"createIndexes": "t", "indexes": [{"key": {"tags": 1}, "name": "tags_1"}], "maxTimeMS": 200})"), 50u);
  EXPECT_EQ(Commit(s), 0u);
  EXPECT_EQ(CommandCode(R"({"createIndexes": "t", "indexes": [{"key": {"tags": 1}, "name": "tags_1"}], "maxTimeMS": 200})"), 0u);
}

// A retried write (same session and txnNumber) is answered from the first attempt, not applied again.
TEST_F(MongoServerTxn, RetryableWritesApplyOnce) {
  mongoc_client_session_t* s = Session();
  Doc opts = SessionOpts(s);
  // The txnNumber is written into the command itself, so that a test can repeat a number as a
  // retry would. All calls share one session, which is the other half of a write's identity.
  auto send = [&](const std::string& json, Doc* reply) {
    Doc cmd = Doc::Json(json);
    bson_t r;
    bson_error_t error;
    bool ok = mongoc_database_write_command_with_opts(db_, cmd.get(), opts.get(), &r, &error);
    *reply = Doc(bson_copy(&r));
    bson_destroy(&r);
    return ok ? 0u : error.code;
  };
  const std::string inc =
      R"({"update": "t", "updates": [{"q": {"_id": "x"}, "u": {"$inc": {"n": 1}}}], "txnNumber": {"$numberLong": "5"}})";
  Doc reply;
  ASSERT_EQ(send(inc, &reply), 0u) << reply.ToJson();
  EXPECT_EQ(reply.IntAt("nModified"), 1);
  // The second reply again reports one modified document, yet n is 1 and not 2: the server repeats
  // its first answer without running the update.
  ASSERT_EQ(send(inc, &reply), 0u);
  EXPECT_EQ(reply.IntAt("nModified"), 1);
  EXPECT_EQ(N(), 1);
  const std::string ins = R"({"insert": "t", "documents": [{"_id": "r"}], "txnNumber": {"$numberLong": "6"}})";
  ASSERT_EQ(send(ins, &reply), 0u);
  // Run afresh, this would fail on the duplicate _id "r". An n of 1 without write errors shows
  // that the first answer was given again.
  ASSERT_EQ(send(ins, &reply), 0u);
  EXPECT_EQ(reply.IntAt("n"), 1);
  EXPECT_FALSE(reply.Has("writeErrors")) << reply.ToJson();
  // The session has moved on to number 6, so 5 is no longer a retry but too old, and is refused
  // with 225.
  EXPECT_EQ(send(inc, &reply), 225u);
  EXPECT_EQ(N(), 1);
  // The driver's own retryable writes go through too.
  EXPECT_EQ(Update(nullptr, R"({"_id": "x"})", R"({"$inc": {"n": 1}})"), 0u);
  EXPECT_EQ(N(), 2);
}

}  // namespace
}  // namespace mongotest
