// The client pool, connections, transactions and the cursor reader against
// the test MongoDB server.
#include "mongo/pool.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dao/changed_records.h"
#include "log/library_logging.h"
#include "log/logger.h"
#include "model/inventory.h"
#include "mongo/cursor.h"
#include "mongo/errors.h"
#include "mongo-server/own_server.h"
#include "support/cancel_latency.h"
#include "support/fail_point.h"
#include "support/log_capture.h"
#include "support/piece_relay.h"

namespace fendal::mongo {
namespace {

// The commands a pool's clients send, as the driver reports them.
struct Sent {
  std::string name;
  model::BsonDoc command;
};

// The name of large tag `i`: each differs from the others at every byte.
std::string LargeName(int i, size_t size) {
  std::string name;
  for (size_t k = 0; k < size; ++k) name += static_cast<char>('a' + (i * 7 + k) % 26);
  return name;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("FENDAL_TEST_MONGO_URL");
    if (!url || !*url) GTEST_SKIP() << "FENDAL_TEST_MONGO_URL is not set";
    std::random_device rd;
    db_ = "mongo_test_" + std::to_string(rd()) + std::to_string(rd());
    // One client only, and a short wait for it: a client that is not given
    // back shows as a failed Acquire. The fail points set here name the
    // pool's application name, so they touch no other test.
    CommandEvents events;
    events.started = [](const mongoc_apm_command_started_t* event, void* context) {
      auto* self = static_cast<PoolTest*>(context);
      std::lock_guard lock(self->mu_);
      self->sent_.push_back({mongoc_apm_command_started_get_command_name(event),
                             model::BsonDoc(bson_copy(mongoc_apm_command_started_get_command(event)))});
    };
    events.context = this;
    auto pool = Pool::New(std::string(url) + "&maxPoolSize=1&waitQueueTimeoutMS=500&appname=" + db_, db_, events);
    ASSERT_TRUE(pool.ok()) << pool.error().Text();
    pool_ = std::move(pool).value();
  }
  void TearDown() override {
    if (!pool_) return;
    auto conn = pool_->Acquire(Context::Background());
    if (!conn.ok()) return;
    FailPoint(*conn, R"("off")", "");
    mongoc_database_drop_with_opts(conn->database(), nullptr, nullptr);
  }

  // Sets the failCommand fail point of this test's pool: `mode` and the
  // members of its data besides the application name.
  void FailPoint(const Conn& conn, const std::string& mode, const std::string& data) {
    fendal::testing::ConfigureFailPoint(conn.client(), db_, mode, data);
  }

  Conn Connect(const Context& ctx = Context::Background()) {
    auto conn = pool_->Acquire(ctx);
    if (!conn.ok()) {
      ADD_FAILURE() << conn.error().Text();
      std::abort();  // nothing to go on with
    }
    return std::move(conn).value();
  }
  std::vector<Sent> Commands(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_)
      if (s.name == name) out.push_back({s.name, model::BsonDoc(bson_copy(s.command.get()))});
    return out;
  }
  static bool HasKey(const model::BsonDoc& doc, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, doc.get(), key);
  }
  // Tags "t0", "t1", ...; with a `name_size`, each named LargeName(i).
  void InsertTags(int n, size_t name_size = 0) {
    Conn conn = Connect();
    for (int i = 0; i < n; ++i) {
      model::BsonDoc doc;
      model::Tag tag;
      tag.ID = "t" + std::to_string(i);
      if (name_size) tag.Name = LargeName(i, name_size);
      ASSERT_FALSE(model::ToBson(tag, doc.get()));
      ASSERT_TRUE(conn.InsertOne("tags", doc.get()).ok());
    }
  }

  // Declared before the pool: destroying the pool still sends commands
  // (endSessions) that the callback records.
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::unique_ptr<Pool> pool_;
  std::string db_;
};

TEST_F(PoolTest, TheClientGoesBackToThePoolOnEveryPath) {
  {
    Conn held = Connect();
    auto second = pool_->Acquire(Context::Background());
    ASSERT_FALSE(second.ok()) << "the pool has one client";
  }
  const Context live = Context::Background();
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  int runs = 0;
  const std::vector<std::pair<const char*, Error>> outcomes = {
      {"success", pool_->WithTransaction(live, [](const Conn&) { return Error(); })},
      {"callback error", pool_->WithTransaction(live, [](const Conn&) { return Error::New("refused"); })},
      {"transient once", pool_->WithTransaction(live,
                                                [&](const Conn&) {
                                                  return ++runs == 1 ? Error::Wrap(ErrTransientTransaction, "conflict")
                                                                     : Error();
                                                })},
      {"cancelled", pool_->WithTransaction(cancelled, [](const Conn&) { return Error(); })},
  };
  EXPECT_FALSE(outcomes[0].second);
  EXPECT_EQ(outcomes[1].second.Text(), "refused");
  EXPECT_FALSE(outcomes[2].second);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(outcomes[3].second.Is(ErrCanceled));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool_->Acquire(live).ok()) << "a client was kept";
}

// A wait for the one client ends at the waiter's deadline or cancellation,
// well before the location's wait limit, or as soon as the client comes back.
TEST_F(PoolTest, AWaitForAClientEndsWithItsContext) {
  using namespace std::chrono_literals;
  const std::vector<std::pair<const char*, Error>> cases = {
      {"deadline", ErrDeadlineExceeded}, {"cancelled", ErrCanceled}, {"given back", Error()}};
  for (const auto& [what, want] : cases) {
    SCOPED_TRACE(what);
    std::optional<Conn> held = Connect();
    Context ctx = want.Is(ErrDeadlineExceeded) ? Context::Background().WithTimeout(100ms)
                                               : Context::Background().WithCancel();
    std::thread other([&] {
      std::this_thread::sleep_for(100ms);
      if (want.Is(ErrCanceled)) ctx.Cancel();
      if (!want) held.reset();
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = pool_->Acquire(ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    other.join();
    if (want) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(want)) << got.error().Text();
    } else {
      EXPECT_TRUE(got.ok()) << got.error().Text();
    }
    EXPECT_LT(took, 300ms);
  }
}

// A waiter's cancellation, also through a parent context, ends its wait at
// once; and a client given back as waiters leave still goes to the one that
// waits on.
TEST_F(PoolTest, ACancelledWaiterLeavesAtOnceAndPassesTheClientOn) {
  using namespace std::chrono_literals;
  std::optional<Conn> held = Connect();
  const auto waited = fendal::testing::MeasureCancelLatency(100ms, [&](const Context& ctx) {
    auto got = pool_->Acquire(ctx);
    return got.ok() ? Error::New("given a held client") : got.error();
  });
  for (const Error& err : waited.errors) EXPECT_TRUE(err.Is(ErrCanceled)) << err.Text();
  EXPECT_LT(waited.median, 10ms);

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    if (!held) held = Connect();
    std::vector<Context> leaving;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) leaving.push_back(Context::Background().WithCancel());
    std::atomic<bool> patient_got{false};
    waiters.emplace_back([&] { patient_got = pool_->Acquire(Context::Background()).ok(); });
    // They leave, whether or not they got the client meanwhile.
    for (const Context& ctx : leaving) waiters.emplace_back([this, ctx] { (void)pool_->Acquire(ctx); });
    std::this_thread::sleep_for(50ms);
    // The client back first and the waiters gone after, or the other way.
    if (round % 2 == 0) held.reset();
    for (const Context& ctx : leaving) ctx.Cancel();
    if (round % 2 == 1) held.reset();
    for (std::thread& t : waiters) t.join();
    EXPECT_TRUE(patient_got.load()) << "the client went to a waiter that had left";
  }
}

// A transient failure runs the transaction again after a random wait of at
// most the back-off's bound; with no back-off at once; never past the
// deadline.
TEST_F(PoolTest, TransientFailuresRunAgainAfterABackoff) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const Context ctx = Context::Background().WithTimeout(30s);
  auto runs = [&](int failures) {
    std::vector<Clock::time_point> at;
    Error err = pool_->WithTransaction(ctx, [&](const Conn&) {
      at.push_back(Clock::now());
      return static_cast<int>(at.size()) <= failures ? Error::Wrap(ErrTransientTransaction, "conflict") : Error();
    });
    EXPECT_FALSE(err) << err.Text();
    return at;
  };
  pool_->SetTransactionBackoff({100ms, 100ms, 1});
  auto spaced = runs(9);
  ASSERT_EQ(spaced.size(), 10u);
  // Nine waits of up to 100 ms each: together hardly ever below 100 ms.
  EXPECT_GT(spaced.back() - spaced.front(), 100ms);
  for (size_t i = 1; i < spaced.size(); ++i) EXPECT_LT(spaced[i] - spaced[i - 1], 160ms) << i;
  pool_->SetTransactionBackoff({0ms, 0ms, 1});
  auto at_once = runs(9);
  ASSERT_EQ(at_once.size(), 10u);
  EXPECT_LT(at_once.back() - at_once.front(), 80ms);

  pool_->SetTransactionBackoff({});
  int tries = 0;
  const auto start = Clock::now();
  Error err = pool_->WithTransaction(Context::Background().WithTimeout(300ms), [&](const Conn&) {
    ++tries;
    return Error::Wrap(ErrTransientTransaction, "conflict");
  });
  EXPECT_LT(Clock::now() - start, 450ms);
  EXPECT_TRUE(IsTransientTransactionError(err) || err.Is(ErrDeadlineExceeded)) << err.Text();
  EXPECT_GT(tries, 2);
}

// A run that outlives its deadline is still aborted: what it wrote does not
// hold other writers back until the server drops the transaction.
TEST_F(PoolTest, ARunPastItsDeadlineIsStillAborted) {
  using namespace std::chrono_literals;
  Bson doc, filter, update;
  doc.Text("_id", "held");
  ASSERT_TRUE(Connect().InsertOne("things", doc.get()).ok());
  filter.Text("_id", "held");
  update.Document("$set", [](BsonWriter& set) { set.Text("by", "transaction"); });
  const Context ctx = Context::Background().WithTimeout(200ms);
  Error err = pool_->WithTransaction(ctx, [&](const Conn& conn) -> Error {
    auto updated = conn.UpdateOne("things", filter, update);
    if (!updated.ok()) return updated.error();
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    return ctx.Err();
  });
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(Commands("abortTransaction").size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  Bson plain;
  plain.Document("$set", [](BsonWriter& set) { set.Text("by", "plain"); });
  auto after = Connect(Context::Background().WithTimeout(10s)).UpdateOne("things", filter, plain);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The server ends a transaction whose command it refused, and libmongoc
// warns when the abort after it finds the transaction ended: that line goes
// to debug, after a duplicate key as after a conflict. An abort that fails
// otherwise (its server stopped) keeps its warning.
TEST_F(PoolTest, AnAbortOfATransactionTheServerEndedIsNoWarning) {
  using namespace std::chrono_literals;
  log::RouteMongocLogging();
  // The later tests of this binary expect none of libmongoc's lines in their logs.
  struct DefaultMongocLogging {
    ~DefaultMongocLogging() { mongoc_log_set_handler(mongoc_log_default_handler, nullptr); }
  } restore;
  fendal::testing::LogCapture log(log::Level::Debug);
  const Context ctx = Context::Background().WithTimeout(30s);
  Bson doc, filter, update, other_update;
  doc.Text("_id", "x");
  filter.Text("_id", "x");
  update.Document("$set", [](BsonWriter& set) { set.Text("by", "transaction"); });
  other_update.Document("$set", [](BsonWriter& set) { set.Text("by", "other"); });
  ASSERT_TRUE(Connect().InsertOne("things", doc.get()).ok());

  Error duplicate = pool_->WithTransaction(ctx, [&](const Conn& conn) -> Error {
    auto inserted = conn.InsertOne("things", doc.get());
    return inserted.ok() ? Error() : inserted.error();
  });
  EXPECT_TRUE(IsDuplicateKeyError(duplicate)) << duplicate.Text();

  // Another client writes the document after the transaction's first read,
  // so that its own write conflicts, once.
  auto other = Pool::New(std::getenv("FENDAL_TEST_MONGO_URL"), db_).value();
  int runs = 0;
  Error conflict = pool_->WithTransaction(ctx, [&](const Conn& conn) -> Error {
    auto read = conn.FindOne("things", filter);
    if (!read.ok()) return read.error();
    if (++runs == 1) {
      auto conn2 = other->Acquire(ctx);
      if (!conn2.ok()) return conn2.error();
      auto written = conn2->UpdateOne("things", filter, other_update);
      if (!written.ok()) return written.error();
    }
    auto updated = conn.UpdateOne("things", filter, update);
    return updated.ok() ? Error() : updated.error();
  });
  EXPECT_FALSE(conflict) << conflict.Text();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Commands("abortTransaction").size(), 2u);
  EXPECT_EQ(log.Find("level=debug msg=\"Error in abortTransaction: ").size(), 2u) << log.All();
  EXPECT_FALSE(log.Logged("level=warning")) << log.All();

  // The abort waits for a server that has stopped, and fails.
  mongotest::OwnServer server({"--replset", "rs0"});
  ASSERT_GT(server.Port(), 0);
  auto stopping = Pool::New(server.Url("replicaSet=rs0"), "stopping").value();
  Error failed = stopping->WithTransaction(ctx, [&](const Conn& conn) -> Error {
    auto inserted = conn.InsertOne("things", doc.get());
    if (!inserted.ok()) return inserted.error();
    server.Freeze();
    return Error::New("the store's own failure");
  });
  server.Thaw();
  EXPECT_EQ(failed.Text(), "the store's own failure");
  EXPECT_TRUE(log.Logged("level=warning msg=\"Error in abortTransaction: ")) << log.All();
}

// A commit that fails runs again as its labels say, and a commit that
// hangs ends at the deadline, which it carries as its time limit. The change
// listener hears of what the last run noted whenever the commit may have
// been applied (also when it failed without saying that nothing was
// written), and never of a run that was undone.
TEST_F(PoolTest, CommitsFollowTheirLabelsAndTheDeadline) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::string fail;  // the fail point's data, on commitTransaction, once; empty: none
    int runs, commits;  // commits < 0: the driver may send it again itself
    bool ok;
    bool heard;  // the listener hears of the last run's changes
  };
  const std::vector<Case> cases = {
      {"committed", "", 1, 1, true, true},
      {"transient", R"("errorCode": 112, "errorLabels": ["TransientTransactionError"])", 2, 2, true, true},
      {"unknown result", R"("errorCode": 64, "errorLabels": ["UnknownTransactionCommitResult"])", 1, 2, true, true},
      {"out of time", R"("errorCode": 50, "errorLabels": ["UnknownTransactionCommitResult"])", 1, 1, false, true},
      {"refused", R"("errorCode": 8000)", 1, 1, false, true},
      {"hanging", R"("blockConnection": true, "blockTimeMS": 5000)", 1, -1, false, true},
      {"callback failed", "", 1, 0, false, false},
  };
  std::vector<dao::ChangedRecords> heard;
  pool_->SetChangeListener([&](const Context&, const dao::ChangedRecords& changed) {
    heard.push_back(changed);
    return Error();
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.fail.empty()) {
      Conn conn = Connect();
      FailPoint(conn, R"({"times": 1})", R"("failCommands": ["commitTransaction"], )" + c.fail);
    }
    heard.clear();
    const size_t before = Commands("commitTransaction").size();
    const auto start = std::chrono::steady_clock::now();
    int runs = 0;
    const bool fails = std::string(c.what) == "callback failed";
    Error err = pool_->WithTransaction(Context::Background().WithTimeout(400ms), [&](const Conn& conn) -> Error {
      ++runs;
      const std::string id = std::string(c.what) + std::to_string(runs);
      Bson doc;
      doc.Text("_id", id);
      auto inserted = conn.InsertOne("things", doc.get());
      if (!inserted.ok()) return inserted.error();
      conn.Changed("device", id);
      return fails ? Error::New("refused by the callback") : Error();
    });
    EXPECT_EQ(!err, c.ok) << err.Text();
    EXPECT_EQ(runs, c.runs);
    if (c.heard) {
      const dao::ChangedRecords last = {{"device", std::string(c.what) + std::to_string(c.runs)}};
      EXPECT_EQ(heard, std::vector<dao::ChangedRecords>{last});
    } else {
      EXPECT_TRUE(heard.empty());
    }
    auto commits = Commands("commitTransaction");
    if (c.commits >= 0) {
      EXPECT_EQ(commits.size() - before, static_cast<size_t>(c.commits));
    }
    if (c.commits != 0) {
      EXPECT_TRUE(HasKey(commits.back().command, "maxTimeMS"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
  }

  // A refused commit of a run that noted nothing is heard of too; a
  // committed one only when it noted something; a run that failed not at all.
  struct Quiet {
    const char* what;
    const char* fail;  // on commitTransaction, once; nullptr: none
    Error run;
    std::optional<dao::ChangedRecords> heard;
  };
  const std::vector<Quiet> quiet = {
      {"refused commit", R"("errorCode": 8000)", {}, dao::ChangedRecords{}},
      {"committed", nullptr, {}, std::nullopt},
      {"failed run", nullptr, Error::New("refused"), std::nullopt},
  };
  std::optional<dao::ChangedRecords> quiet_heard;
  pool_->SetChangeListener([&](const Context&, const dao::ChangedRecords& changed) {
    quiet_heard = changed;
    return Error();
  });
  for (const Quiet& q : quiet) {
    SCOPED_TRACE(q.what);
    if (q.fail) {
      Conn conn = Connect();
      FailPoint(conn, R"({"times": 1})", R"("failCommands": ["commitTransaction"], )" + std::string(q.fail));
    }
    quiet_heard.reset();
    Error err = pool_->WithTransaction(Context::Background().WithTimeout(400ms), [&](const Conn& conn) -> Error {
      Bson doc;
      doc.Text("_id", q.what);
      auto inserted = conn.InsertOne("things", doc.get());
      return inserted.ok() ? q.run : inserted.error();
    });
    EXPECT_EQ(!err, !q.fail && !q.run) << err.Text();
    EXPECT_EQ(quiet_heard, q.heard);
  }
}

// Transactions commit with write concern "majority"; reads carry what is left
// of the request's deadline; only the commands of a transaction a session.
TEST_F(PoolTest, CommandsCarryTheSessionTheTimeLimitAndMajority) {
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  Error err = pool_->WithTransaction(ctx, [](const Conn& conn) -> Error {
    EXPECT_NE(conn.session(), nullptr);
    Bson doc;
    doc.Text("_id", "a");
    auto inserted = conn.InsertOne("things", doc.get());
    if (!inserted.ok()) return inserted.error();
    auto found = conn.FindOne("things", doc);
    return found.ok() ? Error() : found.error();
  });
  ASSERT_FALSE(err) << err.Text();
  auto commits = Commands("commitTransaction");
  ASSERT_EQ(commits.size(), 1u);
  bson_iter_t it, w;
  ASSERT_TRUE(bson_iter_init_find(&it, commits[0].command.get(), "writeConcern"));
  ASSERT_TRUE(bson_iter_recurse(&it, &w) && bson_iter_find(&w, "w"));
  EXPECT_STREQ(bson_iter_utf8(&w, nullptr), "majority");
  auto inserts = Commands("insert"), finds = Commands("find");
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_TRUE(HasKey(inserts[0].command, "autocommit"));
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_TRUE(HasKey(finds[0].command, "maxTimeMS"));
  EXPECT_TRUE(HasKey(finds[0].command, "autocommit"));

  Bson filter, update;
  filter.Text("_id", "a");
  update.Document("$set", [](BsonWriter& set) { set.Text("x", "1"); });
  {
    Conn conn = Connect(ctx);
    EXPECT_EQ(conn.session(), nullptr);
    auto updated = conn.UpdateOne("things", filter, update);
    ASSERT_TRUE(updated.ok()) << updated.error().Text();
    ASSERT_TRUE(conn.FindOne("things", filter).ok());
  }
  auto updates = Commands("update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_FALSE(HasKey(updates[0].command, "autocommit"));
  finds = Commands("find");
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_TRUE(HasKey(finds[1].command, "maxTimeMS"));
  EXPECT_FALSE(HasKey(finds[1].command, "autocommit"));
  // Without a deadline no time limit is sent.
  ASSERT_TRUE(Connect().FindOne("things", filter).ok());
  EXPECT_FALSE(HasKey(Commands("find").back().command, "maxTimeMS"));
}

TEST_F(PoolTest, WritesReportTheirCounts) {
  Conn conn = Connect();
  for (const char* id : {"a", "b"}) {
    Bson doc;
    doc.Text("_id", id).Text("k", "v");
    ASSERT_TRUE(conn.InsertOne("things", doc.get()).ok());
  }
  Bson doc;
  doc.Text("_id", "a");
  auto duplicate = conn.InsertOne("things", doc.get());
  ASSERT_FALSE(duplicate.ok());
  EXPECT_NE(duplicate.error().Text().find("duplicate key"), std::string::npos) << duplicate.error().Text();

  Bson all, a, none, set, replacement;
  all.Text("k", "v");
  a.Text("_id", "a");
  none.Text("_id", "none");
  set.Document("$set", [](BsonWriter& s) { s.Text("k", "w"); });
  replacement.Text("k", "r");
  auto many = conn.UpdateMany("things", all, set);
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->matched, 2);
  EXPECT_EQ(many->modified, 2);
  auto missed = conn.UpdateOne("things", none, set);
  ASSERT_TRUE(missed.ok());
  EXPECT_EQ(missed->matched, 0);
  auto replaced = conn.ReplaceOne("things", a, replacement.get());
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->matched, 1);
  Bson projection;
  projection.Int32("k", 1);
  auto found = conn.FindOne("things", a, &projection);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->Json(), R"({ "_id" : "a", "k" : "r" })");
  auto deleted = conn.DeleteOne("things", a);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted->deleted, 1);
  auto gone = conn.FindOne("things", a);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(PoolTest, ReadAllDecodesEveryBatch) {
  InsertTags(25);
  Conn conn = Connect();
  Bson filter, opts;
  opts.Int32("batchSize", 4);
  auto cursor = conn.Find("tags", filter, opts);
  ASSERT_TRUE(cursor.ok());
  auto tags = ReadAll<model::Tag>(conn.ctx(), std::move(*cursor), "Failed decoding tag");
  ASSERT_TRUE(tags.ok()) << tags.error().Text();
  EXPECT_EQ(tags->size(), 25u);
  EXPECT_GT(Commands("getMore").size(), 0u);
}

TEST_F(PoolTest, ReadAllFailsWholeOnABadDocumentOrABadCursor) {
  fendal::testing::LogCapture logs(log::Level::Info);
  InsertTags(3);
  Conn conn = Connect();
  Bson bad;
  bad.Text("_id", "bad").Int32("name", 5);  // a number where a text is stored
  ASSERT_TRUE(conn.InsertOne("tags", bad.get()).ok());

  Bson filter, opts;
  auto cursor = conn.Find("tags", filter, opts);
  ASSERT_TRUE(cursor.ok());
  auto tags = ReadAll<model::Tag>(conn.ctx(), std::move(*cursor), "Failed decoding tag");
  EXPECT_FALSE(tags.ok());
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error msg=\"Failed decoding tag\" component=Mongo error="), std::string::npos)
      << lines[0];

  Bson refused, opts2;
  refused.Int32("$bogus", 1);
  cursor = conn.Find("tags", refused, opts2);
  ASSERT_TRUE(cursor.ok());
  tags = ReadAll<model::Tag>(conn.ctx(), std::move(*cursor), "Failed decoding tag");
  EXPECT_FALSE(tags.ok()) << "the server's refusal is the reading's error";
  EXPECT_EQ(logs.Lines().size(), 1u) << "a failed command is not a decoding failure";
}

// A pool whose connections pass through `relay` to the test server (the
// server alone: a replica set member would name its own address).
std::unique_ptr<Pool> PoolThrough(const fendal::testing::PieceRelay& relay, const std::string& db) {
  auto pool = Pool::New("mongodb://127.0.0.1:" + std::to_string(relay.Port()) +
                            "/?directConnection=true&socketTimeoutMS=5000&appname=" + db,
                        db);
  EXPECT_TRUE(pool.ok()) << pool.error().Text();
  return pool.ok() ? std::move(pool).value() : nullptr;
}

// The test server's port, from its location.
int ServerPort() {
  mongoc_uri_t* uri = mongoc_uri_new(std::getenv("FENDAL_TEST_MONGO_URL"));
  const int port = uri ? mongoc_uri_get_hosts(uri)->port : 0;
  mongoc_uri_destroy(uri);
  return port;
}

TEST_F(PoolTest, ALargeReplyReadsWholeInWhateverPiecesItComes) {
  constexpr int kTags = 12;
  constexpr size_t kName = 50 * 1024;  // about 600 KB a reply
  InsertTags(kTags, kName);
  // Pieces smaller than a read, one byte past one, odd ones that cut the
  // header from its body, and larger ones.
  for (size_t piece : {size_t{4093}, size_t{16385}, size_t{100003}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    fendal::testing::PieceRelay relay(ServerPort(), piece);
    auto pool = PoolThrough(relay, db_);
    ASSERT_TRUE(pool);
    auto conn = pool->Acquire(Context::Background());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    for (int round = 0; round < 2; ++round) {  // the second on a connection with the first behind it
      Bson filter, opts;
      opts.Document("sort", [](BsonWriter& s) { s.Int32("_id", 1); });
      auto cursor = conn->Find("tags", filter, opts);
      ASSERT_TRUE(cursor.ok());
      auto tags = ReadAll<model::Tag>(conn->ctx(), std::move(*cursor), "Failed decoding tag");
      ASSERT_TRUE(tags.ok()) << tags.error().Text();
      ASSERT_EQ(tags->size(), size_t{kTags});
      for (const auto& tag : *tags)
        ASSERT_TRUE(tag.Name == LargeName(std::stoi(tag.ID.substr(1)), kName)) << tag.ID << " arrived altered";
    }
  }
}

TEST_F(PoolTest, AReplyThatStallsHalfWayEndsWithTheCallsDeadline) {
  InsertTags(12, 50 * 1024);
  // Past the handshake's replies, well into the first large one.
  fendal::testing::PieceRelay relay(ServerPort(), 16384, 200 * 1024);
  auto pool = PoolThrough(relay, db_);
  ASSERT_TRUE(pool);
  const auto start = std::chrono::steady_clock::now();
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(400));
  auto conn = pool->Acquire(ctx);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  Bson filter, opts;
  auto cursor = conn->Find("tags", filter, opts);
  ASSERT_TRUE(cursor.ok());
  auto tags = ReadAll<model::Tag>(conn->ctx(), std::move(*cursor), "Failed decoding tag");
  EXPECT_FALSE(tags.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(PoolTest, ReadingStopsWhenTheContextIsDone) {
  InsertTags(3);
  Context ctx = Context::Background().WithCancel();
  Conn cancelled = Connect(ctx);
  Bson filter, opts;
  auto cursor = cancelled.Find("tags", filter, opts);
  ASSERT_TRUE(cursor.ok());
  ctx.Cancel();
  int seen = 0;
  Error err = ForEach(ctx, std::move(*cursor), [&](const bson_t*) {
    ++seen;
    return Error();
  });
  EXPECT_TRUE(err.Is(ErrCanceled));
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace fendal::mongo
