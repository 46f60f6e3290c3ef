// Index creation, listing and dropping, and the unique, partial and multikey rules of writes.
#include "mongo_fixture.h"
#include "own_server.h"

namespace mongotest {
namespace {

class MongoServerIndex : public MongoServerTest {
 protected:
  bool CreateIndexes(const char* coll, const std::string& indexes, Doc* reply, bson_error_t* error) {
    return Command("{\"createIndexes\": \"" + std::string(coll) + "\", \"indexes\": " + indexes + "}", reply, error);
  }
  std::vector<Doc> ListIndexes(mongoc_collection_t* c) {
    Doc opts = Doc::Json(R"({"maxTimeMS": 2000})");
    mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(c, opts.get());
    std::vector<Doc> out;
    const bson_t* d;
    while (mongoc_cursor_next(cur, &d)) out.push_back(Doc::Copy(d));
    bson_error_t error;
    EXPECT_FALSE(mongoc_cursor_error(cur, &error)) << error.message;
    mongoc_cursor_destroy(cur);
    return out;
  }
  // The write error of inserting `json` (0 when it went in).
  uint32_t InsertCode(mongoc_collection_t* c, const std::string& json, Doc* reply = nullptr) {
    Doc d = Doc::Json(json);
    bson_t r;
    bson_error_t error;
    bool ok = mongoc_collection_insert_one(c, d.get(), nullptr, &r, &error);
    if (reply) *reply = Doc(bson_copy(&r));
    bson_destroy(&r);
    return ok ? 0 : error.code;
  }
};

const char* kDeviceIndexes = R"([
  {"key": {"macAddrs": 1}, "name": "macAddrs_1", "unique": true, "partialFilterExpression": {"macAddrs": {"$type": "array"}}},
  {"key": {"deletedAt": 1}, "name": "deletedAt_1"},
  {"key": {"user": 1, "type": 1}, "name": "user_2", "unique": true}])";

TEST_F(MongoServerIndex, CreateSeveralListThemAndRecreateAsNoOp) {
  mongoc_collection_t* c = Coll("devices");
  Doc reply;
  bson_error_t error;
  ASSERT_TRUE(CreateIndexes("devices", kDeviceIndexes, &reply, &error)) << error.message;
  EXPECT_EQ(reply.IntAt("numIndexesBefore"), 1);
  EXPECT_EQ(reply.IntAt("numIndexesAfter"), 4);
  EXPECT_TRUE(reply.At("createdCollectionAutomatically")->value.v_bool);
  ASSERT_TRUE(CreateIndexes("devices", kDeviceIndexes, &reply, &error)) << error.message;
  EXPECT_EQ(reply.IntAt("numIndexesBefore"), 4);
  EXPECT_EQ(reply.IntAt("numIndexesAfter"), 4);

  auto list = ListIndexes(c);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].ToJson(), Doc::Json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})").ToJson());
  EXPECT_EQ(list[1].ToJson(),
            Doc::Json(R"({"v": 2, "key": {"macAddrs": 1}, "name": "macAddrs_1", "unique": true,
                "partialFilterExpression": {"macAddrs": {"$type": "array"}}})")
                .ToJson());
  EXPECT_FALSE(list[2].Has("unique"));
  EXPECT_EQ(list[3].StrAt("name"), "user_2");
  EXPECT_EQ(list[3].StrAt("key"), "<none>");
  EXPECT_EQ(list[3].IntAt("key.type"), 1);
}

TEST_F(MongoServerIndex, ConflictingDefinitionsAreRefused) {
  Doc reply;
  bson_error_t error;
  ASSERT_TRUE(CreateIndexes("c", R"([{"key": {"a": 1}, "name": "a_1", "unique": true}])", &reply, &error));
  struct Case {
    const char* indexes;
    uint32_t code;
  } cases[] = {
      {R"([{"key": {"b": 1}, "name": "a_1"}])", 86},                   // same name, other key
      {R"([{"key": {"a": 1}, "name": "a_1"}])", 85},                   // same name, lost its unique flag
      {R"([{"key": {"a": 1}, "name": "other", "unique": true}])", 85},  // same definition, other name
      {R"([{"key": {"a": "text"}, "name": "t"}])", 67},
      {R"([{"key": {"a": 1}}])", 9},
      {R"([{"key": {"z": 1}, "name": "z_1", "partialFilterExpression": {"z": {"$ne": 1}}}])", 67},
  };
  for (const auto& k : cases) {
    EXPECT_FALSE(CreateIndexes("c", k.indexes, &reply, &error)) << k.indexes;
    EXPECT_EQ(error.code, k.code) << k.indexes << ": " << error.message;
  }
  // The same key with another partial filter is another index.
  EXPECT_TRUE(CreateIndexes("c", R"([{"key": {"a": 1}, "name": "a_partial",
      "partialFilterExpression": {"a": {"$type": "string"}}}])", &reply, &error)) << error.message;
}

TEST_F(MongoServerIndex, UniqueIndexOverDuplicatesFails) {
  mongoc_collection_t* c = Coll("d");
  InsertMany(c, {R"({"_id": 1, "s": "x"})", R"({"_id": 2, "s": "x"})"});
  Doc reply;
  bson_error_t error;
  EXPECT_FALSE(CreateIndexes("d", R"([{"key": {"s": 1}, "name": "s_1", "unique": true}])", &reply, &error));
  EXPECT_EQ(error.code, 11000u) << error.message;
  EXPECT_EQ(ListIndexes(c).size(), 1u);
}

TEST_F(MongoServerIndex, UniqueMultikeyPartialAndCompound) {
  mongoc_collection_t* c = Coll("devices");
  Doc reply;
  bson_error_t error;
  ASSERT_TRUE(CreateIndexes("devices", kDeviceIndexes, &reply, &error)) << error.message;
  EXPECT_EQ(InsertCode(c, R"({"_id": "a", "macAddrs": ["m1", "m2"], "user": "u", "type": 1})"), 0u);
  // The same address twice in one document is no duplicate.
  EXPECT_EQ(InsertCode(c, R"({"_id": "b", "macAddrs": ["m3", "m3"], "user": "u", "type": 2})"), 0u);
  // Outside the partial filter nothing is indexed: two documents without addresses are fine.
  EXPECT_EQ(InsertCode(c, R"({"_id": "c", "user": "v", "type": 1})"), 0u);
  EXPECT_EQ(InsertCode(c, R"({"_id": "d", "user": "v", "type": 2})"), 0u);
  Doc dup;
  EXPECT_EQ(InsertCode(c, R"({"_id": "e", "macAddrs": ["m9", "m2"], "user": "w"})", &dup), 11000u);
  EXPECT_EQ(dup.StrAt("writeErrors.0.errmsg"),
            "E11000 duplicate key error collection: " + dbname_ + ".devices index: macAddrs_1 dup key: { macAddrs: \"m2\" }");
  EXPECT_EQ(dup.IntAt("writeErrors.0.keyPattern.macAddrs"), 1);
  EXPECT_EQ(dup.StrAt("writeErrors.0.keyValue.macAddrs"), "m2");
  // Compound unique: the pair decides, numbers by value.
  EXPECT_EQ(InsertCode(c, R"({"_id": "f", "user": "u", "type": 1.0})"), 11000u);
  EXPECT_EQ(InsertCode(c, R"({"_id": "g", "user": "u", "type": 3})"), 0u);
  EXPECT_EQ(InsertCode(c, R"({"_id": "a"})"), 11000u);
  // An update into a taken address fails and changes nothing.
  Doc f = Doc::Json(R"({"_id": "b"})");
  Doc u = Doc::Json(R"({"$addToSet": {"macAddrs": "m1"}})");
  EXPECT_FALSE(mongoc_collection_update_one(c, f.get(), u.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 11000u);
  EXPECT_EQ(Find(c, R"({"macAddrs": "m1"})").size(), 1u);
  // Parallel arrays cannot be indexed together.
  ASSERT_TRUE(CreateIndexes("devices", R"([{"key": {"p": 1, "q": 1}, "name": "pq"}])", &reply, &error));
  EXPECT_EQ(InsertCode(c, R"({"_id": "h", "p": [1, 2], "q": [3, 4]})"), 171u);
}

// A key freed by an update or a delete can be taken again; a dropped index checks nothing, and one
// made again looks at what is there.
TEST_F(MongoServerIndex, UniqueKeysFollowUpdatesAndDeletes) {
  mongoc_collection_t* c = Coll("devices");
  Doc reply;
  bson_error_t error;
  ASSERT_TRUE(CreateIndexes("devices", R"([{"key": {"s": 1}, "name": "s_1", "unique": true},
      {"key": {"macAddrs": 1}, "name": "macAddrs_1", "unique": true,
       "partialFilterExpression": {"macAddrs": {"$type": "array"}}}])",
                            &reply, &error))
      << error.message;
  EXPECT_EQ(InsertCode(c, R"({"_id": "a", "s": "x", "macAddrs": ["m1", "m2"]})"), 0u);
  Doc a = Doc::Json(R"({"_id": "a"})");
  Doc moved = Doc::Json(R"({"$set": {"s": "y"}, "$pull": {"macAddrs": "m1"}})");
  ASSERT_TRUE(mongoc_collection_update_one(c, a.get(), moved.get(), nullptr, nullptr, &error)) << error.message;
  EXPECT_EQ(InsertCode(c, R"({"_id": "b", "s": "x", "macAddrs": ["m1"]})"), 0u);
  EXPECT_EQ(InsertCode(c, R"({"_id": "c", "s": "y"})"), 11000u);
  EXPECT_EQ(InsertCode(c, R"({"_id": "c", "macAddrs": ["m2"]})"), 11000u);
  ASSERT_TRUE(mongoc_collection_delete_one(c, a.get(), nullptr, nullptr, &error)) << error.message;
  EXPECT_EQ(InsertCode(c, R"({"_id": "c", "s": "y", "macAddrs": ["m2"]})"), 0u);
  ASSERT_TRUE(mongoc_collection_drop_index_with_opts(c, "s_1", nullptr, &error)) << error.message;
  EXPECT_EQ(InsertCode(c, R"({"_id": "d", "s": "x"})"), 0u);
  EXPECT_FALSE(CreateIndexes("devices", R"([{"key": {"s": 1}, "name": "s_1", "unique": true}])", &reply, &error));
  EXPECT_EQ(error.code, 11000u);
  EXPECT_EQ(InsertCode(c, R"({"_id": "e", "s": "x"})"), 0u);
}

// Look-ups on indexed fields answer in natural order and find what an index's own filter leaves out.
TEST_F(MongoServerIndex, LookUpsByKeyAnswerAsScans) {
  mongoc_collection_t* c = Coll("devices");
  Doc reply;
  bson_error_t error;
  ASSERT_TRUE(CreateIndexes("devices", R"([{"key": {"k": 1}, "name": "k_1"}, {"key": {"deletedAt": 1}, "name": "del"},
      {"key": {"macAddrs": 1}, "name": "macAddrs_1", "unique": true,
       "partialFilterExpression": {"macAddrs": {"$type": "array"}}},
      {"key": {"user": 1, "type": 1}, "name": "user_type"}])", &reply, &error))
      << error.message;
  InsertMany(c, {R"({"_id": "c", "k": 1})", R"({"_id": "a", "k": 2})", R"({"_id": "b", "k": 1})"});
  for (int i = 0; i < 10; i++) Insert(c, R"({"_id": "f)" + std::to_string(i) + R"(", "k": 9, "user": "w"})");
  // "a" comes to the key last, but stays second in natural order.
  Doc a = Doc::Json(R"({"_id": "a"})");
  Doc to_one = Doc::Json(R"({"$set": {"k": 1}})");
  ASSERT_TRUE(mongoc_collection_update_one(c, a.get(), to_one.get(), nullptr, nullptr, &error)) << error.message;
  EXPECT_EQ(Ids(Find(c, R"({"k": 1})")), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(Ids(Find(c, R"({"k": {"$in": [1, 2]}, "deletedAt": null})")), (std::vector<std::string>{"c", "a", "b"}));
  Doc k1 = Doc::Json(R"({"k": 1})");
  Doc pick = Doc::Json(R"({"$set": {"picked": true}})");
  ASSERT_TRUE(mongoc_collection_update_one(c, k1.get(), pick.get(), nullptr, nullptr, &error)) << error.message;
  EXPECT_EQ(Ids(Find(c, R"({"picked": true})")), (std::vector<std::string>{"c"}));
  // An address held as a plain text is outside the partial index, yet found by it.
  InsertMany(c, {R"({"_id": "s", "macAddrs": "m5"})", R"({"_id": "t", "macAddrs": ["m5"], "user": "u", "type": 1})",
                 R"({"_id": "u", "user": "u", "type": 2})"});
  const std::vector<std::string> both{"s", "t"};
  EXPECT_EQ(Ids(Find(c, R"({"macAddrs": "m5"})")), both);
  EXPECT_EQ(Ids(Aggregate(c, R"([{"$match": {"deletedAt": null, "macAddrs": {"$in": ["m5"]}}}])")), both);
  // The first field of a compound index finds on its own.
  EXPECT_EQ(Ids(Find(c, R"({"user": "u"})")), (std::vector<std::string>{"t", "u"}));
  EXPECT_EQ(Ids(Find(c, R"({"$or": [{"user": "u", "type": 2}, {"k": 2}]})")), (std::vector<std::string>{"u"}));
}

// A test that keeps the server busy for seconds has a server of its own, so that the calls of the
// tests running beside it do not wait behind it past their deadlines.
class MongoServerBigIndex : public MongoServerIndex {
 protected:
  void SetUp() override {
    ASSERT_GT(server_.Port(), 0);
    client_ = ClientFor(server_.Url());
    ASSERT_NE(client_, nullptr);
    dbname_ = "conf_" + RandomSuffix();
    db_ = mongoc_client_get_database(client_, dbname_.c_str());
  }

  OwnServer server_{{}};
};

// An indexed array of many values is stored and found by each of them, and grows by as many in one
// $push; an update whose result passes the document limit is refused as mongod refuses it.
TEST_F(MongoServerBigIndex, AnIndexedArrayOfManyValues) {
  mongoc_collection_t* c = Coll("many");
  Doc reply;
  bson_error_t error;
  ASSERT_TRUE(CreateIndexes("many", R"([{"key": {"a": 1}, "name": "a_1"}])", &reply, &error)) << error.message;
  constexpr int32_t kMany = 200000;
  // With 11 MiB of text beside it, one push of as many values fits and a second does not.
  Doc doc = Doc::Json(R"({"_id": 1})");
  const std::string pad(11 << 20, 'x');
  BSON_APPEND_UTF8(doc.get(), "pad", pad.c_str());
  AppendNumbers(doc.get(), "a", 0, kMany);
  ASSERT_TRUE(mongoc_collection_insert_one(c, doc.get(), nullptr, nullptr, &error)) << error.message;
  EXPECT_EQ(Ids(Find(c, R"({"a": 199999})")), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(Find(c, R"({"a": 200000})").empty());

  auto push = [&](int32_t from, int32_t n) {
    Doc each = Doc::Json("{}");
    AppendNumbers(each.get(), "$each", from, n);
    BSON_APPEND_INT32(each.get(), "$position", 0);
    Doc a = Doc::Json("{}");
    BSON_APPEND_DOCUMENT(a.get(), "a", each.get());
    Doc update = Doc::Json("{}");
    BSON_APPEND_DOCUMENT(update.get(), "$push", a.get());
    Doc filter = Doc::Json(R"({"_id": 1})");
    return mongoc_collection_update_one(c, filter.get(), update.get(), nullptr, nullptr, &error);
  };
  ASSERT_TRUE(push(kMany, kMany)) << error.message;
  auto found = Find(c, R"({"a": 399999})");
  ASSERT_EQ(Ids(found), (std::vector<std::string>{"1"}));
  bson_iter_t it, element;
  ASSERT_TRUE(bson_iter_init_find(&it, found[0].get(), "a") && bson_iter_recurse(&it, &element));
  ASSERT_TRUE(bson_iter_next(&element));
  EXPECT_EQ(bson_iter_int32(&element), kMany) << "the values pushed come first";
  uint32_t count = 1;
  while (bson_iter_next(&element)) count++;
  EXPECT_EQ(count, 2u * kMany);

  EXPECT_FALSE(push(2 * kMany, kMany));
  EXPECT_EQ(error.code, 17419u) << error.message;
  EXPECT_TRUE(Find(c, R"({"a": 400000})").empty()) << "nothing changed";
}

TEST_F(MongoServerIndex, DropByNameAllAndMissing) {
  mongoc_collection_t* c = Coll("devices");
  Doc reply;
  bson_error_t error;
  ASSERT_TRUE(CreateIndexes("devices", kDeviceIndexes, &reply, &error));
  ASSERT_TRUE(mongoc_collection_drop_index_with_opts(c, "deletedAt_1", nullptr, &error)) << error.message;
  EXPECT_EQ(ListIndexes(c).size(), 3u);
  EXPECT_FALSE(mongoc_collection_drop_index_with_opts(c, "deletedAt_1", nullptr, &error));
  EXPECT_EQ(error.code, 27u);
  EXPECT_EQ(CommandCode(R"({"dropIndexes": "devices", "index": "_id_"})"), 72u);
  ASSERT_TRUE(Command(R"({"dropIndexes": "devices", "index": "*"})", &reply, &error)) << error.message;
  auto left = ListIndexes(c);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].StrAt("name"), "_id_");
  EXPECT_EQ(CommandCode(R"({"listIndexes": "nosuch", "maxTimeMS": 2000})"), 26u);
  EXPECT_EQ(CommandCode(R"({"dropIndexes": "nosuch", "index": "*"})"), 26u);
}

}  // namespace
}  // namespace mongotest
