// Aggregation stages, counting and $graphLookup, with number types kept through every stage.
#include "mongo_fixture.h"

namespace mongotest {
namespace {

// Feeds small, hand-picked documents to a collection, runs aggregation pipelines and counts over
// them through the mongoc client, and checks the values, their order and their BSON types. Each
// test builds its own data, passes the pipeline as JSON to Aggregate and reads the returned
// documents by dotted path. Pipelines meant to fail pass an extra pointer that receives the
// server's error code. The $graphLookup tests mostly go through one shared helper, Ancestry, which
// turns a parent chain into a sorted list.
class MongoServerAggregate : public MongoServerTest {};

TEST_F(MongoServerAggregate, StagesKeepTypesAndOrder) {
  mongoc_collection_t* c = Coll("devices");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so any detour through floating point
  // changes the value. d3 has an empty array, while d4 lacks both macs and o, which covers the
  // missing-field cases.
  InsertMany(c, {
                    R"({"_id": "d1", "macs": ["m1", "m2"], "n": {"$numberLong": "9007199254740993"}, "w": 1.0, "o": {"k": 1}})",
                    R"({"_id": "d2", "macs": ["m2"], "n": 2, "w": 2.5, "o": {"k": 3}})",
                    R"({"_id": "d3", "macs": [], "n": 3, "w": 1.0, "o": {"k": 2}})",
                    R"({"_id": "d4", "n": 4, "w": 4.0})",
                });
  // Devices sharing an address: unwind, group by address, keep groups of more than one.
  auto shared = Aggregate(c, R"([{"$unwind": "$macs"}, {"$group": {"_id": "$macs", "ids": {"$push": "$_id"},
      "count": {"$sum": 1}}}, {"$match": {"count": {"$gt": 1}}}, {"$unwind": "$ids"},
      {"$group": {"_id": "$ids"}}, {"$sort": {"_id": 1}}])");
  // m1 belongs to d1 alone and m2 to d1 and d2, so just the m2 group passes the count filter. The
  // final sort is needed because $group promises no output order.
  EXPECT_EQ(Ids(shared), (std::vector<std::string>{"d1", "d2"}));

  auto projected = Aggregate(c, R"([{"$match": {"_id": "d1"}}, {"$project": {"n": 1, "w": 1, "k": "$o.k"}}])");
  ASSERT_EQ(projected.size(), 1u);
  EXPECT_EQ(projected[0].TypeAt("n"), BSON_TYPE_INT64);
  EXPECT_EQ(projected[0].At("n")->value.v_int64, 9007199254740993LL);
  EXPECT_EQ(projected[0].TypeAt("w"), BSON_TYPE_DOUBLE);
  EXPECT_EQ(projected[0].TypeAt("k"), BSON_TYPE_INT32);

  // Descending o.k gives d2 (3), d3 (2), d1 (1), then d4, whose missing field sorts lowest.
  // Skipping one and taking two leaves d3 and d1.
  auto sorted = Aggregate(c, R"([{"$sort": {"o.k": -1}}, {"$skip": 1}, {"$limit": 2}])");
  EXPECT_EQ(Ids(sorted), (std::vector<std::string>{"d3", "d1"}));

  // $replaceRoot fails when the new root is missing, so the $exists match must drop d4 first.
  auto roots = Aggregate(c, R"([{"$match": {"o": {"$exists": true}}}, {"$replaceRoot": {"newRoot": "$o"}},
      {"$sort": {"k": 1}}])");
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].ToJson(), Doc::Json(R"({"k": 1})").ToJson());

  auto counted = Aggregate(c, R"([{"$match": {"w": 1.0}}, {"$count": "total"}])");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].IntAt("total"), 2);
  EXPECT_EQ(counted[0].TypeAt("total"), BSON_TYPE_INT32);

  // The int32 values 2, 3 and 4 add 9 to d1's int64, and the sum must widen to int64 without
  // rounding. $min and $max hand back a stored value, so hi keeps the int64 type of d1.
  auto sums = Aggregate(c, R"([{"$group": {"_id": null, "ints": {"$sum": "$n"}, "dbls": {"$sum": "$w"},
      "lo": {"$min": "$n"}, "hi": {"$max": "$n"}}}])");
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ(sums[0].TypeAt("ints"), BSON_TYPE_INT64);
  EXPECT_EQ(sums[0].At("ints")->value.v_int64, 9007199254740993LL + 9);
  EXPECT_EQ(sums[0].TypeAt("dbls"), BSON_TYPE_DOUBLE);
  EXPECT_EQ(sums[0].IntAt("lo"), 2);
  EXPECT_EQ(sums[0].TypeAt("hi"), BSON_TYPE_INT64);

  // The integer 3 is compared with stored doubles: 1.0, 2.5 and 1.0 match, 4.0 does not.
  Doc filter = Doc::Json(R"({"w": {"$lt": 3}})");
  bson_error_t error;
  EXPECT_EQ(mongoc_collection_count_documents(c, filter.get(), nullptr, nullptr, nullptr, &error), 3) << error.message;
  Doc none = Doc::Json(R"({"w": 99})");
  // A failed count returns -1, so 0 here means the count worked and matched nothing.
  EXPECT_EQ(mongoc_collection_count_documents(c, none.get(), nullptr, nullptr, nullptr, &error), 0) << error.message;
  Doc opts = Doc::Json(R"({"skip": 1, "limit": 1})");
  // Three documents match; skipping one leaves two, and the limit cuts that to one.
  EXPECT_EQ(mongoc_collection_count_documents(c, filter.get(), opts.get(), nullptr, nullptr, &error), 1);
}

TEST_F(MongoServerAggregate, UnwindOptionsAndErrors) {
  mongoc_collection_t* c = Coll("u");
  InsertMany(c, {R"({"_id": 1, "a": [10, 20]})", R"({"_id": 2, "a": []})", R"({"_id": 3})", R"({"_id": 4, "a": 5})"});
  auto plain = Aggregate(c, R"([{"$unwind": "$a"}])");
  EXPECT_EQ(plain.size(), 3u);  // 10, 20 and the scalar 5
  auto kept = Aggregate(c, R"([{"$unwind": {"path": "$a", "includeArrayIndex": "i",
      "preserveNullAndEmptyArrays": true}}])");
  // With empty and missing arrays preserved, the rows are 10, 20, _id 2, _id 3 and the scalar 5.
  // The indexes below rely on insertion order, as the pipeline has no sort. The row for _id 2
  // loses its empty array instead of keeping it.
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[1].TypeAt("i"), BSON_TYPE_INT64);
  EXPECT_EQ(kept[1].IntAt("i"), 1);
  EXPECT_FALSE(kept[2].Has("a"));
  uint32_t code = 0;
  Aggregate(c, R"([{"$unwind": {"path": "$a", "bogus": 1}}])", &code);
  EXPECT_EQ(code, 28811u);
  Aggregate(c, R"([{"$limit": 0}])", &code);
  EXPECT_EQ(code, 15958u);
}

class MongoServerGraphLookup : public MongoServerTest {
 protected:
  // Ancestors of `id` as the service asks for them: topmost first, the direct parent last.
  std::vector<Doc> Ancestry(mongoc_collection_t* c, const std::string& id) {
    // The id is pasted into the JSON unescaped, so it must hold no quotes or backslashes. The
    // search starts at the parent's value, making the direct parent depth 0, and the descending
    // sort puts the topmost ancestor first. $unwind drops a document with no ancestors, so a root
    // yields an empty result.
    return Aggregate(c, R"([{"$match": {"_id": ")" + id + R"("}},
        {"$graphLookup": {"from": ")" + std::string(mongoc_collection_get_name(c)) + R"(", "startWith": "$parent",
          "connectFromField": "parent", "connectToField": "_id", "as": "ancestors", "maxDepth": 20, "depthField": "depth"}},
        {"$unwind": "$ancestors"}, {"$sort": {"ancestors.depth": -1}}, {"$replaceRoot": {"newRoot": "$ancestors"}},
        {"$project": {"_id": 1, "depth": 1}}])");
  }
};

TEST_F(MongoServerGraphLookup, ChainStopsAtMaxDepthWithInt64Depths) {
  mongoc_collection_t* c = Coll("chasses");
  // c0 <- c1 <- ... <- c24: a chain of 25 levels.
  Insert(c, R"({"_id": "c0"})");
  for (int i = 1; i < 25; i++) {
    Insert(c, "{\"_id\": \"c" + std::to_string(i) + "\", \"parent\": \"c" + std::to_string(i - 1) + "\"}");
  }
  auto up = Ancestry(c, "c24");
  // maxDepth counts the steps after the first lookup, so 20 allows 21 levels: c23 at depth 0 up to
  // c3 at depth 20. c2, c1 and c0 are cut off.
  ASSERT_EQ(up.size(), 21u);  // depths 0..20
  EXPECT_EQ(up.front().StrAt("_id"), "c3");
  EXPECT_EQ(up.back().StrAt("_id"), "c23");
  for (size_t i = 0; i < up.size(); i++) {
    EXPECT_EQ(up[i].TypeAt("depth"), BSON_TYPE_INT64);
    // The size asserted above keeps i at 20 or less, so the unsigned subtraction cannot wrap.
    EXPECT_EQ(up[i].IntAt("depth"), static_cast<int64_t>(20 - i));
  }
  // c0 exists but has no parent to follow, while nosuch already fails the first match; both end up
  // empty.
  EXPECT_TRUE(Ancestry(c, "c0").empty());
  EXPECT_TRUE(Ancestry(c, "nosuch").empty());
  auto short_chain = Ancestry(c, "c2");
  EXPECT_EQ(Ids(short_chain), (std::vector<std::string>{"c0", "c1"}));
}

// A document already found is not followed again, so the loop ends after three results, well
// before maxDepth.
TEST_F(MongoServerGraphLookup, CycleTerminates) {
  mongoc_collection_t* c = Coll("facilities");
  InsertMany(c, {R"({"_id": "a", "parent": "b"})", R"({"_id": "b", "parent": "c"})", R"({"_id": "c", "parent": "a"})"});
  auto up = Ancestry(c, "a");
  // b at depth 0, c at 1, and a itself at 2; then every document is visited.
  EXPECT_EQ(Ids(up), (std::vector<std::string>{"a", "c", "b"}));
}

TEST_F(MongoServerGraphLookup, ConnectsAcrossNumberWidths) {
  mongoc_collection_t* c = Coll("n");
  InsertMany(c, {R"({"_id": 1})", R"({"_id": "x", "parent": {"$numberLong": "1"}})"});
  auto docs = Aggregate(c, R"([{"$match": {"_id": "x"}}, {"$graphLookup": {"from": "n", "startWith": "$parent",
      "connectFromField": "parent", "connectToField": "_id", "as": "up"}}])");
  ASSERT_EQ(docs.size(), 1u);
  // The int64 parent 1 finds the int32 _id 1 because the match compares numeric value. The
  // returned document still carries its stored int32 type.
  EXPECT_EQ(docs[0].TypeAt("up.0._id"), BSON_TYPE_INT32);
  uint32_t code = 0;
  Aggregate(c, R"([{"$graphLookup": {"from": "n", "startWith": "$p", "connectFromField": "p", "connectToField": "_id",
      "as": "up", "bogus": 1}}])", &code);
  EXPECT_EQ(code, 40104u);
}

TEST_F(MongoServerGraphLookup, StartsFromAnArrayOfManyValues) {
  mongoc_collection_t* c = Coll("n");
  Doc x = Doc::Json(R"({"_id": "x"})");
  AppendNumbers(x.get(), "to", 0, 200000);
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_insert_one(c, x.get(), nullptr, nullptr, &error)) << error.message;
  Insert(c, R"({"_id": 199999})");
  // Each element of the array is a start value of its own, and just one has a matching document.
  // The $project drops the large array from the reply.
  auto docs = Aggregate(c, R"([{"$match": {"_id": "x"}}, {"$graphLookup": {"from": "n", "startWith": "$to",
      "connectFromField": "parent", "connectToField": "_id", "as": "found"}}, {"$project": {"found": 1}}])");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].IntAt("found.0._id"), 199999);
  // A second entry would mean a duplicate or a false match.
  EXPECT_FALSE(docs[0].Has("found.1"));
}

}  // namespace
}  // namespace mongotest
