// The query documents that filter tables make, and the map-key escaping.
#include <gtest/gtest.h>

#include "model/model.h"
#include "mongo/map_keys.h"
#include "mongo/query.h"

namespace fendal::mongo {
namespace {

// A filter with one field of each form the tables take.
struct SampleFilter {
  std::optional<std::string> Name;
  std::optional<std::string> Service;
  std::vector<std::string> IDs;
  std::optional<std::string> CreatedByOrOwner;
  std::optional<dao::OwnerUserIDOrOneOfOwnerTeamIDs> Owner;
  std::optional<dao::FieldConditions> Fields;
  std::optional<bool> Visible;
};

// Rows run in array order, and that order decides both the key order of the printed query and
// which value stands when two rows set one key. The Name row comes before the FieldsMap row, so a
// free condition on "name" overwrites the earlier text.
constexpr Condition<SampleFilter> kSampleConditions[] = {
    Equals<&SampleFilter::Name>("name"),
    EqualsOrNil<&SampleFilter::Service>("service"),
    In<&SampleFilter::IDs>("_id"),
    EitherEquals<&SampleFilter::CreatedByOrOwner>("createdBy", "ownerUser"),
    OwnerPair<&SampleFilter::Owner>(),
    FieldsMap<&SampleFilter::Fields>(),
    Equals<&SampleFilter::Visible>("visible"),
};

// The relaxed JSON of the query, or "error: ..." when it is refused. The
// sample's stored keys are a tag's ("name", "description", "htmlColor", ...).
std::string QueryJson(const SampleFilter& f) {
  // Each row reads its own part of the filter and adds to the shared query; the first row that
  // refuses ends the build, so no partial query is printed. The tag's type information supplies
  // the stored keys that free conditions are checked against.
  Query q;
  for (const auto& row : kSampleConditions)
    if (Error err = row.add(f, row, model::Tag::Info(), q)) return "error: " + err.Text();
  Bson out;
  if (Error err = q.Build(&out)) return "error: " + err.Text();
  // The printed text is allocated by libbson and belongs to the caller, so it is copied into a
  // std::string before bson_free releases it.
  char* json = bson_as_relaxed_extended_json(out.get(), nullptr);
  std::string text = json;
  bson_free(json);
  return text;
}

TEST(Query, ConditionsOfEachForm) {
  SampleFilter owner_and_either;
  owner_and_either.CreatedByOrOwner = "u1";
  // Set together with CreatedByOrOwner so that two rows each need an "$or". A document can hold
  // that key once, so the expected query wraps both in "$and"; otherwise one alternative would be
  // lost and the filter would match too much.
  owner_and_either.Owner = dao::OwnerUserIDOrOneOfOwnerTeamIDs{"u2", {"t1"}};
  SampleFilter owner_without_teams;
  owner_without_teams.Owner = dao::OwnerUserIDOrOneOfOwnerTeamIDs{"u2", {}};
  SampleFilter texts;
  texts.Name = "$gt";
  texts.Service = "";
  // The second ID looks like an operator but must stay an element of the "$in" list.
  texts.IDs = {"a", "$ne"};
  texts.Visible = false;
  SampleFilter nil;
  nil.Name = dao::kNilValue;
  nil.Service = dao::kNilValue;
  SampleFilter fields;
  fields.Fields = dao::FieldConditions{{"name", model::Any("x")}, {"description", model::Any(dao::kNilValue)}};
  fields.Name = "earlier";  // the name row comes first; Fields sets "name" again and wins
  SampleFilter field_operator;
  // The operator sits one level down, as a key inside the value, so checking only the top-level
  // key "name" would let it through. The case at field_nested_plain has the same shape with the
  // key "a" and must pass.
  field_operator.Fields = dao::FieldConditions{{"name", model::Any(model::AnyMap{{"$ne", model::Any("")}})}};
  SampleFilter field_unknown_key;
  field_unknown_key.Fields = dao::FieldConditions{{"$where", model::Any("1")}};
  SampleFilter field_nested_plain;
  field_nested_plain.Fields = dao::FieldConditions{{"name", model::Any(model::AnyMap{{"a", model::Any("b")}})}};

  struct Case {
    const char* what;
    SampleFilter filter;
    std::string want;
  };
  // The expected texts are compared character by character, including libbson's spacing: an empty
  // array prints as "[  ]" with two spaces.
  const Case cases[] = {
      {"nothing set", {}, "{ }"},
      {"texts stay values; the empty text is a value; false is a value", texts,
       R"({ "name" : "$gt", "service" : "", "_id" : { "$in" : [ "a", "$ne" ] }, "visible" : false })"},
      {"{{nil}} is plain text on an equality, the missing key on a nil-aware key", nil,
       R"({ "name" : "{{nil}}", "service" : { "$exists" : false } })"},
      {"two alternatives are combined, neither replaces the other", owner_and_either,
       R"({ "$and" : [ { "$or" : [ { "createdBy" : "u1" }, { "ownerUser" : "u1" } ] }, )"
       R"({ "$or" : [ { "ownerUser" : "u2" }, { "ownerTeam" : { "$in" : [ "t1" ] } } ] } ] })"},
      {"an owner without teams names no team", owner_without_teams,
       R"({ "$or" : [ { "ownerUser" : "u2" }, { "ownerTeam" : { "$in" : [  ] } } ] })"},
      {"free conditions: a later row under the same key wins; {{nil}} is the missing key", fields,
       R"({ "name" : "x", "description" : { "$exists" : false } })"},
      {"a plain nested document is a value", field_nested_plain, R"({ "name" : { "a" : "b" } })"},
      {"a free value holding an operator is refused", field_operator,
       "error: a condition on \"name\" holds an operator"},
      {"a free key that names no stored field is refused", field_unknown_key,
       "error: \"$where\" is not a stored field of Tag"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryJson(c.filter), c.want) << c.what;
}

TEST(MapKeys, EscapeAndRestore) {
  using model::Any;
  using model::AnyList;
  using model::AnyMap;
  const std::string fw = std::string(kEscapedDot);
  // The sample has dotted keys at the top level, in a nested map and in a map inside a list. The
  // first two are escaped, while "in.list" is expected unchanged because the encoding does not go
  // into lists. The empty value under "plain" must survive as well.
  const AnyMap written = {
      {"a.b", Any(AnyMap{{"c.d", Any(int32_t{1})}, {"plain", Any()}})},
      {"list", Any(AnyList{Any(AnyMap{{"in.list", Any("kept")}})})},
      {"x", Any("y")},
  };
  AnyMap stored = written;
  EncodeMapForStorage(stored);
  const AnyMap want_stored = {
      {"a" + fw + "b", Any(AnyMap{{"c" + fw + "d", Any(int32_t{1})}, {"plain", Any()}})},
      {"list", Any(AnyList{Any(AnyMap{{"in.list", Any("kept")}})})},
      {"x", Any("y")},
  };
  EXPECT_EQ(stored, want_stored);
  // Decoding works in place on the encoded map and must give back the original, so "a.b" and the
  // nested "c.d" return with their dots.
  DecodeMapFromStorage(stored);
  EXPECT_EQ(stored, written);

  // An escaped key replaces a key already stored under the escaped form; a
  // key written with the full-width stop reads back with ".".
  AnyMap clash = {{"k.1", Any("dotted")}, {"k" + fw + "1", Any("escaped")}};
  // Both keys end up as the same stored key, so two entries become one, and the value of the
  // dotted key is the one kept.
  EncodeMapForStorage(clash);
  EXPECT_EQ(clash, (AnyMap{{"k" + fw + "1", Any("dotted")}}));
  // This key never had a dot, yet it reads back as "v.2": decoding cannot tell an escaped dot from
  // a full-width stop that was written as such.
  AnyMap full_width = {{"v" + fw + "2", Any(int64_t{2})}};
  DecodeMapFromStorage(full_width);
  EXPECT_EQ(full_width, (AnyMap{{"v.2", Any(int64_t{2})}}));

  // An absent map must stay absent through both calls rather than turn into an empty map.
  model::OptAnyMap absent;
  EncodeMapForStorage(absent);
  DecodeMapFromStorage(absent);
  EXPECT_FALSE(absent.has_value());
}

}  // namespace
}  // namespace fendal::mongo
