// Servers of the test's own: a standalone (no transactions), and the outage drills (down and back
// on the same port with the data kept; hung with connections accepted and nothing answered).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "mongo_fixture.h"
#include "own_server.h"

namespace mongotest {
namespace {

using Clock = std::chrono::steady_clock;

// Whether a TCP connection to the port is accepted.
bool Connects(int port) {
  // Checks only that the connection is established, without sending or reading anything, so it
  // also holds for a server that accepts and then stays silent.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Fixture for tests that start an OwnServer in their body. The test calls Attach once the server
// is up; from then on the inherited helpers work on that server.
class MongoServerOwn : public MongoServerTest {
 protected:
  // Leaves out the base set-up, so these tests run without the shared server's URL and have no
  // client until Attach.
  void SetUp() override {}
  void TearDown() override {
    // The database goes with the server, which the test has ended by now.
    if (db_) mongoc_database_destroy(db_);
    // With db_ null the base TearDown skips the drop, which would have no server to go to, and
    // still frees the collections and the client.
    db_ = nullptr;
    MongoServerTest::TearDown();
  }

  // A client of the server with `db` as the test database.
  void Attach(const std::string& url) {
    client_ = ClientFor(url);
    // This returns only from Attach; the test itself goes on.
    ASSERT_NE(client_, nullptr);
    dbname_ = "own_" + RandomSuffix();
    db_ = mongoc_client_get_database(client_, dbname_.c_str());
  }

  static int64_t Elapsed(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  }
};

TEST_F(MongoServerOwn, StandaloneRefusesTransactionNumbers) {
  OwnServer server({});
  ASSERT_NE(server.Port(), 0);
  Attach(server.Url());
  Doc hello;
  bson_error_t error;
  ASSERT_TRUE(Command(R"({"hello": 1})", &hello, &error)) << error.message;
  // A replica set member would report its setName here; its absence shows that the server runs as
  // a standalone.
  EXPECT_FALSE(hello.Has("setName")) << hello.ToJson();
  EXPECT_EQ(hello.TypeAt("isWritablePrimary"), BSON_TYPE_BOOL);
  // libmongoc sends no transaction number to a standalone for a plain write.
  mongoc_collection_t* c = Coll("t");
  Insert(c, R"({"_id": 1})");

  mongoc_client_session_t* s = mongoc_client_start_session(client_, nullptr, &error);
  ASSERT_NE(s, nullptr) << error.message;
  Doc opts;
  // The appended session id ties each operation given these opts to the session: first the raw
  // command, later the insert inside the transaction.
  ASSERT_TRUE(mongoc_client_session_append(s, opts.get(), &error));
  // The transaction number is written into the command by hand, since the driver would not add one
  // for a standalone.
  Doc retryable = Doc::Json(R"({"insert": "t", "documents": [{"_id": 2}], "txnNumber": {"$numberLong": "1"}})");
  EXPECT_FALSE(mongoc_database_write_command_with_opts(db_, retryable.get(), opts.get(), nullptr, &error));
  EXPECT_EQ(error.code, 20u);
  EXPECT_STREQ(error.message, "Transaction numbers are only allowed on a replica set member or mongos");
  // Starting succeeds even here; the refusal comes with the first operation of the transaction,
  // the insert below.
  ASSERT_TRUE(mongoc_client_session_start_transaction(s, nullptr, &error)) << error.message;
  Doc d = Doc::Json(R"({"_id": 3})");
  EXPECT_FALSE(mongoc_collection_insert_one(c, d.get(), opts.get(), nullptr, &error));
  EXPECT_EQ(error.code, 20u) << error.message;
  mongoc_client_session_destroy(s);
  // Only the plain insert took effect; neither 2 nor 3 was stored.
  EXPECT_EQ(Ids(Find(c, "{}")), std::vector<std::string>{"1"});
}

// killSessions with an empty list kills every session of the user, on this one-user server every
// session: their open transactions end.
TEST_F(MongoServerOwn, KillSessionsOfNoneNamedKillsThemAll) {
  OwnServer server({"--replset", "rs0"});
  ASSERT_NE(server.Port(), 0);
  Attach(server.Url("replicaSet=rs0"));
  mongoc_collection_t* c = Coll("t");
  InsertMany(c, {R"({"_id": 1})", R"({"_id": 2})"});
  bson_error_t error;
  std::vector<mongoc_client_session_t*> sessions;
  // Each session updates a different document, so the two open transactions do not conflict and
  // both updates succeed.
  for (int id : {1, 2}) {
    mongoc_client_session_t* s = mongoc_client_start_session(client_, nullptr, &error);
    ASSERT_NE(s, nullptr) << error.message;
    sessions.push_back(s);
    ASSERT_TRUE(mongoc_client_session_start_transaction(s, nullptr, &error)) << error.message;
    Doc opts;
    ASSERT_TRUE(mongoc_client_session_append(s, opts.get(), &error)) << error.message;
    Doc f = Doc::Json("{\"_id\": " + std::to_string(id) + "}");
    Doc u = Doc::Json(R"({"$set": {"held": true}})");
    ASSERT_TRUE(mongoc_collection_update_one(c, f.get(), u.get(), opts.get(), nullptr, &error)) << error.message;
  }
  // Sent outside both sessions, while their transactions are still open.
  EXPECT_EQ(CommandCode(R"({"killSessions": []})"), 0u);
  for (mongoc_client_session_t* s : sessions) {
    // Each commit must fail, because its transaction ended with the kill. The find below then
    // checks that neither update became visible.
    EXPECT_FALSE(mongoc_client_session_commit_transaction(s, nullptr, &error));
    EXPECT_EQ(error.code, 251u) << error.message;
    mongoc_client_session_destroy(s);
  }
  EXPECT_TRUE(Find(c, R"({"held": true})").empty());
}

TEST_F(MongoServerOwn, OutageDropsConnectionsAndResumesWithTheData) {
  OwnServer server({"--replset", "rs0"});
  ASSERT_NE(server.Port(), 0);
  Attach(server.Url("replicaSet=rs0"));
  mongoc_collection_t* c = Coll("t");
  InsertMany(c, {R"({"_id": 1})", R"({"_id": 2})"});
  // A pool, as the service holds its clients: it must come back by itself.
  mongoc_uri_t* uri = mongoc_uri_new(server.Url("replicaSet=rs0&serverSelectionTimeoutMS=1000&heartbeatFrequencyMS=500").c_str());
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_uri_destroy(uri);
  // Has to come before the first pop, as it applies to the clients the pool hands out.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_t* pooled = mongoc_client_pool_pop(pool);
  mongoc_collection_t* pc = mongoc_client_get_collection(pooled, dbname_.c_str(), "t");
  // A successful find before the outage leaves the pooled client with a live connection for Down()
  // to cut.
  ASSERT_EQ(FindCode(pc, "{}"), 0u);

  ASSERT_TRUE(server.Down());
  EXPECT_FALSE(Connects(server.Port()));
  const auto started = Clock::now();
  EXPECT_NE(FindCode(pc, "{}"), 0u);
  // Server selection gives up after 1000 ms, so the find must fail in bounded time; 5000 leaves
  // room for a retry and a slow machine.
  EXPECT_LT(Elapsed(started), 5000);

  ASSERT_TRUE(server.Up());
  EXPECT_TRUE(Connects(server.Port()));
  // Starting at 1 lets the loop run; it stops at the first find that succeeds. The early tries may
  // still fail while the client rediscovers the server.
  uint32_t code = 1;
  for (int i = 0; i < 10 && code != 0; i++) code = FindCode(pc, "{}");
  EXPECT_EQ(code, 0u) << "the pool did not come back";
  EXPECT_EQ(Ids(Find(pc, "{}")), (std::vector<std::string>{"1", "2"}));
  mongoc_collection_destroy(pc);
  // The client goes back to the pool before the pool is destroyed, and its collection handle is
  // gone before that.
  mongoc_client_pool_push(pool, pooled);
  mongoc_client_pool_destroy(pool);
}

TEST_F(MongoServerOwn, HangAcceptsConnectionsAndAnswersNothing) {
  OwnServer server({"--replset", "rs0"});
  ASSERT_NE(server.Port(), 0);
  // Without retried reads the find below waits for one socket timeout of 300 ms, which the
  // elapsed-time checks count on.
  Attach(server.Url("replicaSet=rs0&retryReads=false&socketTimeoutMS=300&connectTimeoutMS=300&serverSelectionTimeoutMS=1000"));
  mongoc_collection_t* c = Coll("t");
  // Besides storing the document, this leaves an open connection, so the find after the hang
  // stalls on reading the reply and not on selecting a server.
  Insert(c, R"({"_id": 1})");

  ASSERT_TRUE(server.Hang());
  EXPECT_TRUE(Connects(server.Port()));
  auto started = Clock::now();
  bson_error_t error;
  Doc filter;
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter.get(), nullptr, nullptr);
  const bson_t* d;
  // The first step sends the query, so this is where the timeout is spent.
  EXPECT_FALSE(mongoc_cursor_next(cur, &d));
  EXPECT_TRUE(mongoc_cursor_error(cur, &error));
  mongoc_cursor_destroy(cur);
  // A stream error shows that the connection was there and the read failed; a failed server
  // selection would have another domain.
  EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << error.message;
  EXPECT_EQ(error.code, static_cast<uint32_t>(MONGOC_ERROR_STREAM_SOCKET)) << error.message;
  // The lower bound shows that the call really waited for the 300 ms timeout, with 10 ms allowed
  // for rounding; an immediate refusal would fail here.
  EXPECT_GE(Elapsed(started), 290);
  EXPECT_LT(Elapsed(started), 3000);
  // A new client cannot get through the handshake either.
  mongoc_client_t* late = ClientFor(server.Url("replicaSet=rs0&connectTimeoutMS=300&serverSelectionTimeoutMS=600"));
  mongoc_collection_t* lc = mongoc_client_get_collection(late, dbname_.c_str(), "t");
  started = Clock::now();
  // The new client has no connection yet, so it fails while looking for a server, limited by its
  // 600 ms selection time.
  EXPECT_NE(FindCode(lc, "{}"), 0u);
  EXPECT_LT(Elapsed(started), 3000);
  mongoc_collection_destroy(lc);
  mongoc_client_destroy(late);

  ASSERT_TRUE(server.Up());
  // A fresh client carries no state from the hang, so the find checks the server alone: it answers
  // again and still has the document.
  mongoc_client_t* after = ClientFor(server.Url("replicaSet=rs0"));
  mongoc_collection_t* ac = mongoc_client_get_collection(after, dbname_.c_str(), "t");
  EXPECT_EQ(Ids(Find(ac, "{}")), std::vector<std::string>{"1"});
  mongoc_collection_destroy(ac);
  mongoc_client_destroy(after);
}

}  // namespace
}  // namespace mongotest
