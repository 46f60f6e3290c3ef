// Update operators, replacements, upserts and findAndModify, with the stored number types.
#include "mongo_fixture.h"

namespace mongotest {
namespace {

// Compares whole stored documents as JSON text, so the order of fields counts as well as their
// values.
class MongoServerUpdate : public MongoServerTest {
 protected:
  // Applies one update to a fresh copy of `start` and gives the stored result.
  std::string After(const std::string& start, const std::string& update) {
    // All cases share this collection and use _id 1, so it is emptied first; otherwise the second
    // insert would hit a duplicate key.
    mongoc_collection_t* c = Coll("u");
    Doc del = Doc::Json("{}");
    mongoc_collection_delete_many(c, del.get(), nullptr, nullptr, nullptr);
    Insert(c, start);
    Doc filter = Doc::Json(R"({"_id": 1})");
    Doc u = Doc::Json(update);
    bson_error_t error;
    // Told apart by the text alone: an update that starts with {"$ uses operators, anything else
    // replaces the document. A space after the brace would send an operator update down the wrong
    // path, so the cases must be written without one.
    bool replacement = update.rfind("{\"$", 0) != 0;
    bool ok = replacement ? mongoc_collection_replace_one(c, filter.get(), u.get(), nullptr, nullptr, &error)
                          : mongoc_collection_update_one(c, filter.get(), u.get(), nullptr, nullptr, &error);
    // A failure becomes text such as "error 66", which lets a table row expect an error in the
    // same column as a document.
    if (!ok) {
      return std::string("error ") + std::to_string(error.code);
    }
    auto docs = Find(c, R"({"_id": 1})");
    return docs.size() == 1 ? docs[0].ToJson() : "<missing>";
  }
  // Puts the expected text through the same parser and printer as the stored result, so spacing
  // cannot make equal documents differ.
  static std::string J(const std::string& json) { return Doc::Json(json).ToJson(); }
};

TEST_F(MongoServerUpdate, OperatorsAsOnMongod) {
  // Some rows guard more than they show. 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so adding 1 must be done in integers to give ...994. In the row with three operators the new
  // field s lands before x, although the update names x first. The last row tries to change _id
  // and must fail with 66.
  struct Case {
    const char* start;
    const char* update;
    const char* result;
  } cases[] = {
      {R"({"_id": 1, "a": 1})", R"({"$set": {"b.c": "x"}})", R"({"_id": 1, "a": 1, "b": {"c": "x"}})"},
      {R"({"_id": 1, "a": 1})", R"({"$set": {"a": 2.0}})", R"({"_id": 1, "a": 2.0})"},
      {R"({"_id": 1, "a": 1, "b": 2})", R"({"$unset": {"a": "", "zz": ""}})", R"({"_id": 1, "b": 2})"},
      // $inc keeps int32, widens on overflow, and turns into a double with a double.
      {R"({"_id": 1, "n": 1})", R"({"$inc": {"n": 2}})", R"({"_id": 1, "n": 3})"},
      {R"({"_id": 1, "n": 2147483647})", R"({"$inc": {"n": 1}})", R"({"_id": 1, "n": {"$numberLong": "2147483648"}})"},
      {R"({"_id": 1, "n": {"$numberLong": "9007199254740993"}})", R"({"$inc": {"n": 1}})",
       R"({"_id": 1, "n": {"$numberLong": "9007199254740994"}})"},
      {R"({"_id": 1, "n": 1})", R"({"$inc": {"n": 0.5}})", R"({"_id": 1, "n": 1.5})"},
      {R"({"_id": 1})", R"({"$inc": {"n": {"$numberLong": "4"}}})", R"({"_id": 1, "n": {"$numberLong": "4"}})"},
      {R"({"_id": 1, "t": ["a"]})", R"({"$addToSet": {"t": "a"}})", R"({"_id": 1, "t": ["a"]})"},
      {R"({"_id": 1, "t": ["a"]})", R"({"$addToSet": {"t": {"$each": ["b", "a", "b"]}}})", R"({"_id": 1, "t": ["a", "b"]})"},
      {R"({"_id": 1})", R"({"$addToSet": {"t": "a"}})", R"({"_id": 1, "t": ["a"]})"},
      // 1 and 1.0 are the same value for $addToSet and $pull.
      {R"({"_id": 1, "t": [1]})", R"({"$addToSet": {"t": 1.0}})", R"({"_id": 1, "t": [1]})"},
      {R"({"_id": 1, "t": ["a", "b", "a"]})", R"({"$pull": {"t": "a"}})", R"({"_id": 1, "t": ["b"]})"},
      {R"({"_id": 1, "t": [1, 5, 9]})", R"({"$pull": {"t": {"$gte": 5}}})", R"({"_id": 1, "t": [1]})"},
      {R"({"_id": 1, "t": [{"k": 1}, {"k": 2}]})", R"({"$pull": {"t": {"k": 2}}})", R"({"_id": 1, "t": [{"k": 1}]})"},
      {R"({"_id": 1})", R"({"$pull": {"t": "a"}})", R"({"_id": 1})"},
      {R"({"_id": 1, "t": ["a"]})", R"({"$push": {"t": "a"}})", R"({"_id": 1, "t": ["a", "a"]})"},
      {R"({"_id": 1})", R"({"$push": {"t": {"$each": [1, 2]}}})", R"({"_id": 1, "t": [1, 2]})"},
      {R"({"_id": 1, "a": 1})", R"({"$set": {"x": 1}, "$unset": {"a": ""}, "$addToSet": {"s": "v"}})",
       R"({"_id": 1, "s": ["v"], "x": 1})"},
      // $set of the same _id is allowed.
      {R"({"_id": 1, "a": 1})", R"({"$set": {"_id": 1, "a": 2}})", R"({"_id": 1, "a": 2})"},
      // Replacement keeps _id in front.
      {R"({"_id": 1, "a": 1, "b": 2})", R"({"z": 1, "y": 2})", R"({"_id": 1, "z": 1, "y": 2})"},
      {R"({"_id": 1, "a": 1})", R"({"_id": 2, "z": 1})", "error 66"},
  };
  for (const auto& k : cases) {
    // An expected error is not JSON, so it must bypass J.
    std::string want = std::string(k.result).rfind("error", 0) == 0 ? k.result : J(k.result);
    EXPECT_EQ(After(k.start, k.update), want) << k.start << " with " << k.update;
  }
}

TEST_F(MongoServerUpdate, MultiUpsertAndCounts) {
  mongoc_collection_t* c = Coll("m");
  // Documents 1 and 2 share g "a", and 2 already has the value that the update sets, so the
  // matched and modified counts have to differ.
  InsertMany(c, {R"({"_id": 1, "g": "a"})", R"({"_id": 2, "g": "a", "x": 1})", R"({"_id": 3, "g": "b"})"});
  Doc f = Doc::Json(R"({"g": "a"})");
  Doc u = Doc::Json(R"({"$set": {"x": 1}})");
  bson_t reply;
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_update_many(c, f.get(), u.get(), nullptr, &reply, &error)) << error.message;
  // Copied out and destroyed at once, because the same reply variable is filled again by the later
  // calls.
  Doc r(bson_copy(&reply));
  bson_destroy(&reply);
  EXPECT_EQ(r.IntAt("matchedCount"), 2);
  EXPECT_EQ(r.IntAt("modifiedCount"), 1);  // document 2 already had x: 1

  // Nothing has g "c", so the upsert builds a new document from the filter's equality fields and
  // then applies the operators. The number is a 64-bit one to check that its type survives the way
  // from filter to storage.
  Doc f2 = Doc::Json(R"({"g": "c", "k": {"$numberLong": "7"}})");
  Doc u2 = Doc::Json(R"({"$set": {"x": 2}, "$setOnInsert": {"created": true}})");
  Doc opts = Doc::Json(R"({"upsert": true})");
  ASSERT_TRUE(mongoc_collection_update_one(c, f2.get(), u2.get(), opts.get(), &reply, &error)) << error.message;
  Doc r2(bson_copy(&reply));
  bson_destroy(&reply);
  EXPECT_EQ(r2.IntAt("upsertedCount"), 1);
  // Neither the filter nor the update gives an _id, so an ObjectId is generated.
  EXPECT_EQ(r2.TypeAt("upsertedId"), BSON_TYPE_OID);
  auto up = Find(c, R"({"g": "c"})");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].TypeAt("k"), BSON_TYPE_INT64);
  EXPECT_EQ(up[0].IntAt("x"), 2);
  EXPECT_EQ(up[0].TypeAt("created"), BSON_TYPE_BOOL);

  Doc f3 = Doc::Json(R"({"_id": "given"})");
  Doc repl = Doc::Json(R"({"v": 1})");
  // The replacement has no _id of its own; the new document must take "given" from the filter.
  ASSERT_TRUE(mongoc_collection_replace_one(c, f3.get(), repl.get(), opts.get(), nullptr, &error)) << error.message;
  EXPECT_EQ(Find(c, R"({"_id": "given"})").size(), 1u);

  Doc del = Doc::Json(R"({"g": "a"})");
  // Two documents match, but only one may go, and the find below has to return the other.
  ASSERT_TRUE(mongoc_collection_delete_one(c, del.get(), nullptr, &reply, &error));
  Doc r3(bson_copy(&reply));
  bson_destroy(&reply);
  EXPECT_EQ(r3.IntAt("deletedCount"), 1);
  EXPECT_EQ(Find(c, R"({"g": "a"})").size(), 1u);
}

TEST_F(MongoServerUpdate, OnlyAnUpsertCreatesTheCollection) {
  // Joins the names with commas, so that one comparison checks the whole list: "" for no
  // collection, "ghost" for that one and nothing else.
  auto names = [&] {
    bson_error_t error;
    char** list = mongoc_database_get_collection_names_with_opts(db_, nullptr, &error);
    std::string out;
    for (char** n = list; n && *n; n++) out += std::string(out.empty() ? "" : ",") + *n;
    bson_strfreev(list);
    return out;
  };
  mongoc_collection_t* ghost = Coll("ghost");
  Doc f = Doc::Json(R"({"_id": 1})");
  Doc u = Doc::Json(R"({"$set": {"a": 1}})");
  bson_error_t error;
  // An update or delete that matches nothing is still a success, even on a collection that does
  // not exist, and it must not create one.
  ASSERT_TRUE(mongoc_collection_update_one(ghost, f.get(), u.get(), nullptr, nullptr, &error)) << error.message;
  ASSERT_TRUE(mongoc_collection_delete_one(ghost, f.get(), nullptr, nullptr, &error)) << error.message;
  EXPECT_EQ(names(), "");
  Doc upsert = Doc::Json(R"({"upsert": true})");
  // The same filter and update as before; only the upsert option differs, so it alone accounts for
  // the new collection.
  ASSERT_TRUE(mongoc_collection_update_one(ghost, f.get(), u.get(), upsert.get(), nullptr, &error)) << error.message;
  EXPECT_EQ(names(), "ghost");
}

TEST_F(MongoServerUpdate, FindAndModifyReturnsTheChosenVersion) {
  mongoc_collection_t* c = Coll("f");
  InsertMany(c, {R"({"_id": 1, "n": 1, "p": 2})", R"({"_id": 2, "n": 1, "p": 1})"});
  // The rows depend on their order, as both change document 2. The first raises n from 1 to 2 and
  // returns the old 1; the second raises it from 2 to 3 and returns the new 3.
  struct Case {
    bool return_new;
    int64_t expect_n;
  } cases[] = {{false, 1}, {true, 3}};
  for (const auto& k : cases) {
    // Matches both documents in both rounds, so the choice between them rests on the sort alone: p
    // is 1 in document 2 and 2 in document 1.
    Doc query = Doc::Json(R"({"n": {"$gte": 1}})");
    Doc sort = Doc::Json(R"({"p": 1})");
    Doc update = Doc::Json(R"({"$inc": {"n": 1}})");
    bson_t reply;
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_find_and_modify(c, query.get(), sort.get(), update.get(), nullptr, false, false,
                                                  k.return_new, &reply, &error))
        << error.message;
    Doc r(bson_copy(&reply));
    bson_destroy(&reply);
    EXPECT_EQ(r.IntAt("value._id"), 2) << "sort picks the lowest p";
    EXPECT_EQ(r.IntAt("value.n"), k.expect_n);
    EXPECT_EQ(r.IntAt("lastErrorObject.n"), 1);
    EXPECT_TRUE(r.At("lastErrorObject.updatedExisting")->value.v_bool);
  }
  Doc none = Doc::Json(R"({"_id": 99})");
  Doc update = Doc::Json(R"({"$set": {"a": 1}})");
  bson_t reply;
  bson_error_t error;
  // With no match and no upsert the call still succeeds. The value is null even though the new
  // version was asked for, as there is none.
  ASSERT_TRUE(mongoc_collection_find_and_modify(c, none.get(), nullptr, update.get(), nullptr, false, false, true,
                                                &reply, &error));
  Doc r(bson_copy(&reply));
  bson_destroy(&reply);
  EXPECT_EQ(r.TypeAt("value"), BSON_TYPE_NULL);
  EXPECT_EQ(r.IntAt("lastErrorObject.n"), 0);
  EXPECT_FALSE(r.At("lastErrorObject.updatedExisting")->value.v_bool);
  // The same call with upsert on. The new document takes _id 99 from the filter, and it comes back
  // as the value because the new version is requested.
  ASSERT_TRUE(mongoc_collection_find_and_modify(c, none.get(), nullptr, update.get(), nullptr, false, true, true,
                                                &reply, &error));
  Doc up(bson_copy(&reply));
  bson_destroy(&reply);
  EXPECT_EQ(up.IntAt("value._id"), 99);
  // After an upsert this field holds the _id of the inserted document, not a flag or a count.
  EXPECT_EQ(up.IntAt("lastErrorObject.upserted"), 99);
}

}  // namespace
}  // namespace mongotest
