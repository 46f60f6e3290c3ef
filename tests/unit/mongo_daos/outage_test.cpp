// The data-access objects while their server is away: errors within the
// location's limits, nothing half written, and work again once it is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dao/errors.h"
#include "model/model.h"
#include "mongo-server/own_server.h"
#include "mongo/cursor.h"
#include "mongo/gridfs.h"
#include "mongo_daos/constructors.h"
#include "support/fail_point.h"
#include "support/log_capture.h"
#include "util/handle.h"

namespace fendal::mongo {
namespace {

using namespace std::chrono_literals;

TEST(DAOOutageTest, ErrorsWhileDownAndRecoveryWithoutRestart) {
  mongotest::OwnServer server({"--replset", "rs0"});
  ASSERT_GT(server.Port(), 0);
  auto pool = Pool::New("mongodb://127.0.0.1:" + std::to_string(server.Port()) +
                            "/?replicaSet=rs0&serverSelectionTimeoutMS=800&connectTimeoutMS=500"
                            "&socketTimeoutMS=1000&heartbeatFrequencyMS=500",
                        "outage");
  ASSERT_TRUE(pool.ok());
  const Context ctx = Context::Background();
  auto templates = NewTemplatesDAO(ctx, **pool).value();
  model::Template before;
  before.ID = "before";
  ASSERT_FALSE(templates->Create(ctx, before));

  for (bool (mongotest::OwnServer::*drill)() : {&mongotest::OwnServer::Down, &mongotest::OwnServer::Hang}) {
    ASSERT_TRUE((server.*drill)());
    const auto start = std::chrono::steady_clock::now();
    model::Template during;
    during.ID = "during";
    EXPECT_TRUE(templates->Create(ctx, during));
    EXPECT_FALSE(templates->FindByID(ctx, "before").ok());
    EXPECT_FALSE(templates->FindAllWhere(ctx, {}, {}).ok());
    // Each call is bounded by server selection and the socket limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

    ASSERT_TRUE(server.Up());
    Result<model::Template> back = dao::ErrNotFound;
    for (int i = 0; i < 50 && !back.ok(); i++) {
      back = templates->FindByID(ctx, "before");
      if (!back.ok()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(back.ok()) << back.error().Text();
    EXPECT_TRUE(templates->FindByID(ctx, "during").error().Is(dao::ErrNotFound)) << "nothing of the failed write";
  }
  model::Template after;
  EXPECT_FALSE(templates->Create(ctx, after));
}

// A call made while no server is known waits for one, as long as the
// location's server selection time-out, and goes on once one is back: the
// pool's view of the servers follows them both ways.
TEST(DAOOutageTest, ACallWaitsForItsServerToComeBack) {
  mongotest::OwnServer server({"--replset", "rs0"});
  ASSERT_GT(server.Port(), 0);
  const std::string url = "mongodb://127.0.0.1:" + std::to_string(server.Port()) +
                          "/?replicaSet=rs0&serverSelectionTimeoutMS=10000&connectTimeoutMS=300"
                          "&heartbeatFrequencyMS=500";
  auto pool = Pool::New(url, "outage");
  ASSERT_TRUE(pool.ok());
  auto templates = NewTemplatesDAO(Context::Background(), **pool).value();
  model::Template before;
  before.ID = "before";
  ASSERT_FALSE(templates->Create(Context::Background(), before));

  // Whether a client of the pool still knows the server as the primary.
  auto primary_known = [&] {
    mongoc_client_t* client = mongoc_client_pool_pop((*pool)->get());
    size_t n = 0;
    mongoc_server_description_t** servers = mongoc_client_get_server_descriptions(client, &n);
    bool known = false;
    for (size_t i = 0; i < n; ++i) known = known || std::string(mongoc_server_description_type(servers[i])) == "RSPrimary";
    mongoc_server_descriptions_destroy_all(servers, n);
    mongoc_client_pool_push((*pool)->get(), client);
    return known;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(server.Down());
    for (int i = 0; i < 100 && primary_known(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(primary_known());

    std::thread back([&] {
      std::this_thread::sleep_for(1s);
      server.Up();
    });
    const auto start = std::chrono::steady_clock::now();
    auto found = templates->FindByID(Context::Background().WithTimeout(8s), "before");
    const auto took = std::chrono::steady_clock::now() - start;
    back.join();
    EXPECT_TRUE(found.ok()) << found.error().Text();
    EXPECT_GE(took, 900ms);
    model::Template written;
    EXPECT_FALSE(templates->Create(Context::Background().WithTimeout(8s), written));
  }
}

// Writers of one shared record through an outage in which the server stops
// answering in the middle of transactions: every commit hangs, then its
// connection closes without it, as a server does that is stopped or cut off
// after a transaction's writes and before its commit; and after the outage.
// A transaction cut off so holds the record on the server until its lifetime
// ends (a minute), unless the pool ends it once the server answers again:
// every writer's writes go through within seconds of the server's return,
// and the ending is logged.
TEST(DAOOutageTest, WritesOfASharedRecordGoThroughSoonAfterTheOutage) {
  constexpr int kWriters = 6;
  mongotest::OwnServer server({"--replset", "rs0"});
  ASSERT_GT(server.Port(), 0);
  const std::string app = "outage-writers";
  auto pool = Pool::New(server.Url("replicaSet=rs0&serverSelectionTimeoutMS=1000&heartbeatFrequencyMS=500&appname=" + app),
                        "outage");
  ASSERT_TRUE(pool.ok());
  auto templates = NewTemplatesDAO(Context::Background(), **pool).value();
  model::Template shared;
  shared.ID = "shared";
  ASSERT_FALSE(templates->Create(Context::Background(), shared));
  Handle<mongoc_client_t, mongoc_client_destroy> admin(mongoc_client_new(server.Url("replicaSet=rs0").c_str()));

  using Clock = std::chrono::steady_clock;
  fendal::testing::LogCapture logs(log::Level::Info);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> back_at{0};  // steady clock ticks; 0 during the outage
  std::vector<std::optional<Clock::duration>> first_ok(kWriters);  // after the return
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int n = 0; !stop; ++n) {
        model::Template t = shared;
        t.Name = "writer " + std::to_string(w) + " write " + std::to_string(n);
        const int64_t back = back_at.load();
        const Error err = templates->Update(Context::Background().WithTimeout(1s), t);
        if (!err && back != 0 && !first_ok[w]) first_ok[w] = Clock::now() - Clock::time_point(Clock::duration(back));
        if (err) std::this_thread::sleep_for(20ms);
      }
    });
  ASSERT_EQ(fendal::testing::ConfigureFailPoint(
                admin.get(), app, R"("alwaysOn")",
                R"("failCommands": ["commitTransaction"], "blockConnection": true, "blockTimeMS": 1500, "closeConnection": true)"),
            0);
  std::this_thread::sleep_for(3s);
  EXPECT_GT(fendal::testing::FailPointOff(admin.get(), app), 0) << "commits were cut off";
  back_at = Clock::now().time_since_epoch().count();
  std::this_thread::sleep_for(6s);
  stop = true;
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    ASSERT_TRUE(first_ok[w]) << "no write went through in 6 s";
    EXPECT_LT(*first_ok[w], 3s);
  }
  EXPECT_NE(logs.All().find("msg=\"Ended transactions cut off from MongoDB\""), std::string::npos) << logs.All();
}

// With no socket time-out in the location, a call on a server that answers
// nothing, or has stopped listening, ends at its deadline or soon after its
// cancellation: reads, and writes with their commits alike. Making a new
// connection is bounded by the connect time-out instead.
TEST(DAOOutageTest, CallsEndWithTheirContextWhileTheServerIsAway) {
  mongotest::OwnServer server({"--replset", "rs0"});
  ASSERT_GT(server.Port(), 0);
  auto pool = Pool::New("mongodb://127.0.0.1:" + std::to_string(server.Port()) +
                            "/?replicaSet=rs0&connectTimeoutMS=400&heartbeatFrequencyMS=500",
                        "outage");
  ASSERT_TRUE(pool.ok());
  auto templates = NewTemplatesDAO(Context::Background(), **pool).value();
  model::Template before;
  before.ID = "before";
  ASSERT_FALSE(templates->Create(Context::Background(), before));

  struct Call {
    const char* what;
    std::function<Error(const Context&)> run;
  };
  const std::vector<Call> calls = {
      {"find", [&](const Context& ctx) { return templates->FindByID(ctx, "before").error(); }},
      {"list", [&](const Context& ctx) { return templates->FindAllWhere(ctx, {}, {}).error(); }},
      {"create", [&](const Context& ctx) {
         model::Template t;
         return templates->Create(ctx, t);
       }},
  };
  constexpr auto kWithin = 300ms;
  // A connection made meanwhile may take its connect time-out on top.
  constexpr auto kSlack = 600ms;
  for (const auto& d : mongotest::OwnServer::kDrills) {
    SCOPED_TRACE(d.what);
    ASSERT_TRUE((server.*d.start)());
    for (const Call& call : calls) {
      for (bool cancel : {false, true}) {
        SCOPED_TRACE(std::string(call.what) + (cancel ? " cancelled" : " at its deadline"));
        Context ctx = cancel ? Context::Background().WithCancel() : Context::Background().WithTimeout(kWithin);
        std::thread canceller([&] {
          std::this_thread::sleep_for(kWithin);
          if (cancel) ctx.Cancel();
        });
        const auto start = std::chrono::steady_clock::now();
        Error err = call.run(ctx);
        const auto took = std::chrono::steady_clock::now() - start;
        canceller.join();
        ASSERT_TRUE(err);
        // Only a refused connection can end a call sooner, with its own error.
        if (took >= kWithin) {
          EXPECT_TRUE(err.Is(cancel ? ErrCanceled : ErrDeadlineExceeded)) << err.Text();
        }
        EXPECT_LT(took, kWithin + kSlack);
      }
    }
    ASSERT_TRUE(server.Up());
    Error back = dao::ErrNotFound;
    for (int i = 0; i < 50 && back; i++) {
      back = templates->FindByID(Context::Background().WithTimeout(1s), "before").error();
      if (back) std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(back) << back.Text();
  }
}

// A failed upload's clean-up runs before its call is answered: it waits for a
// database that answers nothing no longer than the call's deadline (half a
// second once that has passed), and leaves the chunks it could not remove;
// with the database there it removes them, also past the deadline.
TEST(DAOOutageTest, AFailedUploadsCleanUpWaitsNoLongerThanItsCallsDeadline) {
  mongotest::OwnServer server({"--replset", "rs0"});
  ASSERT_GT(server.Port(), 0);
  auto pool = Pool::New(server.Url("replicaSet=rs0&connectTimeoutMS=400&heartbeatFrequencyMS=500"), "outage");
  ASSERT_TRUE(pool.ok());
  auto files = NewFilesDAO(Context::Background(), **pool).value();
  auto chunks = [&] {
    size_t n = 0;
    auto conn = (*pool)->Acquire(Context::Background().WithTimeout(10s));
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    if (!conn.ok()) return n;
    Bson filter, opts;
    auto cursor = conn->Find(gridfs::kChunksCollection, filter, opts);
    EXPECT_TRUE(cursor.ok());
    if (cursor.ok()) (void)ForEach(conn->ctx(), std::move(*cursor), [&](const bson_t*) { return (++n, Error()); });
    return n;
  };
  struct Case {
    const char* what;
    std::chrono::milliseconds deadline;  // from the upload's start, time enough for its writes
    bool passed;                         // the clean-up starts after it
    bool hung;
    size_t left;  // of the three chunks written
  };
  const Case cases[] = {
      {"deadline ahead, database answering nothing", 1500ms, false, true, 3},
      {"deadline passed, database answering nothing", 800ms, true, true, 3},
      {"deadline passed, database there", 800ms, true, false, 0},
  };
  const model::Bytes contents(3 * gridfs::kChunkSize, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = chunks();
    const Context call = Context::Background().WithTimeout(c.deadline);
    auto upload = files->StartUpload(call);
    ASSERT_TRUE(upload.ok()) << upload.error().Text();
    ASSERT_FALSE((*upload)->Write(call, contents));
    if (c.passed) (void)call.WaitUntil(*call.Deadline());  // ends with the deadline, as wanted
    if (c.hung) {
      ASSERT_TRUE(server.Hang());
    }
    const auto left = std::max(*call.Deadline() - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration(500ms));
    const auto start = std::chrono::steady_clock::now();
    upload->reset();
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.hung) {
      EXPECT_GT(took, left - 100ms);
      // What the hung server took in is dropped with its connections.
      ASSERT_TRUE(server.Down());
      ASSERT_TRUE(server.Up());
    }
    EXPECT_LT(took, left + 400ms);
    EXPECT_EQ(chunks(), before + c.left);
  }
}

}  // namespace
}  // namespace fendal::mongo
