#pragma once
// The query document of a list, and the conditions a kind's filter table is
// made of.
//
// A kind describes its filter once, as a table of conditions in the order the
// query takes them (see mongo_daos/standard_dao.h for a whole kind):
//
//   inline constexpr Condition<dao::TemplateFilter> kTemplateConditions[] = {
//       EqualsOrNil<&dao::TemplateFilter::Name>("name"),
//       EqualsOrNil<&dao::TemplateFilter::ServiceID>("service"),
//   };
//
// Values from a filter only ever become values of the query: texts are
// appended as texts (one that starts with "$" is still a text), lists as
// arrays of texts, so a caller cannot turn a condition into an operator.
// Stored keys come from the table, never from the caller, except the free
// conditions of a `Fields` map, whose keys must name stored fields of the
// record.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dao/filters.h"
#include "model/field_table.h"
#include "mongo/bson.h"
#include "util/error.h"

namespace fendal::mongo {

// An unordered query document under construction. A key set again keeps the
// value set last. The alternatives of AnyOf are kept apart: one becomes
// "$or", several are combined with "$and", so no alternative replaces
// another.
class Query {
 public:
  void Text(std::string_view key, std::string_view value);
  void Bool(std::string_view key, bool value);
  void Null(std::string_view key);  // matches null or a missing key
  void Exists(std::string_view key, bool exists);
  void In(std::string_view key, const std::vector<std::string>& values);
  // A free-form value: anything but a document holding an operator ("$" key),
  // at any depth; such a value is refused.
  Error Value(std::string_view key, const model::Any& value);
  // Any other value under `key`, written by fill(BsonWriter&, key).
  template <class Fill>
  void Set(std::string_view key, Fill&& fill) {
    fill(Entry(key), key);
  }
  // Alternatives: fill(BsonArray&) appends one document per alternative.
  template <class Fill>
  void AnyOf(Fill&& fill) {
    auto clause = std::make_unique<Bson>();
    clause->Array("$or", std::forward<Fill>(fill));
    any_of_.push_back(std::move(clause));
  }

  // The document: every key, then "$or" or "$and" of the alternatives.
  Error Build(Bson* out) const;

 private:
  Bson& Entry(std::string_view key);

  std::vector<std::pair<std::string, std::unique_ptr<Bson>>> entries_;
  std::vector<std::unique_ptr<Bson>> any_of_;
};

// One row of a kind's filter table: adds the condition of one filter field
// (when it is set) under its stored key. `record` is the kind's field table,
// for the rows that check keys against it.
template <class F>
struct Condition {
  std::string_view key;
  std::string_view other_key;
  Error (*add)(const F& filter, const Condition& row, const model::RecordInfo& record, Query& q);
};

namespace query_internal {

template <class M>
struct MemberOf;
template <class F, class T>
struct MemberOf<T F::*> {
  using Filter = F;
  using Type = T;
};
template <auto M>
using FilterOf = typename MemberOf<decltype(M)>::Filter;

Error AddFields(const dao::FieldConditions& fields, const model::RecordInfo& record, Query& q);
void AddOwnerPair(const dao::OwnerUserIDOrOneOfOwnerTeamIDs& owner, Query& q);

}  // namespace query_internal

// The stored key equals the field's value (an optional text or flag); the
// empty text is a value, "{{nil}}" is plain text.
template <auto M>
constexpr Condition<query_internal::FilterOf<M>> Equals(std::string_view key) {
  using F = query_internal::FilterOf<M>;
  return {key, {}, [](const F& f, const Condition<F>& row, const model::RecordInfo&, Query& q) -> Error {
            const auto& v = f.*M;
            if (!v) return {};
            if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, bool>) q.Bool(row.key, *v);
            else q.Text(row.key, *v);
            return {};
          }};
}

// As Equals, but "{{nil}}" selects the records that lack the key.
template <auto M>
constexpr Condition<query_internal::FilterOf<M>> EqualsOrNil(std::string_view key) {
  using F = query_internal::FilterOf<M>;
  return {key, {}, [](const F& f, const Condition<F>& row, const model::RecordInfo&, Query& q) -> Error {
            const std::optional<std::string>& v = f.*M;
            if (!v) return {};
            if (*v == dao::kNilValue) q.Exists(row.key, false);
            else q.Text(row.key, *v);
            return {};
          }};
}

// The stored key is one of the listed texts; an empty list sets nothing.
template <auto M>
constexpr Condition<query_internal::FilterOf<M>> In(std::string_view key) {
  using F = query_internal::FilterOf<M>;
  return {key, {}, [](const F& f, const Condition<F>& row, const model::RecordInfo&, Query& q) -> Error {
            const std::vector<std::string>& v = f.*M;
            if (!v.empty()) q.In(row.key, v);
            return {};
          }};
}

// Either stored key equals the field's value (an optional text).
template <auto M>
constexpr Condition<query_internal::FilterOf<M>> EitherEquals(std::string_view key, std::string_view other_key) {
  using F = query_internal::FilterOf<M>;
  return {key, other_key, [](const F& f, const Condition<F>& row, const model::RecordInfo&, Query& q) -> Error {
            const std::optional<std::string>& v = f.*M;
            if (!v) return {};
            q.AnyOf([&](BsonArray& alternatives) {
              alternatives.Document([&](BsonWriter& w) { w.Text(row.key, *v); });
              alternatives.Document([&](BsonWriter& w) { w.Text(row.other_key, *v); });
            });
            return {};
          }};
}

// OwnerUserIDOrOneOfOwnerTeamIDs: owned by the account ("ownerUser") or by
// one of the teams ("ownerTeam"); an empty team list names no team.
template <auto M>
constexpr Condition<query_internal::FilterOf<M>> OwnerPair() {
  using F = query_internal::FilterOf<M>;
  return {"ownerUser", "ownerTeam", [](const F& f, const Condition<F>&, const model::RecordInfo&, Query& q) -> Error {
            const std::optional<dao::OwnerUserIDOrOneOfOwnerTeamIDs>& v = f.*M;
            if (v) query_internal::AddOwnerPair(*v, q);
            return {};
          }};
}

// A map of free conditions (stored key -> value): each key must name a stored
// field of the record, "{{nil}}" selects records that lack it, any other
// value must equal the stored one.
template <auto M>
constexpr Condition<query_internal::FilterOf<M>> FieldsMap() {
  using F = query_internal::FilterOf<M>;
  return {{}, {}, [](const F& f, const Condition<F>&, const model::RecordInfo& record, Query& q) -> Error {
            const std::optional<dao::FieldConditions>& v = f.*M;
            return v ? query_internal::AddFields(*v, record, q) : Error();
          }};
}

// A condition a kind writes itself.
template <class F>
constexpr Condition<F> Custom(Error (*add)(const F& filter, const Condition<F>& row, const model::RecordInfo& record,
                                           Query& q)) {
  return {{}, {}, add};
}

// The projection of a list: each key must be a stored key of the record (a
// projection never names anything else); an empty projection reads whole
// documents and adds nothing to `opts`.
Error AppendProjection(const dao::Projection& projection, const model::RecordInfo& record, Bson& opts);

}  // namespace fendal::mongo
