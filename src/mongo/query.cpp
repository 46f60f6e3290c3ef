/*
 * Builds the filter and projection documents of queries. A Query keeps one small document per key
 * plus a list of any-of clauses, and Build joins them into one document in which all of them must
 * hold. Conditions given by callers are checked on the way in: AddFields and AppendProjection take
 * only keys the record stores, and Value refuses operators inside free-form values. Errors noted
 * while a piece was written come out in Build, so its result has to be checked before the document
 * is used.
 */
#include "mongo/query.h"

#include "model/field_ops.h"
#include "util/status_code.h"

namespace fendal::mongo {
namespace {

// A free-form value holds an operator when one of its maps, at any depth, has
// a key starting with "$".
bool HoldsOperator(const model::Any& value) {
  if (const auto* map = value.Get<model::AnyMap>()) {
    // Only keys count, not texts: {"a": [{"$gt": 1}]} is found through the list, while {"a":
    // "$gt"} is plain data.
    for (const auto& [k, v] : *map)
      if ((!k.empty() && k[0] == '$') || HoldsOperator(v)) return true;
  } else if (const auto* list = value.Get<model::AnyList>()) {
    for (const auto& v : *list)
      if (HoldsOperator(v)) return true;
  }
  return false;
}

bool StoredKey(std::string_view key, const model::RecordInfo& record) {
  return !key.empty() && key[0] != '$' && record.FieldByBsonKey(key) != nullptr;
}

}  // namespace

Bson& Query::Entry(std::string_view key) {
  // A key set again replaces its earlier condition but keeps its place: Text("a", "x") followed by
  // Exists("a", false) leaves only the $exists.
  for (auto& [k, doc] : entries_) {
    if (k == key) {
      doc = std::make_unique<Bson>();
      return *doc;
    }
  }
  entries_.emplace_back(std::string(key), std::make_unique<Bson>());
  return *entries_.back().second;
}

void Query::Text(std::string_view key, std::string_view value) { Entry(key).Text(key, value); }
void Query::Bool(std::string_view key, bool value) { Entry(key).Bool(key, value); }
void Query::Null(std::string_view key) { Entry(key).Null(key); }

void Query::Exists(std::string_view key, bool exists) {
  Entry(key).Document(key, [&](BsonWriter& w) { w.Bool("$exists", exists); });
}

void Query::In(std::string_view key, const std::vector<std::string>& values) {
  Entry(key).Document(key, [&](BsonWriter& w) { w.Texts("$in", values); });
}

Error Query::Value(std::string_view key, const model::Any& value) {
  // Checked before Entry, which would already have dropped the key's earlier condition.
  if (HoldsOperator(value))
    return Error::Status(code::kInvalidArgument, "a condition on \"" + std::string(key) + "\" holds an operator");
  Bson& entry = Entry(key);
  return model::AppendAny(entry.get(), key.data(), static_cast<int>(key.size()), value);
}

Error Query::Build(Bson* out) const {
  for (const auto& [key, doc] : entries_) {
    if (Error err = doc->Check()) return err;
    if (!bson_concat(out->get(), doc->get())) return Error::New("cannot build the query document");
  }
  // A single clause joins the top level as it is; two or more become elements of one $and. With
  // none nothing is added, since the server refuses an empty $and.
  if (any_of_.size() == 1) {
    if (Error err = any_of_[0]->Check()) return err;
    if (!bson_concat(out->get(), any_of_[0]->get())) return Error::New("cannot build the query document");
  } else if (any_of_.size() > 1) {
    for (const auto& clause : any_of_)
      if (Error err = clause->Check()) return err;
    out->Array("$and", [&](BsonArray& all) {
      for (const auto& clause : any_of_) all.Document(clause->get());
    });
  }
  return out->Check();
}

namespace query_internal {

Error AddFields(const dao::FieldConditions& fields, const model::RecordInfo& record, Query& q) {
  for (const auto& [key, value] : fields) {
    if (!StoredKey(key, record))
      return Error::Status(code::kInvalidArgument, "\"" + key + "\" is not a stored field of " +
                                                       std::string(record.type_name));
    const auto* text = value.Get<model::AnyText>();
    // The nil text asks for records without the field, not for ones that hold this text.
    if (text && *text == dao::kNilValue) {
      q.Exists(key, false);
    } else if (Error err = q.Value(key, value)) {
      return err;
    }
  }
  return {};
}

void AddOwnerPair(const dao::OwnerUserIDOrOneOfOwnerTeamIDs& owner, Query& q) {
  q.AnyOf([&](BsonArray& alternatives) {
    alternatives.Document([&](BsonWriter& w) { w.Text("ownerUser", owner.UserID); });
    alternatives.Document([&](BsonWriter& w) {
      // With no teams the $in list is empty and matches nothing, which leaves the user alternative
      // alone.
      w.Document("ownerTeam", [&](BsonWriter& in) { in.Texts("$in", owner.TeamIDs); });
    });
  });
}

}  // namespace query_internal

Error AppendProjection(const dao::Projection& projection, const model::RecordInfo& record, Bson& opts) {
  if (projection.empty()) return {};
  // Every key is checked before the first write, so a refused projection leaves opts as it was.
  for (const auto& [key, include] : projection)
    if (!StoredKey(key, record))
      return Error::Status(code::kInvalidArgument, "\"" + key + "\" is not a stored field of " +
                                                       std::string(record.type_name));
  opts.Document("projection", [&](BsonWriter& p) {
    for (const auto& [key, include] : projection) p.Int32(key, include);
  });
  return opts.Check();
}

}  // namespace fendal::mongo
