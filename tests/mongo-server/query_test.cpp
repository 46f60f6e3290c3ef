// Query matching and projection with mongod's rules for paths, arrays, null and number widths.
#include <algorithm>

#include "mongo_fixture.h"

namespace mongotest {
namespace {

class MongoServerQuery : public MongoServerTest {
 protected:
  void SetUp() override {
    MongoServerTest::SetUp();
    if (IsSkipped()) return;
    c_ = Coll("q");
    InsertMany(c_, {
                       R"({"_id": "i32", "n": 5})",
                       R"({"_id": "i64", "n": {"$numberLong": "5"}})",
                       R"({"_id": "dbl", "n": 5.0})",
                       R"({"_id": "frac", "n": 5.5})",
                       R"({"_id": "big", "n": {"$numberLong": "9007199254740993"}})",
                       R"({"_id": "str", "n": "5"})",
                       R"({"_id": "nul", "n": null})",
                       R"({"_id": "none"})",
                       R"({"_id": "arr", "n": [1, 7], "tags": ["a", "b"]})",
                       R"({"_id": "nest", "n": 9, "a": {"b": {"c": 1}}})",
                       R"({"_id": "docs", "a": [{"b": {"c": 2}}, {"b": {"c": 3}}]})",
                       R"({"_id": "bin0", "bin": {"$binary": {"base64": "AA==", "subType": "00"}}})",
                       R"({"_id": "binff", "bin": {"$binary": {"base64": "/w==", "subType": "00"}}})",
                       R"({"_id": "binfe", "bin": {"$binary": {"base64": "/g==", "subType": "00"}}})",
                       R"({"_id": "date", "when": {"$date": {"$numberLong": "1700000000000"}}})",
                   });
  }
  mongoc_collection_t* c_ = nullptr;
};

std::string Join(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::remove(v.begin(), v.end(), ""), v.end());
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

// The ids of a comma-separated list, sorted as Join sorts them.
std::string Split(const std::string& s) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    v.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return Join(v);
}

TEST_F(MongoServerQuery, FiltersMatchAsOnMongod) {
  const std::string no_n = "bin0,binfe,binff,date,docs,none";
  struct Case {
    const char* filter;
    std::string ids;
  } cases[] = {
      // Numbers compare by value across int32, int64 and double.
      {R"({"n": 5})", "dbl,i32,i64"},
      {R"({"n": {"$numberLong": "5"}})", "dbl,i32,i64"},
      {R"({"n": 5.0})", "dbl,i32,i64"},
      {R"({"n": {"$gt": 5}})", "arr,big,frac,nest"},
      // Each condition may be met by another element of an array: 7 >= 5 and 1 < 6.
      {R"({"n": {"$gte": 5, "$lt": 6}})", "arr,dbl,frac,i32,i64"},
      {R"({"n": {"$lte": 1}})", "arr"},
      // 2^53 + 1 stays exact: it differs from 2^53, which a double would not tell apart.
      {R"({"n": {"$gt": {"$numberLong": "9007199254740992"}}})", "big"},
      {R"({"n": {"$numberLong": "9007199254740992"}})", ""},
      {R"({"n": {"$numberLong": "9007199254740993"}})", "big"},
      // Comparisons stay within a type bracket: the string "5" is no number.
      {R"({"n": {"$gt": "4"}})", "str"},
      // null matches null and missing fields.
      {R"({"n": null})", "nul," + no_n},
      {R"({"n": {"$ne": null}})", "arr,big,dbl,frac,i32,i64,nest,str"},
      {R"({"n": {"$exists": false}})", no_n},
      {R"({"n": {"$exists": true}})", "arr,big,dbl,frac,i32,i64,nest,nul,str"},
      {R"({"n": {"$in": [null, "5"]}})", "nul,str," + no_n},
      {R"({"n": {"$in": []}})", ""},
      {R"({"n": {"$nin": []}})", "arr,big,dbl,frac,i32,i64,nest,nul,str," + no_n},
      {R"({"n": {"$nin": [5, null]}})", "arr,big,frac,nest,str"},
      // Arrays: an element or the whole array.
      {R"({"n": 7})", "arr"},
      {R"({"n": [1, 7]})", "arr"},
      {R"({"n": [7, 1]})", ""},
      {R"({"tags": "a"})", "arr"},
      {R"({"tags": {"$ne": "a"}})", "big,bin0,binfe,binff,date,dbl,docs,frac,i32,i64,nest,none,nul,str"},
      // Dotted paths, also through arrays of documents.
      {R"({"a.b.c": 1})", "nest"},
      {R"({"a.b.c": 3})", "docs"},
      {R"({"a.b.c": {"$gt": 1}})", "docs"},
      {R"({"a.b": {"c": 2}})", "docs"},
      {R"({"$or": [{"n": "5"}, {"_id": "nest"}]})", "nest,str"},
      {R"({"$and": [{"n": {"$type": "number"}}, {"n": {"$lt": 5}}]})", "arr"},
      {R"({"n": {"$type": "long"}})", "big,i64"},
      {R"({"n": {"$type": "int"}})", "arr,i32,nest"},
      // Binary values of the same length never compare equal unless their bytes do.
      {R"({"bin": {"$binary": {"base64": "/w==", "subType": "00"}}})", "binff"},
      {R"({"bin": {"$binary": {"base64": "/g==", "subType": "00"}}})", "binfe"},
      {R"({"bin": {"$in": [{"$binary": {"base64": "AA==", "subType": "00"}}]}})", "bin0"},
      {R"({"when": {"$gt": {"$date": {"$numberLong": "1600000000000"}}}})", "date"},
      {R"({"_id": "i32"})", "i32"},
      {R"({"_id": {"$in": ["i32", "str", "nosuch"]}})", "i32,str"},
      {R"({"_id": "i32", "n": 6})", ""},
  };
  // With the fields indexed the look-ups go by key, and the answers stay the same.
  for (bool indexed : {false, true}) {
    if (indexed) {
      Doc reply;
      bson_error_t error;
      ASSERT_TRUE(Command(R"({"createIndexes": "q", "indexes": [{"key": {"n": 1}, "name": "n_1"},
          {"key": {"tags": 1, "when": -1}, "name": "tags_when"}, {"key": {"a.b.c": 1}, "name": "abc"},
          {"key": {"a.b": 1}, "name": "ab"}, {"key": {"bin": 1}, "name": "bin"},
          {"key": {"when": 1}, "name": "when"}]})",
                          &reply, &error))
          << error.message;
    }
    for (const auto& k : cases) {
      EXPECT_EQ(Join(Ids(Find(c_, k.filter))), Split(k.ids)) << k.filter << (indexed ? " (indexed)" : "");
    }
  }
}

// libbson's JSON reader takes some {"$type": ...} forms for legacy binary, so these are built directly.
TEST_F(MongoServerQuery, TypeByNameAndList) {
  auto run = [&](bson_t* filter) {
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c_, filter, nullptr, nullptr);
    std::vector<Doc> out;
    const bson_t* d;
    while (mongoc_cursor_next(cur, &d)) out.push_back(Doc::Copy(d));
    mongoc_cursor_destroy(cur);
    bson_destroy(filter);
    return Join(Ids(out));
  };
  EXPECT_EQ(run(BCON_NEW("n", "{", "$type", BCON_UTF8("double"), "}")), "dbl,frac");
  EXPECT_EQ(run(BCON_NEW("n", "{", "$type", "[", BCON_UTF8("string"), BCON_UTF8("null"), "]", "}")), "nul,str");
  EXPECT_EQ(run(BCON_NEW("bin", "{", "$type", BCON_UTF8("binData"), "}")), "bin0,binfe,binff");
  EXPECT_EQ(run(BCON_NEW("when", "{", "$type", BCON_UTF8("date"), "}")), "date");
  EXPECT_EQ(run(BCON_NEW("n", "{", "$type", BCON_UTF8("array"), "}")), "arr");
  EXPECT_EQ(run(BCON_NEW("n", "{", "$type", BCON_INT32(18), "}")), "big,i64");
}

TEST_F(MongoServerQuery, StoredNumbersKeepTheirWidth) {
  struct Case {
    const char* id;
    bson_type_t type;
  } cases[] = {{"i32", BSON_TYPE_INT32}, {"i64", BSON_TYPE_INT64}, {"dbl", BSON_TYPE_DOUBLE}, {"big", BSON_TYPE_INT64}};
  for (const auto& k : cases) {
    auto docs = Find(c_, std::string(R"({"_id": ")") + k.id + "\"}");
    ASSERT_EQ(docs.size(), 1u) << k.id;
    EXPECT_EQ(docs[0].TypeAt("n"), k.type) << k.id;
  }
  auto big = Find(c_, R"({"_id": "big"})");
  EXPECT_EQ(big[0].At("n")->value.v_int64, 9007199254740993LL);
  auto bin = Find(c_, R"({"_id": "binff"})");
  ASSERT_EQ(bin[0].TypeAt("bin"), BSON_TYPE_BINARY);
  EXPECT_EQ(bin[0].At("bin")->value.v_binary.subtype, BSON_SUBTYPE_BINARY);
  EXPECT_EQ(bin[0].At("bin")->value.v_binary.data[0], 0xff);
  EXPECT_EQ(Find(c_, R"({"_id": "date"})")[0].TypeAt("when"), BSON_TYPE_DATE_TIME);
}

TEST_F(MongoServerQuery, FieldOrderAndEmbeddedEquality) {
  // Field order survives storage, numeric-looking names included; _id moves to the front.
  Insert(c_, R"({"b": 1, "10": 2, "_id": "order", "a": {"y": 1, "x": 2}})");
  auto docs = Find(c_, R"({"_id": "order"})");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].ToJson(), Doc::Json(R"({"_id": "order", "b": 1, "10": 2, "a": {"y": 1, "x": 2}})").ToJson());
  // Embedded documents are equal only field by field in the same order.
  EXPECT_EQ(Find(c_, R"({"a": {"y": 1, "x": 2}})").size(), 1u);
  EXPECT_EQ(Find(c_, R"({"a": {"x": 2, "y": 1}})").size(), 0u);
  EXPECT_EQ(Find(c_, R"({"a": {"y": 1.0, "x": {"$numberLong": "2"}}})").size(), 1u);
}

TEST_F(MongoServerQuery, SortSkipLimitAndProjection) {
  auto docs = Find(c_, R"({"n": {"$type": "number"}})", R"({"sort": {"n": -1, "_id": 1}, "skip": 1, "limit": 3})");
  // Descending on an array uses its largest element (arr has 7).
  EXPECT_EQ(Ids(docs), (std::vector<std::string>{"nest", "arr", "frac"}));
  auto sorted = Find(c_, R"({"n": {"$type": "number"}})", R"({"sort": {"n": -1, "_id": 1}})");
  EXPECT_EQ(Ids(sorted), (std::vector<std::string>{"big", "nest", "arr", "frac", "dbl", "i32", "i64"}));

  auto inc = Find(c_, R"({"_id": "nest"})", R"({"projection": {"a.b": 1}})");
  ASSERT_EQ(inc.size(), 1u);
  EXPECT_EQ(inc[0].ToJson(), Doc::Json(R"({"_id": "nest", "a": {"b": {"c": 1}}})").ToJson());
  auto exc = Find(c_, R"({"_id": "nest"})", R"({"projection": {"a": 0, "_id": 0}})");
  EXPECT_EQ(exc[0].ToJson(), Doc::Json(R"({"n": 9})").ToJson());
  auto arr = Find(c_, R"({"_id": "docs"})", R"({"projection": {"a.b.c": 1, "_id": 0}})");
  EXPECT_EQ(arr[0].ToJson(), Doc::Json(R"({"a": [{"b": {"c": 2}}, {"b": {"c": 3}}]})").ToJson());
  EXPECT_EQ(FindCode(c_, "{}", R"({"projection": {"a": 1, "n": 0}})"), 31254u);
}

}  // namespace
}  // namespace mongotest
