#pragma once
// Relation metadata: which fields of a record refer to other records, the ids
// they hold (now and in a previous version), which field of the referenced
// kind points back, and field access by name. Everything is read from the
// record kind's field table and its relation tags.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/field_table.h"
#include "model/registry.h"
#include "model/types.h"

namespace fendal::odm::metadata {

// One reference from a record to one record (a single-id field).
struct BelongsTo {
  std::string Name;    // stored key of the referring field
  std::string Target;  // model name of the referenced kind
  std::string ID;      // the referenced id now; empty when the field is empty
  std::optional<std::string> Inverse;  // stored key of the field on the target that points back
  std::string OldID;   // the id of the previous version (deltas only)
};

// References from a record to many records (an id-list field).
struct HasMany {
  std::string Name;
  std::string Target;
  std::optional<std::string> Inverse;
  std::vector<std::string> IDs;     // stored order; empty unless the field is a list of ids
  std::vector<std::string> OldIDs;  // the ids of the previous version (deltas only)
};

// The target kind's relation that points back: at most one of the two is set.
struct InverseRelation {
  std::optional<BelongsTo> belongsTo;
  std::optional<HasMany> hasMany;
  bool Found() const { return belongsTo.has_value() || hasMany.has_value(); }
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

std::vector<BelongsTo> GetBelongsTos(ConstModel model);
std::vector<HasMany> GetHasManys(ConstModel model);
// The relations of `model`, each with OldID / OldIDs from `oldModel` (same kind).
std::vector<BelongsTo> GetBelongsToDeltas(ConstModel oldModel, ConstModel model);
std::vector<HasMany> GetHasManyDeltas(ConstModel oldModel, ConstModel model);

// The relation of the target kind that points back at `sourceModel`'s kind:
// the first candidate whose inverse is the source relation's stored key, else
// the first candidate that declares no inverse. `allModels` must hold the
// target (callers check first); otherwise nothing is found.
InverseRelation FindBelongsToInverse(ConstModel sourceModel, const BelongsTo& sourceBelongsTo,
                                     const std::vector<model::ModelEntry>& allModels = model::AllModels());
InverseRelation FindHasManyInverse(ConstModel sourceModel, const HasMany& sourceHasMany,
                                   const std::vector<model::ModelEntry>& allModels = model::AllModels());

// Stored key of the field with that field name, or empty text.
std::string GetBsonName(const model::RecordInfo& info, std::string_view fieldName);
// Stored key of the first field with that API name and a stored key, or empty text.
std::string GetBsonNameByGrpcName(const model::RecordInfo& info, std::string_view grpcFieldName);
inline std::string GetBsonName(ConstModel m, std::string_view fieldName) { return GetBsonName(*m.info, fieldName); }
inline std::string GetBsonNameByGrpcName(ConstModel m, std::string_view grpcFieldName) {
  return GetBsonNameByGrpcName(*m.info, grpcFieldName);
}

// The text of the named text field; "<invalid Value>" when the kind has none.
std::string GetField(ConstModel model, std::string_view field);
// Stores `value` in the named field, which must be of that type; anything
// else is a programming error ("Cannot set field %s on model %v") and panics.
void SetField(Model model, std::string_view field, const std::string& value);
void SetField(Model model, std::string_view field, const model::Time& value);
// The id-list field named by `hasMany` (stored key and target) now holds its IDs.
void SetHasManyIDs(Model model, const HasMany& hasMany);

std::string ModelNameForModel(ConstModel model);

// The registry entry of a model name in `allModels`, or nullptr.
const model::RecordInfo* FindIn(const std::vector<model::ModelEntry>& allModels, std::string_view name);

}  // namespace fendal::odm::metadata
