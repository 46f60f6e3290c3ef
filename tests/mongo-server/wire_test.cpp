// Handshake, replica-set identity and strictness of the command surface.
#include <thread>

#include "mongo_fixture.h"

namespace mongotest {
namespace {

// Commands go through the C driver to the server under test, and replies, error codes and stored
// documents are held against fixed expectations. The first tests cover what a driver relies on to
// connect and stay connected: the handshake reply, then inserts from several threads over one
// client pool. The later ones walk tables that pair a bad command or update with the numeric code
// it must fail with. Tests that need documents insert them themselves, through the client and
// database the fixture provides.
class MongoServerWire : public MongoServerTest {};

TEST_F(MongoServerWire, HelloPresentsAOneNodeReplicaSetPrimary) {
  bson_error_t error;
  bson_t reply;
  Doc cmd = Doc::Json(R"({"hello": 1})");
  ASSERT_TRUE(mongoc_client_command_simple(client_, "admin", cmd.get(), nullptr, &reply, &error)) << error.message;
  // The reply sits on the stack, so the Doc gets a heap copy and the original is destroyed right
  // after.
  Doc r(bson_copy(&reply));
  bson_destroy(&reply);
  EXPECT_EQ(r.StrAt("setName"), "rs0");
  const std::string me = r.StrAt("me");
  EXPECT_NE(me, "<none>");
  EXPECT_EQ(r.StrAt("primary"), me);
  EXPECT_EQ(r.StrAt("hosts.0"), me);
  EXPECT_FALSE(r.Has("hosts.1"));
  // Drivers that discover a replica set connect to the names listed in the reply, so the reported
  // address has to be one that the test's own URL contains.
  EXPECT_EQ(Url().find(me) != std::string::npos, true) << me << " not in " << Url();
  EXPECT_EQ(r.IntAt("maxWireVersion"), 17);
  EXPECT_GT(r.IntAt("logicalSessionTimeoutMinutes"), 0);
  EXPECT_EQ(r.TypeAt("isWritablePrimary"), BSON_TYPE_BOOL);
  // A topologyVersion would let drivers switch to hello calls that the server holds open; without
  // it they keep polling.
  EXPECT_FALSE(r.Has("topologyVersion"));
  EXPECT_FALSE(r.Has("compression"));
}

// A pool monitors the server from a background thread, as the service's clients do.
TEST_F(MongoServerWire, PooledClientsFromSeveralThreads) {
  mongoc_uri_t* uri = mongoc_uri_new(Url().c_str());
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_uri_destroy(uri);
  // Has to come before the first pop, since the pool hands this setting to its clients.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // The loop variable is captured by value because it changes while threads run; the rest is
    // captured by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      mongoc_client_t* c = mongoc_client_pool_pop(pool);
      mongoc_collection_t* coll = mongoc_client_get_collection(c, dbname_.c_str(), "pooled");
      for (int i = 0; i < 50; i++) {
        // Ids are disjoint per thread: thread 0 writes 0 to 49, thread 3 writes 3000 to 3049, so
        // no insert can fail on a duplicate key.
        bson_t* d = BCON_NEW("_id", BCON_INT32(t * 1000 + i), "t", BCON_INT32(t));
        bson_error_t error;
        EXPECT_TRUE(mongoc_collection_insert_one(coll, d, nullptr, nullptr, &error)) << error.message;
        bson_destroy(d);
      }
      // The collection handle belongs to the popped client, so it goes before the client returns
      // to the pool, where another thread may take it.
      mongoc_collection_destroy(coll);
      mongoc_client_pool_push(pool, c);
    });
  }
  for (auto& th : threads) th.join();
  // Every client must be back in the pool by now, which the joins ensure.
  mongoc_client_pool_destroy(pool);
  EXPECT_EQ(Find(Coll("pooled"), "{}").size(), 200u);
}

TEST_F(MongoServerWire, PingAndBuildInfoAnswer) {
  Doc reply;
  bson_error_t error;
  EXPECT_TRUE(Command(R"({"ping": 1})", &reply, &error)) << error.message;
  EXPECT_TRUE(Command(R"({"buildInfo": 1})", &reply, &error)) << error.message;
  EXPECT_NE(reply.StrAt("version"), "<none>");
}

// Whatever a real server refuses must be refused here too, with the same code.
TEST_F(MongoServerWire, RefusesWhatMongodRefuses) {
  Insert(Coll("c"), R"({"_id": 1})");
  struct Case {
    const char* command;
    uint32_t code;
  } cases[] = {
      {R"({"noSuchCommand": 1})", 59},
      {R"({"find": "c", "filterr": {}})", 40415},
      {R"({"find": "c", "filter": {"a": {"$foo": 1}}})", 2},
      {R"({"find": "c", "filter": {"$foo": [{"a": 1}]}})", 2},
      {R"({"find": "c", "filter": {"a": {"$in": 5}}})", 2},
      {R"({"find": "c", "filter": {"$or": []}})", 2},
      {R"({"find": "c", "limit": -1})", 51024},
      {R"({"update": "c", "updates": [{"q": {}, "u": {"$set": {"a": 1}}, "bogus": true}]})", 40415},
      {R"({"delete": "c", "deletes": [{"q": {}, "limit": 2}]})", 9},
      {R"({"aggregate": "c", "pipeline": [{"$frob": {}}], "cursor": {}})", 40324},
      {R"({"aggregate": "c", "pipeline": [{"$project": {"a": {"$frob": 1}}}], "cursor": {}})", 168},
      {R"({"aggregate": "c", "pipeline": [{"$group": {"_id": null, "n": {"$frob": 1}}}], "cursor": {}})", 15952},
      {R"({"aggregate": "c", "pipeline": []})", 9},
      {R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a_1", "bogus": 1}]})", 197},
      {R"({"createIndexes": "c", "indexes": []})", 2},
      {R"({"getMore": {"$numberLong": "12345"}, "collection": "c"})", 43},
      {R"({"find": "bad$name"})", 73},
      {R"({"findAndModify": "c", "query": {}})", 9},
      {R"({"findAndModify": "c", "remove": true, "update": {"$set": {"a": 1}}})", 9},
  };
  for (const auto& c : cases) {
    Doc reply;
    bson_error_t error;
    bool ok = Command(c.command, &reply, &error);
    EXPECT_FALSE(ok) << c.command;
    // Non-fatal checks keep the loop going, so one wrong code does not hide the cases after it;
    // the command text in the message tells which one failed.
    EXPECT_EQ(error.code, c.code) << c.command << ": " << error.message;
  }
}

TEST_F(MongoServerWire, UpdateErrorsComeBackAsWriteErrors) {
  mongoc_collection_t* c = Coll("c");
  // One string and one number field, so that the operators below meet both a wrong target ($inc on
  // "s") and a wrong operand ($inc of "n" by "a"). The last two cases need neither: their paths
  // conflict with each other, "a" with "a" and "a.b" with "a".
  Insert(c, R"({"_id": 1, "s": "text", "n": 1})");
  struct Case {
    const char* update;
    uint32_t code;
  } cases[] = {
      {R"({"$frob": {"a": 1}})", 9},
      {R"({"$addToSet": {"s": "x"}})", 2},
      {R"({"$push": {"s": "x"}})", 2},
      {R"({"$pull": {"s": "x"}})", 2},
      {R"({"$inc": {"s": 1}})", 14},
      {R"({"$inc": {"n": "a"}})", 14},
      {R"({"$set": {"s.x": 1}})", 28},
      {R"({"$set": {"_id": 2}})", 66},
      {R"({"$set": {"a": 1}, "$unset": {"a": ""}})", 40},
      {R"({"$set": {"a.b": 1, "a": 2}})", 40},
  };
  for (const auto& k : cases) {
    Doc filter = Doc::Json(R"({"_id": 1})");
    Doc update = Doc::Json(k.update);
    bson_error_t error;
    bson_t reply;
    // The driver returns false for a write error inside an otherwise successful reply too, and
    // copies that error's code into `error`.
    EXPECT_FALSE(mongoc_collection_update_one(c, filter.get(), update.get(), nullptr, &reply, &error)) << k.update;
    bson_destroy(&reply);
    EXPECT_EQ(error.code, k.code) << k.update << ": " << error.message;
  }
  auto docs = Find(c, "{}");
  ASSERT_EQ(docs.size(), 1u);
  // A refused update must leave nothing behind, such as the "a" of a conflicting $set.
  EXPECT_EQ(docs[0].ToJson(), Doc::Json(R"({"_id": 1, "s": "text", "n": 1})").ToJson());
}

}  // namespace
}  // namespace mongotest
