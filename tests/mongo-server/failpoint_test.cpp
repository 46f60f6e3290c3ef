// The "failCommand" fail point: its modes and effects on every command the service sends, and the
// labels that drive libmongoc's retries. Each test sets the fail point of its own client name, so
// tests side by side on the shared server keep apart.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "mongo_fixture.h"
#include "support/fail_point.h"

namespace mongotest {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kFailText = "Failing command via 'failCommand' failpoint";

// An insert in the session; `reply`, when given, gets the server's reply (the transaction runner
// reads the labels there).
bool InsertIn(mongoc_collection_t* c, mongoc_client_session_t* s, const std::string& json, bson_error_t* error,
              bson_t** reply = nullptr) {
  Doc opts;
  if (!mongoc_client_session_append(s, opts.get(), error)) return false;
  Doc d = Doc::Json(json);
  bson_t r;
  bool ok = mongoc_collection_insert_one(c, d.get(), opts.get(), &r, error);
  if (reply) *reply = bson_copy(&r);
  bson_destroy(&r);
  return ok;
}

class MongoServerFailPoint : public MongoServerTest {
 protected:
  MongoServerFailPoint() : app_("fp_" + RandomSuffix()) {}
  std::string UrlOptions() const override { return "appname=" + app_; }

  void SetUp() override {
    MongoServerTest::SetUp();
    if (IsSkipped()) return;
    c_ = Coll("t");
    InsertMany(c_, {R"({"_id": 1})", R"({"_id": 2})", R"({"_id": 3})"});
  }
  void TearDown() override {
    if (client_) Off();
    MongoServerTest::TearDown();
  }

  // Runs a command on admin; gives the server's code (0 on success) and fills the reply.
  uint32_t Admin(const std::string& json, Doc* reply = nullptr) {
    Doc cmd = Doc::Json(json);
    bson_t r;
    bson_error_t error;
    bool ok = mongoc_client_command_simple(client_, "admin", cmd.get(), nullptr, &r, &error);
    if (reply) *reply = Doc(bson_copy(&r));
    bson_destroy(&r);
    return ok ? 0 : error.code;
  }
  // Sets this test's fail point with `data` (JSON members without braces).
  void Set(const std::string& mode, const std::string& data) {
    fendal::testing::ConfigureFailPoint(client_, app_, mode, data);
  }
  // Turns it off; gives how often it fired.
  int64_t Off() { return fendal::testing::FailPointOff(client_, app_); }
  std::string Ns(const char* coll) const { return dbname_ + "." + coll; }

  mongoc_client_session_t* Session() {
    bson_error_t error;
    mongoc_client_session_t* s = mongoc_client_start_session(client_, nullptr, &error);
    EXPECT_NE(s, nullptr) << error.message;
    return s;
  }

  std::string app_;
  mongoc_collection_t* c_ = nullptr;
};

bool CursorFails(mongoc_cursor_t* cur, bson_error_t* error) {
  const bson_t* d;
  while (mongoc_cursor_next(cur, &d)) {
  }
  bool failed = mongoc_cursor_error(cur, error);
  mongoc_cursor_destroy(cur);
  return failed;
}

TEST_F(MongoServerFailPoint, ModesCountOnlyTheNamedCommands) {
  struct Case {
    const char* mode;
    const char* pattern;  // per ping: x fails, . passes
  };
  const Case cases[] = {
      {R"({"times": 2})", "xx..."},
      {R"({"skip": 2})", "..xxx"},
      {R"("alwaysOn")", "xxxxx"},
      {R"({"times": 0})", "....."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Set(c.mode, R"("failCommands": ["ping"], "errorCode": 8000)");
    std::string seen;
    int fired = 0;
    for (size_t i = 0; i < 5; i++) {
      uint32_t code = Admin(R"({"ping": 1})");
      seen += code == 0 ? '.' : code == 8000 ? 'x' : '?';
      fired += code == 8000;
      // A command the fail point does not name neither fails nor counts.
      EXPECT_EQ(Admin(R"({"buildInfo": 1})"), 0u);
    }
    EXPECT_EQ(seen, c.pattern);
    EXPECT_EQ(Off(), fired);
    EXPECT_EQ(Admin(R"({"ping": 1})"), 0u);
  }
}

TEST_F(MongoServerFailPoint, FailsEveryCommandTheServiceSends) {
  bson_error_t error;
  int txn_id = 10;
  auto in_txn = [&](bool commit) {
    mongoc_client_session_t* s = Session();
    const std::string doc = R"({"_id": )" + std::to_string(txn_id++) + "}";
    bool ok = mongoc_client_session_start_transaction(s, nullptr, &error) && InsertIn(c_, s, doc, &error) &&
              (commit ? mongoc_client_session_commit_transaction(s, nullptr, &error)
                      : mongoc_client_session_abort_transaction(s, &error));
    mongoc_client_session_destroy(s);
    return ok;
  };
  // Each gives whether the operation succeeded, with `error` filled when it did not.
  const std::vector<std::pair<const char*, std::function<bool()>>> cases = {
      {"find", [&] { return !CursorFails(mongoc_collection_find_with_opts(c_, Doc().get(), nullptr, nullptr), &error); }},
      {"getMore",
       [&] {
         Doc opts = Doc::Json(R"({"batchSize": 1})");
         return !CursorFails(mongoc_collection_find_with_opts(c_, Doc().get(), opts.get(), nullptr), &error);
       }},
      {"aggregate",
       [&] {
         Doc p = Doc::Json(R"({"pipeline": [{"$match": {}}]})");
         return !CursorFails(mongoc_collection_aggregate(c_, MONGOC_QUERY_NONE, p.get(), nullptr, nullptr), &error);
       }},
      {"insert",
       [&] {
         Doc d = Doc::Json(R"({"_id": 4})");
         return mongoc_collection_insert_one(c_, d.get(), nullptr, nullptr, &error);
       }},
      {"update",
       [&] {
         Doc q = Doc::Json(R"({"_id": 1})"), u = Doc::Json(R"({"$set": {"a": 1}})");
         return mongoc_collection_update_one(c_, q.get(), u.get(), nullptr, nullptr, &error);
       }},
      {"delete",
       [&] {
         Doc q = Doc::Json(R"({"_id": 2})");
         return mongoc_collection_delete_one(c_, q.get(), nullptr, nullptr, &error);
       }},
      {"findAndModify",
       [&] {
         Doc q = Doc::Json(R"({"_id": 1})"), u = Doc::Json(R"({"$set": {"b": 1}})");
         mongoc_find_and_modify_opts_t* o = mongoc_find_and_modify_opts_new();
         mongoc_find_and_modify_opts_set_update(o, u.get());
         bool ok = mongoc_collection_find_and_modify_with_opts(c_, q.get(), o, nullptr, &error);
         mongoc_find_and_modify_opts_destroy(o);
         return ok;
       }},
      {"listIndexes", [&] { return !CursorFails(mongoc_collection_find_indexes_with_opts(c_, nullptr), &error); }},
      {"createIndexes",
       [&] {
         Doc reply;
         return Command(R"({"createIndexes": "t", "indexes": [{"key": {"a": 1}, "name": "a_1"}]})", &reply, &error);
       }},
      {"dropIndexes", [&] { return mongoc_collection_drop_index_with_opts(c_, "a_1", nullptr, &error); }},
      {"commitTransaction", [&] { return in_txn(true); }},
      // libmongoc reports no failure of an abort; the count below shows the abort failed.
      {"abortTransaction", [&] { return in_txn(false) && false; }},
  };
  for (const auto& [name, op] : cases) {
    SCOPED_TRACE(name);
    Set(R"({"times": 1})", std::string(R"("failCommands": [")") + name + R"("], "errorCode": 8000)");
    error = bson_error_t{};
    EXPECT_FALSE(op());
    if (std::string(name) != "abortTransaction") {
      EXPECT_EQ(error.code, 8000u) << error.message;
      EXPECT_STREQ(error.message, kFailText);
    }
    EXPECT_EQ(Off(), 1);
    // Without the fail point, the same operation runs.
    if (std::string(name) != "abortTransaction") { EXPECT_TRUE(op()) << error.message; }
  }
}

struct TxnRun {
  mongoc_collection_t* coll;
  int attempts = 0;
};

bool InsertW(mongoc_client_session_t* s, void* ctx, bson_t** reply, bson_error_t* error) {
  auto* run = static_cast<TxnRun*>(ctx);
  run->attempts++;
  return InsertIn(run->coll, s, R"({"_id": "w"})", error, reply);
}

// libmongoc's transaction runner reacts to labels as it does against mongod: TransientTransactionError
// runs the transaction again, UnknownTransactionCommitResult commits again.
TEST_F(MongoServerFailPoint, LabelsDriveTheTransactionRunner) {
  struct Case {
    const char* what;
    const char* data;
    int attempts;
    uint32_t code;  // 0: the transaction commits
  };
  const Case cases[] = {
      {"labelled insert error", R"("failCommands": ["insert"], "errorCode": 8000, "errorLabels": ["TransientTransactionError"])", 2, 0},
      {"labelled commit error", R"("failCommands": ["commitTransaction"], "errorCode": 8000, "errorLabels": ["UnknownTransactionCommitResult"])", 1, 0},
      {"write conflict, labelled by the server", R"("failCommands": ["insert"], "errorCode": 112)", 2, 0},
      {"write conflict, labels taken away", R"("failCommands": ["insert"], "errorCode": 112, "errorLabels": [])", 1, 112},
      {"retriable commit error", R"("failCommands": ["commitTransaction"], "errorCode": 89)", 1, 0},
      {"commit write-concern error", R"("failCommands": ["commitTransaction"], "writeConcernError": {"code": 64, "errmsg": "waiting for replication timed out"})", 1, 0},
      // Last: the transaction stays open on the server after that (until the database is dropped).
      {"unlabelled commit error", R"("failCommands": ["commitTransaction"], "errorCode": 8000)", 1, 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Doc q = Doc::Json(R"({"_id": "w"})");
    mongoc_collection_delete_one(c_, q.get(), nullptr, nullptr, nullptr);
    Set(R"({"times": 1})", c.data);
    TxnRun run{c_};
    bson_error_t error{};
    mongoc_client_session_t* s = Session();
    bson_t reply;
    bool ok = mongoc_client_session_with_transaction(s, InsertW, nullptr, &run, &reply, &error);
    bson_destroy(&reply);
    mongoc_client_session_destroy(s);
    EXPECT_EQ(ok, c.code == 0) << error.message;
    if (!ok) { EXPECT_EQ(error.code, c.code) << error.message; }
    EXPECT_EQ(run.attempts, c.attempts);
    EXPECT_EQ(Find(c_, R"({"_id": "w"})").size(), c.code == 0 ? 1u : 0u);
    EXPECT_EQ(Off(), 1);
  }
}

// Plain retryable writes: a retriable code (labelled RetryableWriteError by the server) or a dropped
// connection is retried once by libmongoc and applied once. (89 rather than, say, 91, after which
// libmongoc would wait to scan the server again.)
TEST_F(MongoServerFailPoint, RetryableWritesRetryOnceAndApplyOnce) {
  struct Case {
    const char* data;
    uint32_t code;  // 0: the retry succeeds
  };
  const Case cases[] = {
      {R"("errorCode": 89)", 0},
      {R"("closeConnection": true)", 0},
      {R"("errorCode": 89, "errorLabels": [])", 89},
      {R"("errorCode": 11000)", 11000},
  };
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Set(R"({"times": 1})", std::string(R"("failCommands": ["insert"], )") + c.data);
    Doc d = Doc::Json(R"({"_id": )" + std::to_string(++id) + "}");
    bson_error_t error{};
    bool ok = mongoc_collection_insert_one(c_, d.get(), nullptr, nullptr, &error);
    EXPECT_EQ(ok, c.code == 0) << error.message;
    if (!ok) { EXPECT_EQ(error.code, c.code); }
    EXPECT_EQ(Find(c_, R"({"_id": )" + std::to_string(id) + "}").size(), c.code == 0 ? 1u : 0u);
    EXPECT_EQ(Off(), 1);
  }
}

TEST_F(MongoServerFailPoint, CloseConnectionDropsTheConnection) {
  mongoc_client_t* plain = NewClient("appname=" + app_ + "&retryReads=false");
  mongoc_collection_t* c = mongoc_client_get_collection(plain, dbname_.c_str(), "t");
  Set(R"({"times": 1})", R"("failCommands": ["find"], "closeConnection": true)");
  bson_error_t error;
  EXPECT_TRUE(CursorFails(mongoc_collection_find_with_opts(c, Doc().get(), nullptr, nullptr), &error));
  EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << error.message;
  // The client connects again for the next command.
  EXPECT_FALSE(CursorFails(mongoc_collection_find_with_opts(c, Doc().get(), nullptr, nullptr), &error)) << error.message;
  EXPECT_EQ(Off(), 1);
  mongoc_collection_destroy(c);
  mongoc_client_destroy(plain);
}

// A blocked command waits, then runs or fails; its own maxTimeMS cuts the wait short with 50.
TEST_F(MongoServerFailPoint, BlockConnectionAndMaxTimeMS) {
  struct Case {
    const char* command;
    const char* data;
    const char* opts;
    uint32_t code;
    int min_ms, max_ms;
  };
  const Case cases[] = {
      {"ping", R"("blockTimeMS": 300)", "{}", 0, 300, 2000},
      {"listIndexes", R"("blockTimeMS": 3000)", R"({"maxTimeMS": 100})", 50, 100, 2000},
      {"find", R"("blockTimeMS": 3000)", R"({"maxTimeMS": 100})", 50, 100, 2000},
      {"find", R"("blockTimeMS": 200)", R"({"maxTimeMS": 5000})", 0, 200, 2000},
      {"insert", R"("blockTimeMS": 200, "errorCode": 8000)", "{}", 8000, 200, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.data + " " + c.opts);
    Set(R"({"times": 1})", std::string(R"("failCommands": [")") + c.command + R"("], "blockConnection": true, )" + c.data);
    Doc opts = Doc::Json(c.opts);
    bson_error_t error{};
    const auto started = Clock::now();
    bool ok = false;
    const std::string command = c.command;
    if (command == "ping") {
      Doc reply;
      ok = Command(R"({"ping": 1})", &reply, &error);
    } else if (command == "listIndexes") {
      ok = !CursorFails(mongoc_collection_find_indexes_with_opts(c_, opts.get()), &error);
    } else if (command == "find") {
      ok = !CursorFails(mongoc_collection_find_with_opts(c_, Doc().get(), opts.get(), nullptr), &error);
    } else {
      Doc d = Doc::Json(R"({"_id": 50})");
      ok = mongoc_collection_insert_one(c_, d.get(), opts.get(), nullptr, &error);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_EQ(ok, c.code == 0) << error.message;
    if (!ok) { EXPECT_EQ(error.code, c.code) << error.message; }
    EXPECT_GE(ms, c.min_ms - 5);
    EXPECT_LT(ms, c.max_ms);
    EXPECT_EQ(Off(), 1);
  }
}

// The command runs and its reply carries the write-concern error.
TEST_F(MongoServerFailPoint, WriteConcernErrorOnAWrite) {
  Set(R"({"times": 1})",
      R"("failCommands": ["insert"], "writeConcernError": {"code": 64, "errmsg": "waiting for replication timed out"})");
  Doc d = Doc::Json(R"({"_id": 60})");
  bson_t reply;
  bson_error_t error;
  EXPECT_FALSE(mongoc_collection_insert_one(c_, d.get(), nullptr, &reply, &error));
  Doc r(bson_copy(&reply));
  bson_destroy(&reply);
  EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_WRITE_CONCERN)) << error.message;
  EXPECT_EQ(error.code, 64u);
  EXPECT_EQ(r.IntAt("writeConcernErrors.0.code"), 64) << r.ToJson();
  EXPECT_EQ(Find(c_, R"({"_id": 60})").size(), 1u);
}

// Other clients are left alone; a namespace narrows the fail point to one collection, as GridFS
// tests need (its chunks and files are plain inserts and finds).
TEST_F(MongoServerFailPoint, ScopedToTheClientAndTheNamespace) {
  Set(R"("alwaysOn")", R"("failCommands": ["find"], "errorCode": 8000)");
  mongoc_client_t* other = NewClient("appname=other_" + app_);
  mongoc_collection_t* oc = mongoc_client_get_collection(other, dbname_.c_str(), "t");
  bson_error_t error;
  EXPECT_FALSE(CursorFails(mongoc_collection_find_with_opts(oc, Doc().get(), nullptr, nullptr), &error)) << error.message;
  EXPECT_EQ(FindCode(c_, "{}"), 8000u);
  mongoc_collection_destroy(oc);
  mongoc_client_destroy(other);
  Off();

  mongoc_gridfs_bucket_t* bucket = mongoc_gridfs_bucket_new(db_, nullptr, nullptr, &error);
  ASSERT_NE(bucket, nullptr) << error.message;
  // Small chunks written one per call: libmongoc 1.23 writes a failed chunk again and again while
  // the data of the call goes on, and loses the error of the last chunk, written on closing.
  Doc small = Doc::Json(R"({"chunkSizeBytes": 100})");
  auto upload = [&](const char* name) {
    mongoc_stream_t* up = mongoc_gridfs_bucket_open_upload_stream(bucket, name, small.get(), nullptr, &error);
    if (!up) return false;
    std::string chunk(100, 'x');
    bool ok = true;
    for (int i = 0; i < 10 && ok; i++) ok = mongoc_stream_write(up, chunk.data(), chunk.size(), 0) == 100;
    ok = mongoc_stream_close(up) == 0 && ok;
    ok = !mongoc_gridfs_bucket_stream_error(up, &error) && ok;
    mongoc_stream_destroy(up);
    return ok;
  };
  ASSERT_TRUE(upload("before")) << error.message;
  Set(R"("alwaysOn")", R"("failCommands": ["insert", "find"], "errorCode": 8000, "namespace": ")" + Ns("fs.chunks") + "\"");
  EXPECT_FALSE(upload("during"));
  EXPECT_EQ(error.code, 8000u) << error.message;
  Doc by_name = Doc::Json(R"({"filename": "before"})");
  mongoc_cursor_t* files = mongoc_gridfs_bucket_find(bucket, by_name.get(), nullptr);
  EXPECT_FALSE(CursorFails(files, &error)) << "fs.files stays readable: " << error.message;
  EXPECT_EQ(FindCode(Coll("fs.chunks"), "{}"), 8000u);
  Off();
  EXPECT_TRUE(upload("after")) << error.message;
  mongoc_gridfs_bucket_destroy(bucket);
}

TEST_F(MongoServerFailPoint, ConfigureFailPointRefusals) {
  struct Case {
    const char* command;
    uint32_t code;
  };
  const Case cases[] = {
      {R"({"configureFailPoint": "noSuchFailPoint", "mode": "alwaysOn"})", 2},
      {R"({"configureFailPoint": "failCommand"})", 2},
      {R"({"configureFailPoint": "failCommand", "mode": "sometimes", "data": {"failCommands": ["ping"], "errorCode": 1}})", 2},
      {R"({"configureFailPoint": "failCommand", "mode": {"times": -1}, "data": {"failCommands": ["ping"], "errorCode": 1}})", 2},
      {R"({"configureFailPoint": "failCommand", "mode": "alwaysOn", "data": {"errorCode": 1}})", 2},
      {R"({"configureFailPoint": "failCommand", "mode": "alwaysOn", "data": {"failCommands": ["ping"]}})", 2},
      {R"({"configureFailPoint": "failCommand", "mode": "alwaysOn", "data": {"failCommands": ["ping"], "blockConnection": true}})", 2},
      {R"({"configureFailPoint": "failCommand", "mode": "alwaysOn", "data": {"failCommands": ["ping"], "errorCode": "x"}})", 14},
      {R"({"configureFailPoint": "failCommand", "mode": "alwaysOn", "data": {"failCommands": ["ping"], "errorExtraInfo": {}}})", 2},
      {R"({"configureFailPoint": "failCommand", "mode": "off", "other": 1})", 40415},
  };
  for (const auto& c : cases) EXPECT_EQ(Admin(c.command), c.code) << c.command;
  EXPECT_EQ(CommandCode(R"({"configureFailPoint": "failCommand", "mode": "off"})"), 13u) << "outside admin";
  EXPECT_EQ(Admin(R"({"ping": 1})"), 0u);
}

}  // namespace
}  // namespace mongotest
