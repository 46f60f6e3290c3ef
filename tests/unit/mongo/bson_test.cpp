// The BSON builder for filters, update documents and options.
#include "mongo/bson.h"

#include <gtest/gtest.h>

#include <string>

namespace fendal::mongo {
namespace {

TEST(Bson, BuildsNestedDocumentsAndArrays) {
  Bson update;
  update.Document("$set", [](BsonWriter& set) {
    set.Text("name", "n").Int32("i", 7).Int64("l", 1LL << 40).Bool("b", true).Null("gone");
    set.DateTime("at", model::Time::FromUnix(1614834367, 123456789));
  });
  update.Document("$pull", [](BsonWriter& pull) { pull.Texts("ids", {"a", "b"}); });
  update.Array("pipeline", [](BsonArray& a) {
    a.Document([](BsonWriter& stage) { stage.Document("$match", [](BsonWriter& m) { m.Text("_id", "x"); }); });
    a.Text("t");
  });
  EXPECT_FALSE(update.Check());
  EXPECT_EQ(update.Json(),
            R"({ "$set" : { "name" : "n", "i" : { "$numberInt" : "7" }, "l" : { "$numberLong" : "1099511627776" }, )"
            R"("b" : true, "gone" : null, "at" : { "$date" : { "$numberLong" : "1614834367123" } } }, )"
            R"("$pull" : { "ids" : [ "a", "b" ] }, )"
            R"("pipeline" : [ { "$match" : { "_id" : "x" } }, "t" ] })");
  Bson copy;
  copy.Document("whole", update.get());
  bson_iter_t it, child;
  ASSERT_TRUE(bson_iter_init_find(&it, copy.get(), "whole"));
  ASSERT_TRUE(bson_iter_recurse(&it, &child));
  ASSERT_TRUE(bson_iter_find(&child, "$pull"));
}

// An id from a request travels whole: a NUL inside it does not cut it short.
TEST(Bson, TextsKeepEmbeddedNuls) {
  const std::string id("t1\0x", 4);
  Bson filter;
  filter.Text("_id", id);
  filter.Texts("list", {id});
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, filter.get(), "_id"));
  uint32_t len = 0;
  const char* got = bson_iter_utf8(&it, &len);
  EXPECT_EQ(std::string(got, len), id);
  EXPECT_FALSE(filter.Check());
}

// A document that could not be built whole is refused rather than sent with
// a condition missing.
TEST(Bson, AFailedAppendIsRemembered) {
  Bson filter;
  filter.Text("_id", "a");
  filter.Document("nested", [](BsonWriter& w) { w.Text(std::string_view("k\0y", 3), "v"); });
  EXPECT_TRUE(filter.Check());
  Bson time;
  model::Time far;
  far.seconds = INT64_MAX;  // beyond what 64 bits of milliseconds hold
  time.DateTime("at", far);
  EXPECT_TRUE(time.Check());
}

}  // namespace
}  // namespace fendal::mongo
