// Index reconciliation against the test server, and the comparison rules it
// rests on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mongo/indexes.h"
#include "support/bson_text.h"
#include "support/mongo_database.h"

namespace fendal::mongo {
namespace {

using odm::testing::MongoDatabaseTest;

using fendal::testing::BsonFromJson;

// {key: {"$type": type}} (libbson's JSON reader takes "$type" for binary).
auto TypeIs(std::string key, std::string type) {
  // Key and type are captured by value because the returned writer runs after this function's
  // parameters are gone.
  return [key, type](BsonWriter& w) { w.Document(key, [&](BsonWriter& t) { t.Text("$type", type); }); };
}

// Filters that differ only in ways the printed form hides count as equal. This matters because a
// pair judged different costs the index a drop and a rebuild during reconciliation.
TEST(BsonMapEquals, ComparesPrintedForms) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The extra key "b" is tried on either side, since a comparison that walked only one document's
  // keys would miss one of the two cases.
  const Case cases[] = {
      {R"({"x": {"$exists": true}})", R"({"x": {"$exists": true}})", true},
      {R"({"x": {"$exists": true}})", R"({"x": {"$exists": false}})", false},
      {R"({"x": {"$exists": true}})", R"({"y": {"$exists": true}})", false},
      {R"({"a": {"p": 1, "q": 2}})", R"({"a": {"q": 2, "p": 1}})", true},  // nested key order
      {R"({"a": 1})", R"({"a": {"$numberLong": "1"}})", true},             // number width
      {R"({"a": 2})", R"({"a": "2"})", true},                              // prints alike
      {R"({"a": 1})", R"({"a": 1, "b": 1})", false},
      {R"({"a": 1, "b": 1})", R"({"a": 1})", false},
      {R"({"a": true})", R"({"a": false})", false},
      {R"({})", R"({})", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BsonMapEquals(BsonFromJson(c.a).get(), BsonFromJson(c.b).get()), c.equal) << c.a << " vs " << c.b;
}

TEST(IndexModelEquals, ComparesUniquenessAndPartialFilterOnly) {
  const IndexModel plain = Index("k");
  IndexModel unique = Index("k");
  unique.Unique();
  IndexModel not_unique = Index("k");
  // Uniqueness written out as false must still differ from true.
  not_unique.unique = false;
  IndexModel partial = Index("k");
  partial.Partial(TypeIs("k", "array"));
  IndexModel other_partial = Index("k");
  other_partial.Partial(TypeIs("k", "string"));
  // Shares the name k_1 with the plain index and differs in its keys alone, which the comparison
  // ignores.
  IndexModel other_keys = IndexModel{{"z"}, "k_1", {}, {}};

  EXPECT_TRUE(IndexModelEquals(plain, plain));
  EXPECT_TRUE(IndexModelEquals(plain, other_keys));  // keys are the server's to check
  // Unequal pairs are tried in both orders, because an option may be gained as well as lost.
  EXPECT_FALSE(IndexModelEquals(plain, unique));
  EXPECT_FALSE(IndexModelEquals(unique, plain));
  EXPECT_FALSE(IndexModelEquals(unique, not_unique));
  EXPECT_TRUE(IndexModelEquals(unique, unique));
  EXPECT_FALSE(IndexModelEquals(plain, partial));
  EXPECT_FALSE(IndexModelEquals(partial, plain));
  EXPECT_FALSE(IndexModelEquals(partial, other_partial));
  EXPECT_TRUE(IndexModelEquals(partial, partial));
}

// Gives each test a collection with three declared indexes and raw access around the
// reconciliation, so that a test can plant an index definition, run Ensure and read back what the
// server then holds.
class IndexesTest : public MongoDatabaseTest {
 protected:
  void SetUp() override {
    MongoDatabaseTest::SetUp();
    // A return from the base's SetUp does not end this one, and without a pool the insert below
    // has nothing to run on.
    if (!pool_) return;
    // The next lines adjust entries by position: 1 gets the partial filter, 2 the unique flag, and
    // 0 stays plain.
    declared_ = {Index("createdBy"), Index("macAddrs"), Index("serialNumber")};
    declared_[1].Partial(TypeIs("macAddrs", "array"));
    declared_[2].Unique();
    InsertRaw("things", R"({"_id": "a"})");  // the collection exists, as it does once in use
  }

  // An Error is true when something failed, so ASSERT_FALSE(Ensure()) reads as "it succeeded".
  Error Ensure() { return EnsureIndexes(Context::Background(), *pool_, "things", declared_); }

  // name -> listing of the collection's indexes, as JSON.
  std::map<std::string, std::string> Listed() {
    std::map<std::string, std::string> out;
    Conn conn = Connect();
    Collection c = conn.GetCollection("things");
    Cursor cursor(mongoc_collection_find_indexes_with_opts(c.get(), nullptr));
    const bson_t* doc;
    // The document belongs to the cursor and is valid only until the next step, so it is turned
    // into text at once. The server's own _id_ index is listed too, which adds one to every
    // expected size.
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, doc, "name")) out[bson_iter_utf8(&it, nullptr)] = model::CanonicalJson(doc);
    }
    return out;
  }

  void RawCommand(const std::string& json, const char* db = nullptr) {
    Conn conn = Connect();
    model::BsonDoc cmd = BsonFromJson(json);
    bson_t reply;
    bson_error_t e;
    bool ok = mongoc_client_command_simple(conn.client(), db ? db : db_name_.c_str(), cmd.get(), nullptr, &reply, &e);
    // libmongoc initialises the reply on failure as well, so it is destroyed before the assertion,
    // which returns from here when it fails.
    bson_destroy(&reply);
    ASSERT_TRUE(ok) << e.message << ": " << json;
  }
  // Bypasses the reconciliation, to leave an index on the server that the declarations do not
  // match.
  void CreateRaw(const std::string& index_json) {
    RawCommand(R"({"createIndexes": "things", "indexes": [)" + index_json + "]}");
  }
  size_t Warnings() const {
    size_t n = 0;
    // Each line adds 0 or 1, so the result is the number of warning lines.
    for (const auto& l : log_.Lines()) n += l.find("whose definition has changed") != std::string::npos;
    return n;
  }

  std::vector<IndexModel> declared_;
};

TEST_F(IndexesTest, AFreshCollectionGetsEveryIndexAndASecondRunChangesNothing) {
  ASSERT_FALSE(Ensure());
  auto listed = Listed();
  // Three declared indexes and _id_.
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_NE(listed["serialNumber_1"].find(R"("unique" : true)"), std::string::npos) << listed["serialNumber_1"];
  EXPECT_NE(listed["macAddrs_1"].find("partialFilterExpression"), std::string::npos);
  EXPECT_TRUE(log_.Lines().empty()) << log_.All();

  ASSERT_FALSE(Ensure());
  // An index dropped and rebuilt alike would give the same listing; the empty log is what rules
  // that out, since a drop is logged.
  EXPECT_EQ(Listed(), listed);
  EXPECT_TRUE(log_.Lines().empty()) << log_.All();

  // A collection that does not exist yet (a new database) is created with them.
  ASSERT_FALSE(EnsureIndexes(Context::Background(), *pool_, "not_yet", declared_));
  EXPECT_TRUE(log_.Lines().empty()) << log_.All();
}

TEST_F(IndexesTest, AChangedDefinitionIsDroppedWithAWarningAndRecreated) {
  struct Case {
    const char* what;
    const char* existing;
    const char* name;
  };
  // Each case plants one index under a declared name that differs from its declaration in the
  // filter or the unique flag, the two things the comparison sees.
  const Case cases[] = {
      {"partial filter of another type",
       R"({"key": {"macAddrs": 1}, "name": "macAddrs_1", "partialFilterExpression": {"macAddrs": {"$exists": true}}})",
       "macAddrs_1"},
      {"lost its unique flag", R"({"key": {"serialNumber": 1}, "name": "serialNumber_1"})", "serialNumber_1"},
      {"gained a unique flag", R"({"key": {"createdBy": 1}, "name": "createdBy_1", "unique": true})", "createdBy_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "*" removes every index but _id_, so each case starts from the same state. The command needs
    // an existing collection, which the document inserted in SetUp provides.
    RawCommand(R"({"dropIndexes": "things", "index": "*"})");
    log_.Clear();
    CreateRaw(c.existing);
    CreateRaw(R"({"key": {"other": 1}, "name": "other_1"})");  // undeclared: survives
    ASSERT_FALSE(Ensure());
    // Only the planted index is warned of; the other two declared ones are merely absent and are
    // created silently.
    EXPECT_EQ(Warnings(), 1u) << log_.All();
    EXPECT_TRUE(Logged(std::string("Dropping index ") + c.name)) << log_.All();
    // The changed index is dropped by itself. The drop-all fallback would have taken other_1
    // along.
    EXPECT_FALSE(Logged("drop+recreate"));
    auto listed = Listed();
    EXPECT_EQ(listed.count("other_1"), 1u);
    // _id_, the three declared indexes and other_1.
    ASSERT_EQ(listed.size(), 5u);
    auto again = FindIndexModel(Context::Background(), *pool_, "things", c.name);
    ASSERT_TRUE(again.ok() && again->has_value());
    for (const IndexModel& d : declared_) {
      if (d.name == c.name) {
        // Two stars: one for the result, one for the optional inside it. The model read back from
        // the server must equal the declared one, or the next start would drop the index again.
        EXPECT_TRUE(IndexModelEquals(d, **again));
      }
    }
  }
}

// Reconciliation, drops included, runs on the one client it holds: a pool of
// one client is enough (the wait limit turns a second client asked for into
// a failure rather than a hang).
TEST_F(IndexesTest, APoolOfOneClientIsEnough) {
  std::string url = std::getenv("FENDAL_TEST_MONGO_URL");
  // Extends the query if the URL has one and starts it otherwise. The wait limit makes a request
  // for a second client fail after 3 seconds.
  url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("maxPoolSize=1&waitQueueTimeoutMS=3000");
  auto one = Pool::New(url, db_name_);
  ASSERT_TRUE(one.ok());
  CreateRaw(R"({"key": {"serialNumber": 1}, "name": "serialNumber_1"})");  // lost its unique flag
  ASSERT_FALSE(EnsureIndexes(Context::Background(), **one, "things", declared_));
  EXPECT_EQ(Warnings(), 1u) << log_.All();
  EXPECT_EQ(Listed().size(), 4u);
}

TEST_F(IndexesTest, WhatTheComparisonMissesIsRebuiltThroughDropAll) {
  struct Case {
    const char* what;
    const char* existing;
  };
  // Neither case shows up in the comparison: the first has the right name and its keys are not
  // compared, the second is not found under the declared name. The server then refuses to create
  // createdBy_1 beside either, and that failure starts the fallback.
  const Case cases[] = {
      {"a declared name over other keys", R"({"key": {"elsewhere": 1}, "name": "createdBy_1"})"},
      {"the declared keys under a name of its own", R"({"key": {"createdBy": 1}, "name": "by_hand"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawCommand(R"({"dropIndexes": "things", "index": "*"})");
    log_.Clear();
    CreateRaw(c.existing);
    ASSERT_FALSE(Ensure());
    EXPECT_TRUE(Logged("Failed creating indexes; will try drop+recreate")) << log_.All();
    auto listed = Listed();
    EXPECT_EQ(listed.size(), 4u) << ::testing::PrintToString(listed);
    // Unlike the drop of a single changed index, the fallback also removes indexes nobody
    // declared.
    EXPECT_EQ(listed.count("by_hand"), 0u);
    // The name alone would not prove the rebuild, so the key is checked; canonical JSON prints its
    // 1 as a $numberInt.
    EXPECT_NE(listed["createdBy_1"].find(R"("createdBy" : { "$numberInt" : "1" })"), std::string::npos) << listed["createdBy_1"];
  }
}

// An index change waits for the transactions open on its collection (those
// of a process that ended stay open until the server's transaction lifetime
// ends them): after a second the start-up says so, and once they have ended
// it says it went on.
TEST_F(IndexesTest, AChangeWaitingForOpenTransactionsSaysSo) {
  // The session belongs to this client, so the connection has to stay open until the session is
  // destroyed.
  Conn holder = Connect();
  bson_error_t e;
  mongoc_client_session_t* session = mongoc_client_start_session(holder.client(), nullptr, &e);
  ASSERT_NE(session, nullptr) << e.message;
  ASSERT_TRUE(mongoc_client_session_start_transaction(session, nullptr, &e)) << e.message;
  {
    Bson opts;
    // Appending the session to the options puts the update inside the transaction. Without it the
    // write would be applied at once and hold nothing back.
    ASSERT_TRUE(mongoc_client_session_append(session, opts.get(), &e)) << e.message;
    Collection c = holder.GetCollection("things");
    model::BsonDoc filter = BsonFromJson(R"({"_id": "a"})"), update = BsonFromJson(R"({"$set": {"held": true}})");
    ASSERT_TRUE(mongoc_collection_update_one(c.get(), filter.get(), update.get(), opts.get(), nullptr, &e)) << e.message;
  }
  // 1.5 seconds is past the one second after which the wait is announced. From here until the join
  // only this thread touches the holder's client and session, as a libmongoc client must not be
  // used by two threads at once.
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bson_error_t ae;
    EXPECT_TRUE(mongoc_client_session_abort_transaction(session, &ae)) << ae.message;
  });
  const auto start = std::chrono::steady_clock::now();
  // EXPECT and not ASSERT: returning from the test with the thread still joinable would terminate
  // the process.
  EXPECT_FALSE(Ensure());
  const auto took = std::chrono::steady_clock::now() - start;
  ending.join();
  mongoc_client_session_destroy(session);
  // The thread's 1.5 seconds may begin slightly before the start is taken, hence the 100 ms of
  // slack.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_EQ(Listed().size(), 4u);
  EXPECT_TRUE(Logged("level=warning msg=\"Waiting for the transactions open on a collection before changing its "
                     "indexes; the server ends those of a process that ended once their transaction lifetime is over "
                     "(60 s by default)\" collection=things component=Mongo"))
      << log_.All();
  EXPECT_TRUE(Logged("level=info msg=\"Changed indexes after waiting for open transactions\" collection=things "
                     "component=Mongo waited_ms="))
      << log_.All();
  // Waiting is not a failed creation, so the fallback must not run.
  EXPECT_FALSE(Logged("drop+recreate"));
}

TEST_F(IndexesTest, FailuresOfTheServer) {
  // A failed creation goes the drop-all way and succeeds the second time.
  FailPoint(R"({"times": 1})", R"("failCommands": ["createIndexes"], "errorCode": 8000)");
  // The fail point is used up by the first createIndexes, so the one after the drop-all goes
  // through.
  ASSERT_FALSE(Ensure());
  EXPECT_TRUE(Logged("Failed creating indexes; will try drop+recreate"));
  EXPECT_EQ(Listed().size(), 4u);

  // When the drop-all fails too, its error is returned.
  log_.Clear();
  // The two failures are shared by both commands: creation takes the first, the drop-all the
  // second.
  FailPoint(R"({"times": 2})", R"("failCommands": ["createIndexes", "dropIndexes"], "errorCode": 8001)");
  Error err = Ensure();
  EXPECT_TRUE(err);
  EXPECT_TRUE(Logged("Failed dropping indexes")) << log_.All();

  // The listing carries a 2-second server-side limit: a server that holds it
  // longer answers with the time-out, within that limit.
  FailPoint(R"({"times": 1})", R"("failCommands": ["listIndexes"], "blockConnection": true, "blockTimeMS": 4000)");
  const auto start = std::chrono::steady_clock::now();
  err = Ensure();
  const auto took = std::chrono::steady_clock::now() - start;
  // A listing that times out is returned as an error and not taken for a collection without
  // indexes.
  EXPECT_TRUE(err);
  // The server would hold the reply for 4 seconds. Ending before 3.5 shows the limit cut it short,
  // and lasting at least 1.9 shows it was the 2-second limit and not an immediate failure.
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_GE(took, std::chrono::milliseconds(1900));
}

}  // namespace
}  // namespace fendal::mongo

namespace fendal::mongo {
namespace {

// The application ends the process with the error's line.
TEST(EnsureKindIndexes, AFailureComesBackWithTheKindsLine) {
  // Creating the pool contacts no server, so it succeeds even for an address expected to answer
  // nothing. The 100 ms limits keep the later failure quick, and the test needs no configured
  // server.
  auto pool = Pool::New("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=100&connectTimeoutMS=100", "db");
  ASSERT_TRUE(pool.ok());
  Error err =
      EnsureKindIndexes(Context::Background(), **pool, "things", std::vector<IndexModel>{Index("k")}, "thing");
  ASSERT_TRUE(err);
  // The line carries the kind "thing", not the collection's name "things"; what went wrong
  // underneath is kept as the cause.
  EXPECT_EQ(err.Text(), "Failed ensuring thing indexes exist");
  EXPECT_TRUE(err.Cause());
}

}  // namespace
}  // namespace fendal::mongo
