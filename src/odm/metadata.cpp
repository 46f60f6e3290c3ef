/*
 * Reads and writes a record's relation fields through its kind's field table. Read turns one field
 * into a Relation, and ForEachRelationField fixes the order in which the fields are visited; the
 * Get functions and FindInverse are built on these two. The setters look fields up in the same
 * table and change the record in place.
 */
#include "odm/metadata.h"

#include <bson/bson.h>

#include "log/logger.h"
#include "model/bson_codec.h"

namespace fendal::odm::metadata {
namespace {

// The relation field `f` declares, with the ids it holds in `record` (none
// when `record` is null).
Relation Read(const model::FieldInfo& f, const void* record) {
  const model::Relation& r = f.relation;
  // Filled by position, so it must follow the member order of Relation. The names are views and
  // rely on the table's text staying alive, while the ids are copied.
  Relation rel{f.bson_key, r.target, r.inverse, r.has_many, {}, {}, r.account_owner};
  if (!record) return rel;
  if (r.has_many) {
    // Only list fields hold ids; a "hasMany" tag on a text field lists none.
    if (const model::OptStrings* ids = model::StringListField(f, record); ids && *ids) rel.IDs = **ids;
  } else if (const std::string* id = model::StringField(f, record); id && !id->empty()) {
    rel.IDs.push_back(*id);
  }
  return rel;
}

// Calls fn(f) for every field of `info` with a relation: the single-id ones
// in field order, then the lists, or only one of the two forms.
enum class Forms { kBoth, kSingle, kList };
template <class Fn>
void ForEachRelationField(const model::RecordInfo& info, Forms forms, Fn&& fn) {
  // Two passes over the table put every single-id field before the first list, wherever they stand
  // in the record.
  for (bool list : {false, true}) {
    if ((list && forms == Forms::kSingle) || (!list && forms == Forms::kList)) continue;
    for (const model::FieldInfo& f : info.fields)
      if (f.relation && f.relation.has_many == list) fn(f);
  }
}

std::vector<Relation> RelationsOf(ConstModel m, Forms forms) {
  std::vector<Relation> out;
  ForEachRelationField(*m.info, forms, [&](const model::FieldInfo& f) { out.push_back(Read(f, m.record)); });
  return out;
}

}  // namespace

const std::string& Relation::Empty() {
  static const std::string kEmpty;
  return kEmpty;
}

const model::RecordInfo* FindIn(const std::vector<model::ModelEntry>& all_models, std::string_view name) {
  for (const auto& e : all_models)
    if (e.name == name) return e.info;
  return nullptr;
}

std::vector<Relation> GetRelations(ConstModel m) { return RelationsOf(m, Forms::kBoth); }
std::vector<Relation> GetBelongsTos(ConstModel m) { return RelationsOf(m, Forms::kSingle); }
std::vector<Relation> GetHasManys(ConstModel m) { return RelationsOf(m, Forms::kList); }

std::vector<Relation> GetRelationDeltas(ConstModel old_model, ConstModel m) {
  // Both records are of one kind, so each relation's counterpart is the one
  // read from the same field.
  std::vector<Relation> out;
  // Only the new model's table is used for both records, so an old record of another kind would be
  // read through the wrong fields. A null old record gives empty OldIDs.
  ForEachRelationField(*m.info, Forms::kBoth, [&](const model::FieldInfo& f) {
    out.push_back(Read(f, m.record));
    out.back().OldIDs = Read(f, old_model.record).IDs;
  });
  return out;
}

std::optional<Relation> FindInverse(ConstModel source_model, const Relation& relation,
                                    const std::vector<model::ModelEntry>& all_models) {
  const model::RecordInfo* target = FindIn(all_models, relation.Target);
  if (!target) return std::nullopt;
  const model::FieldInfo* declared = nullptr;
  const model::FieldInfo* undeclared = nullptr;
  ForEachRelationField(*target, Forms::kBoth, [&](const model::FieldInfo& f) {
    if (f.relation.target != source_model.info->model_name) return;
    // The walk cannot stop early, so the null checks keep the first candidate of each sort.
    // Suppose the relation is stored as "user_id": a field declaring "user_id" as its inverse wins
    // even over an earlier field that declares none.
    if (!declared && f.relation.inverse == relation.Name) declared = &f;
    if (!undeclared && f.relation.inverse.empty()) undeclared = &f;
  });
  // Read without a record, as only the field's description is wanted.
  if (const model::FieldInfo* f = declared ? declared : undeclared) return Read(*f, nullptr);
  return std::nullopt;
}

std::string GetField(ConstModel m, std::string_view field) {
  const model::FieldInfo* f = m.info->Field(field);
  // The same text stands for an unknown field and for one that is not text, so callers cannot tell
  // the two apart.
  if (!f) return "<invalid Value>";
  const std::string* s = model::StringField(*f, m.record);
  return s ? *s : std::string("<invalid Value>");
}

void CannotSetField(ConstModel m, std::string_view field) {
  std::string rendered;
  model::BsonDoc doc;
  if (!model::EncodeBson(*m.info, m.record, doc.get())) rendered = doc.Json();
  std::string msg = "Cannot set field " + std::string(field) + " on model " + rendered;
  // The function is declared noreturn, so it relies on Panic not coming back.
  log::Root().Panic(msg);
}

void SetField(Model m, std::string_view field, const std::string& value) {
  const model::FieldInfo* f = m.info->Field(field);
  std::string* s = f ? model::StringField(*f, m.record) : nullptr;
  // Covers both an unknown name and a field of another type. The write below needs no check of its
  // own because this call does not return.
  if (!s) CannotSetField(m, field);
  *s = value;
}

void SetField(Model m, std::string_view field, const model::Time& value) {
  const model::FieldInfo* f = m.info->Field(field);
  model::Time* t = f ? model::TimeField(*f, m.record) : nullptr;
  if (!t) CannotSetField(m, field);
  *t = value;
}

void SetRelationIDs(Model m, const Relation& relation) {
  for (const model::FieldInfo& f : m.info->fields) {
    if (f.bson_key != relation.Name || !f.relation.has_many || f.relation.target != relation.Target) continue;
    // An empty IDs stores a list that is present but empty, not an unset one. A "hasMany" field
    // that is not a list gives null here and is left alone.
    if (model::OptStrings* l = model::StringListField(f, m.record)) *l = relation.IDs;
  }
}

std::string ModelNameForModel(ConstModel m) { return std::string(m.info->model_name); }

}  // namespace fendal::odm::metadata
