// Shared helpers for the conformance tests of the Mongo test server, driven through libmongoc.
#pragma once

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace mongotest {

// Owns one bson_t.
class Doc {
 public:
  Doc() : b_(bson_new()) {}
  // Takes ownership of b: the destructor frees it, so the caller must not destroy it as well.
  explicit Doc(bson_t* b) : b_(b) {}
  // Relaxed extended JSON: 1 is an int32, 1.0 a double, {"$numberLong": "1"} an int64.
  // libbson's reader takes {"$type": ...} for legacy binary, so the query operator is read under a
  // stand-in name and renamed afterwards.
  static Doc Json(const std::string& json) {
    std::string text = json;
    bool renamed = false;
    // The search resumes at the position just replaced; the longer name no longer matches the
    // pattern, so the loop moves on to the next occurrence.
    for (size_t at = text.find("\"$type\""); at != std::string::npos; at = text.find("\"$type\"", at)) {
      text.replace(at, 7, "\"$__type\"");
      renamed = true;
    }
    bson_error_t error;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &error);
    // A parse failure marks the test as failed but lets it run on with an empty document, so
    // callers get a usable Doc either way.
    if (!b) {
      ADD_FAILURE() << "bad JSON in test: " << error.message << ": " << json;
      b = bson_new();
    }
    if (renamed) {
      bson_t* out = bson_new();
      bson_iter_t it;
      bson_iter_init(&it, b);
      CopyRenaming(&it, out);
      bson_destroy(b);
      b = out;
    }
    return Doc(b);
  }
  // Appends what is left of `it` to `out`, recursing into documents and arrays so that a renamed
  // operator is restored at any depth. Elements go over one by one, which keeps field order and
  // value types.
  static void CopyRenaming(bson_iter_t* it, bson_t* out) {
    while (bson_iter_next(it)) {
      std::string key = bson_iter_key(it);
      if (key == "$__type") key = "$type";
      if (BSON_ITER_HOLDS_DOCUMENT(it) || BSON_ITER_HOLDS_ARRAY(it)) {
        bool array = BSON_ITER_HOLDS_ARRAY(it);
        bson_t child;
        bson_iter_t sub;
        bson_iter_recurse(it, &sub);
        // Arrays and documents need different begin calls, or an operand list such as that of $in
        // would come out as a plain document. An array's own keys "0", "1", ... are copied like
        // field names.
        if (array) {
          // The child writes into the parent's buffer, so nothing may be appended to `out` until
          // the matching end call.
          bson_append_array_begin(out, key.c_str(), -1, &child);
          CopyRenaming(&sub, &child);
          bson_append_array_end(out, &child);
        } else {
          bson_append_document_begin(out, key.c_str(), -1, &child);
          CopyRenaming(&sub, &child);
          bson_append_document_end(out, &child);
        }
      } else {
        bson_append_value(out, key.c_str(), -1, bson_iter_value(it));
      }
    }
  }
  static Doc Copy(const bson_t* b) { return Doc(bson_copy(b)); }
  // Moving leaves the source with a null pointer, which the destructor and the move assignment
  // check for; a moved-from Doc can only be destroyed or assigned to.
  Doc(Doc&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  Doc& operator=(Doc&& o) noexcept {
    if (this != &o) {
      if (b_) bson_destroy(b_);
      b_ = o.b_;
      o.b_ = nullptr;
    }
    return *this;
  }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  ~Doc() {
    if (b_) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }
  // Canonical form spells out number types, so comparing two of these texts checks field order and
  // number width too: an int32 1 and an int64 1 give different texts.
  std::string ToJson() const {
    char* s = bson_as_canonical_extended_json(b_, nullptr);
    std::string out = s ? s : "";
    bson_free(s);
    return out;
  }
  // The value at a dotted path, or nullptr.
  const bson_value_t* At(const char* path) const {
    // The value returned lives in child_, so the next look-up on the same Doc overwrites it: read
    // or copy it first. Array elements are reached by index, as in "a.0.b".
    if (!bson_iter_init(&iter_, b_) || !bson_iter_find_descendant(&iter_, path, &child_)) return nullptr;
    return bson_iter_value(&child_);
  }
  // BSON_TYPE_EOD stands for a missing path; a field that holds null gives BSON_TYPE_NULL instead.
  bson_type_t TypeAt(const char* path) const {
    const bson_value_t* v = At(path);
    return v ? v->value_type : BSON_TYPE_EOD;
  }
  // Any number type is accepted and a double is truncated, so 5.5 gives 5; use TypeAt when the
  // width matters. A missing or non-numeric value gives -999999.
  int64_t IntAt(const char* path) const {
    const bson_value_t* v = At(path);
    if (!v) return -999999;
    if (v->value_type == BSON_TYPE_INT32) return v->value.v_int32;
    if (v->value_type == BSON_TYPE_INT64) return v->value.v_int64;
    if (v->value_type == BSON_TYPE_DOUBLE) return static_cast<int64_t>(v->value.v_double);
    return -999999;
  }
  std::string StrAt(const char* path) const {
    const bson_value_t* v = At(path);
    return v && v->value_type == BSON_TYPE_UTF8 ? std::string(v->value.v_utf8.str, v->value.v_utf8.len) : "<none>";
  }
  // A field that is present with the value null counts as present.
  bool Has(const char* path) const { return At(path) != nullptr; }

 private:
  bson_t* b_;
  mutable bson_iter_t iter_;
  mutable bson_iter_t child_;
};

inline std::string Url() {
  const char* u = std::getenv("FENDAL_TEST_MONGO_URL");
  return u ? u : "";
}

inline std::string RandomSuffix() {
  static std::mt19937_64 rng{std::random_device{}()};
  // Sixteen hex digits and the terminating zero.
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// One libmongoc client and a database of its own per test, dropped afterwards.
class MongoServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mongoc_init(); }

  // A skip or a failed assertion returns only from this function. A derived SetUp that calls it
  // must check IsSkipped() before using db_, which is still null then.
  void SetUp() override {
    if (Url().empty()) GTEST_SKIP() << "FENDAL_TEST_MONGO_URL is not set";
    client_ = NewClient(UrlOptions());
    ASSERT_NE(client_, nullptr);
    dbname_ = "conf_" + RandomSuffix();
    db_ = mongoc_client_get_database(client_, dbname_.c_str());
  }

  // Also runs after a skipped or failed SetUp, hence the null checks. The client goes last because
  // the database and collection handles refer to it.
  void TearDown() override {
    if (db_) {
      mongoc_database_drop_with_opts(db_, nullptr, nullptr);
      mongoc_database_destroy(db_);
    }
    for (auto* c : colls_) mongoc_collection_destroy(c);
    if (client_) mongoc_client_destroy(client_);
  }

  // Options added to the URL of the test's client.
  virtual std::string UrlOptions() const { return ""; }

  static mongoc_client_t* NewClient(const std::string& extra = "") { return ClientFor(WithOptions(Url(), extra)); }

  // Extends the query string if there is one and starts it otherwise: "x/" with "a=1" gives
  // "x/?a=1", and adding "b=2" to that gives "x/?a=1&b=2".
  static std::string WithOptions(std::string url, const std::string& extra) {
    if (!extra.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + extra;
    return url;
  }

  static mongoc_client_t* ClientFor(const std::string& url) {
    bson_error_t error;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(url.c_str(), &error);
    if (!uri) {
      ADD_FAILURE() << "bad URL " << url << ": " << error.message;
      return nullptr;
    }
    mongoc_client_t* c = mongoc_client_new_from_uri_with_error(uri, &error);
    // The client keeps its own copy of the URI, so this one can go whether or not the client was
    // made.
    mongoc_uri_destroy(uri);
    // With version 2, errors sent by the server carry a domain of their own, apart from those
    // raised in the driver.
    if (c) mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
    return c;
  }

  // The fixture owns the handle and destroys it in TearDown, so tests must not. Each call makes a
  // new handle, even for the same name.
  mongoc_collection_t* Coll(const char* name) {
    mongoc_collection_t* c = mongoc_database_get_collection(db_, name);
    colls_.push_back(c);
    return c;
  }

  void Insert(mongoc_collection_t* c, const std::string& json) {
    Doc d = Doc::Json(json);
    bson_error_t error;
    // A failed assertion leaves only this function; the calling test goes on, and InsertMany still
    // tries the remaining documents.
    ASSERT_TRUE(mongoc_collection_insert_one(c, d.get(), nullptr, nullptr, &error)) << error.message << " " << json;
  }

  void InsertMany(mongoc_collection_t* c, const std::vector<std::string>& docs) {
    for (const auto& j : docs) Insert(c, j);
  }

  // Runs a command on the test database; gives whether it succeeded and fills reply and error.
  bool Command(const std::string& json, Doc* reply, bson_error_t* error) {
    Doc cmd = Doc::Json(json);
    bson_t r;
    // libmongoc initialises the reply on failure too, so it is copied and destroyed without
    // looking at ok. The error is meaningful only when the result is false.
    bool ok = mongoc_database_command_with_opts(db_, cmd.get(), nullptr, nullptr, &r, error);
    *reply = Doc(bson_copy(&r));
    bson_destroy(&r);
    return ok;
  }

  // The server's error code of a command that must fail (0 when it succeeded).
  uint32_t CommandCode(const std::string& json) {
    Doc reply;
    bson_error_t error;
    if (Command(json, &reply, &error)) return 0;
    return error.code;
  }

  std::vector<Doc> Find(mongoc_collection_t* c, const std::string& filter, const std::string& opts = "{}") {
    Doc f = Doc::Json(filter);
    Doc o = Doc::Json(opts);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, f.get(), o.get(), nullptr);
    std::vector<Doc> out;
    // The document belongs to the cursor and is valid only until the next step, so results are
    // copied before they are kept.
    const bson_t* d;
    while (mongoc_cursor_next(cur, &d)) out.push_back(Doc::Copy(d));
    bson_error_t error;
    // The loop ends the same way at the last document and on a failure; only this call tells them
    // apart.
    if (mongoc_cursor_error(cur, &error)) ADD_FAILURE() << "find " << filter << ": " << error.message;
    mongoc_cursor_destroy(cur);
    return out;
  }

  // The failure of a find (code 0 when it ran).
  uint32_t FindCode(mongoc_collection_t* c, const std::string& filter, const std::string& opts = "{}") {
    Doc f = Doc::Json(filter);
    Doc o = Doc::Json(opts);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, f.get(), o.get(), nullptr);
    const bson_t* d;
    // The query is sent by the first step, and a later batch can fail as well, so the cursor is
    // read to its end before the error is asked for.
    while (mongoc_cursor_next(cur, &d)) {
    }
    bson_error_t error;
    uint32_t code = mongoc_cursor_error(cur, &error) ? error.code : 0;
    mongoc_cursor_destroy(cur);
    return code;
  }

  std::vector<Doc> Aggregate(mongoc_collection_t* c, const std::string& pipeline, uint32_t* code = nullptr) {
    Doc p = Doc::Json(pipeline);
    mongoc_cursor_t* cur = mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, p.get(), nullptr, nullptr);
    std::vector<Doc> out;
    const bson_t* d;
    while (mongoc_cursor_next(cur, &d)) out.push_back(Doc::Copy(d));
    bson_error_t error;
    bool failed = mongoc_cursor_error(cur, &error);
    // A caller that passes `code` expects to judge the failure itself; without it, a failure fails
    // the test.
    if (code) *code = failed ? error.code : 0;
    else if (failed) ADD_FAILURE() << "aggregate " << pipeline << ": " << error.message;
    mongoc_cursor_destroy(cur);
    return out;
  }

  // Appends to `b` the array `key` of the int32 values from, from + 1, ... (n of them).
  static void AppendNumbers(bson_t* b, const char* key, int32_t from, int32_t n) {
    bson_t array;
    bson_append_array_begin(b, key, -1, &array);
    char buf[16];
    // The array keys count from 0 whatever the start value: from 5 with n 3 gives "0": 5, "1": 6,
    // "2": 7. With n 0 the array is empty.
    for (int32_t i = 0; i < n; i++) {
      const char* index;
      // The index may point into buf, so buf has to stay untouched until the append has copied the
      // key.
      bson_uint32_to_string(static_cast<uint32_t>(i), &index, buf, sizeof buf);
      bson_append_int32(&array, index, -1, from + i);
    }
    bson_append_array_end(b, &array);
  }

  // The "_id" values of the documents as JSON texts, in order.
  static std::vector<std::string> Ids(const std::vector<Doc>& docs) {
    std::vector<std::string> out;
    // The text drops the type: a string "1", an int32 1 and an int64 1 all give "1", while a
    // double gives "<other>".
    for (const auto& d : docs) {
      const bson_value_t* v = d.At("_id");
      if (!v) {
        out.push_back("<none>");
      } else if (v->value_type == BSON_TYPE_UTF8) {
        out.emplace_back(v->value.v_utf8.str, v->value.v_utf8.len);
      } else if (v->value_type == BSON_TYPE_INT32) {
        out.push_back(std::to_string(v->value.v_int32));
      } else if (v->value_type == BSON_TYPE_INT64) {
        out.push_back(std::to_string(v->value.v_int64));
      } else {
        out.push_back("<other>");
      }
    }
    return out;
  }

  mongoc_client_t* client_ = nullptr;
  mongoc_database_t* db_ = nullptr;
  std::string dbname_;
  std::vector<mongoc_collection_t*> colls_;
};

}  // namespace mongotest
