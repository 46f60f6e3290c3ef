#pragma once
// Relation metadata: which fields of a record refer to other records, the ids
// they hold (now and in a previous version), which field of the referenced
// kind points back, and field access by name. Everything is read from the
// record kind's field table, whose relations were read from their tags while
// compiling; nothing here parses a tag.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/field_table.h"
#include "model/registry.h"
#include "model/types.h"

namespace fendal::odm::metadata {

// One relation of a record: a field that refers to one record ("belongsTo")
// or to a list of records ("hasMany").
struct Relation {
  std::string_view Name;     // stored key of the referring field
  std::string_view Target;   // model name of the referenced kind
  std::string_view Inverse;  // stored key of the target's field that points back; empty: none declared
  bool HasMany = false;      // a list of ids rather than one id
  // The ids the record holds now, in stored order: for one id, that id or
  // nothing when the field is empty; for a list, nothing unless the field is
  // a list of ids.
  std::vector<std::string> IDs;
  std::vector<std::string> OldIDs;  // the ids of the previous version (deltas only)
  // See model::Relation::account_owner.
  std::string_view AccountOwner;

  bool HasInverse() const { return !Inverse.empty(); }
  // The one id of a single-id relation (empty text when none).
  const std::string& ID() const { return IDs.empty() ? Empty() : IDs.front(); }
  const std::string& OldID() const { return OldIDs.empty() ? Empty() : OldIDs.front(); }

 private:
  static const std::string& Empty();
};

// A record of any kind: its table and the record itself.
struct ConstModel {
  const model::RecordInfo* info;
  const void* record;
};
struct Model {
  const model::RecordInfo* info;
  void* record;
  operator ConstModel() const { return {info, record}; }  // NOLINT
};
template <class T>
  requires requires { T::Info(); }
ConstModel Of(const T& record) {
  return {&T::Info(), &record};
}
template <class T>
  requires requires { T::Info(); }
Model Of(T& record) {
  return {&T::Info(), &record};
}
inline ConstModel Of(const model::RecordPtr& p) { return {&p.info(), p.get()}; }
inline Model Of(model::RecordPtr& p) { return {&p.info(), p.get()}; }

// The relations of `model`: the single-id ones in field order, then the
// id-list ones in field order (the order in which the mapper visits them).
std::vector<Relation> GetRelations(ConstModel model);
// Only the single-id ones, and only the id-list ones.
std::vector<Relation> GetBelongsTos(ConstModel model);
std::vector<Relation> GetHasManys(ConstModel model);
// The relations of `model`, each with OldIDs from `old_model` (same kind).
std::vector<Relation> GetRelationDeltas(ConstModel old_model, ConstModel model);

// The relation of the target kind that points back at `source_model`'s kind
// through `relation`: among the target's relations whose target is the
// source kind (its single-id ones first, then its lists), the first whose
// inverse is the relation's stored key, else the first that declares no
// inverse. `all_models` must hold the target (callers check first);
// otherwise none is found. Its IDs are empty.
std::optional<Relation> FindInverse(ConstModel source_model, const Relation& relation,
                                    const std::vector<model::ModelEntry>& all_models = model::AllModels());

// The text of the named text field; "<invalid Value>" when the kind has none.
std::string GetField(ConstModel model, std::string_view field);
// Stores `value` in the named field, which must be of that type; anything
// else is a programming error ("Cannot set field %s on model %v") and panics.
void SetField(Model model, std::string_view field, const std::string& value);
void SetField(Model model, std::string_view field, const model::Time& value);
// Reports that the kind of `model` has no writable field `field` (the
// message above) and panics.
[[noreturn]] void CannotSetField(ConstModel model, std::string_view field);
// The id-list field named by `relation` (stored key and target) now holds
// its IDs; nothing changes for a relation of another form or target.
void SetRelationIDs(Model model, const Relation& relation);

std::string ModelNameForModel(ConstModel model);

// The registry entry of a model name in `all_models`, or nullptr.
const model::RecordInfo* FindIn(const std::vector<model::ModelEntry>& all_models, std::string_view name);

}  // namespace fendal::odm::metadata
