#include "odm/metadata.h"

#include <bson/bson.h>

#include "log/logger.h"
#include "model/bson_codec.h"

namespace fendal::odm::metadata {
namespace {

struct TagPart {
  std::string_view name;
  std::string_view value;
};

// Splits a relation tag into its parts. Every part must hold "="; the value is
// the text after the first "=" up to the next one. Tags are fixed when the
// program is built, so a malformed one is a programming error.
std::vector<TagPart> SplitTag(std::string_view tag) {
  std::vector<TagPart> parts;
  const bool ok = model::ForEachTagPart(tag, [&](std::string_view name, std::string_view value) {
    parts.push_back({name, value.substr(0, value.find('='))});
    return true;
  });
  if (!ok) log::Root().Panic("Malformed tag");
  return parts;
}

// The stored key of a field (the part before any comma).
std::string StoredKey(const model::FieldInfo& f) { return std::string(f.bson_key.substr(0, f.bson_key.find(','))); }

// The relations of `m` whose tag names the target under `targetPart`
// ("belongsTo" or "hasMany"); `readIDs(rel, f)` fills in the ids field f holds.
template <class Rel, class ReadIDs>
std::vector<Rel> RelationsOf(ConstModel m, std::string_view targetPart, ReadIDs readIDs) {
  std::vector<Rel> out;
  for (const model::FieldInfo& f : m.info->fields) {
    if (f.relation.empty()) continue;
    Rel rel;
    rel.Name = StoredKey(f);
    for (const TagPart& p : SplitTag(f.relation)) {
      if (p.name == targetPart) {
        rel.Target = std::string(p.value);
        readIDs(rel, f);
      } else if (p.name == "inverse") {
        rel.Inverse = std::string(p.value);
      }
    }
    if (!rel.Target.empty()) out.push_back(std::move(rel));
  }
  return out;
}

// `rels` with `takeOld(rel, old)` applied for the relation of `olds` stored under the same key.
template <class Rel, class TakeOld>
std::vector<Rel> WithOld(std::vector<Rel> rels, const std::vector<Rel>& olds, TakeOld takeOld) {
  for (Rel& r : rels)
    for (const Rel& o : olds)
      if (o.Name == r.Name) {
        takeOld(r, o);
        break;
      }
  return rels;
}

}  // namespace

const model::RecordInfo* FindIn(const std::vector<model::ModelEntry>& allModels, std::string_view name) {
  for (const auto& e : allModels)
    if (e.name == name) return e.info;
  return nullptr;
}

std::vector<BelongsTo> GetBelongsTos(ConstModel m) {
  return RelationsOf<BelongsTo>(m, "belongsTo", [&](BelongsTo& rel, const model::FieldInfo& f) {
    const std::string* id = model::StringField(f, m.record);
    rel.ID = id ? *id : std::string();
  });
}

std::vector<HasMany> GetHasManys(ConstModel m) {
  return RelationsOf<HasMany>(m, "hasMany", [&](HasMany& rel, const model::FieldInfo& f) {
    // Only list fields hold ids; a "hasMany" tag on a text field lists none.
    const model::OptStrings* ids = model::StringListField(f, m.record);
    rel.IDs = ids && *ids ? **ids : std::vector<std::string>();
  });
}

std::vector<BelongsTo> GetBelongsToDeltas(ConstModel oldModel, ConstModel m) {
  return WithOld(GetBelongsTos(m), GetBelongsTos(oldModel), [](BelongsTo& r, const BelongsTo& o) { r.OldID = o.ID; });
}

std::vector<HasMany> GetHasManyDeltas(ConstModel oldModel, ConstModel m) {
  return WithOld(GetHasManys(m), GetHasManys(oldModel), [](HasMany& r, const HasMany& o) { r.OldIDs = o.IDs; });
}

namespace {

InverseRelation FindInverse(ConstModel source, const std::string& name, const std::string& target,
                            const std::vector<model::ModelEntry>& allModels) {
  InverseRelation out;
  const model::RecordInfo* targetInfo = FindIn(allModels, target);
  if (!targetInfo) return out;
  const std::string sourceName(source.info->model_name);
  // Only the target kind's tags are read (the ids stay empty), so no record of
  // that kind is made.
  const ConstModel tags{targetInfo, nullptr};
  auto noIDs = [](auto&, const model::FieldInfo&) {};
  std::vector<BelongsTo> belongs;
  for (BelongsTo& b : RelationsOf<BelongsTo>(tags, "belongsTo", noIDs))
    if (b.Target == sourceName) belongs.push_back(std::move(b));
  std::vector<HasMany> hass;
  for (HasMany& h : RelationsOf<HasMany>(tags, "hasMany", noIDs))
    if (h.Target == sourceName) hass.push_back(std::move(h));

  for (auto& b : belongs)
    if (b.Inverse && *b.Inverse == name) return {std::move(b), std::nullopt};
  for (auto& h : hass)
    if (h.Inverse && *h.Inverse == name) return {std::nullopt, std::move(h)};
  for (auto& b : belongs)
    if (!b.Inverse) return {std::move(b), std::nullopt};
  for (auto& h : hass)
    if (!h.Inverse) return {std::nullopt, std::move(h)};
  return out;
}

}  // namespace

InverseRelation FindBelongsToInverse(ConstModel sourceModel, const BelongsTo& rel,
                                     const std::vector<model::ModelEntry>& allModels) {
  return FindInverse(sourceModel, rel.Name, rel.Target, allModels);
}

InverseRelation FindHasManyInverse(ConstModel sourceModel, const HasMany& rel,
                                   const std::vector<model::ModelEntry>& allModels) {
  return FindInverse(sourceModel, rel.Name, rel.Target, allModels);
}

std::string GetBsonName(const model::RecordInfo& info, std::string_view fieldName) {
  for (const model::FieldInfo& f : info.fields)
    if (f.name == fieldName && !f.bson_key.empty()) return StoredKey(f);
  return {};
}

std::string GetBsonNameByGrpcName(const model::RecordInfo& info, std::string_view grpcFieldName) {
  for (const model::FieldInfo& f : info.fields) {
    if (f.api_name.empty() || f.bson_key.empty()) continue;
    if (f.api_name.substr(0, f.api_name.find(',')) == grpcFieldName)
      return StoredKey(f);
  }
  return {};
}

std::string GetField(ConstModel m, std::string_view field) {
  const model::FieldInfo* f = m.info->Field(field);
  if (!f) return "<invalid Value>";
  const std::string* s = model::StringField(*f, m.record);
  return s ? *s : std::string("<invalid Value>");
}

namespace {

[[noreturn]] void CannotSet(ConstModel m, std::string_view field) {
  std::string rendered;
  model::BsonDoc doc;
  if (!model::EncodeBson(*m.info, m.record, doc.get())) rendered = doc.Json();
  std::string msg = "Cannot set field " + std::string(field) + " on model " + rendered;
  log::Root().Panic(msg);
}

}  // namespace

void SetField(Model m, std::string_view field, const std::string& value) {
  const model::FieldInfo* f = m.info->Field(field);
  std::string* s = f ? model::StringField(*f, m.record) : nullptr;
  if (!s) CannotSet(m, field);
  *s = value;
}

void SetField(Model m, std::string_view field, const model::Time& value) {
  const model::FieldInfo* f = m.info->Field(field);
  model::Time* t = f ? model::TimeField(*f, m.record) : nullptr;
  if (!t) CannotSet(m, field);
  *t = value;
}

void SetHasManyIDs(Model m, const HasMany& hasMany) {
  for (const model::FieldInfo& f : m.info->fields) {
    if (f.relation.empty() || StoredKey(f) != hasMany.Name) continue;
    for (const TagPart& p : SplitTag(f.relation)) {
      if (p.name == "hasMany" && p.value == hasMany.Target) {
        if (model::OptStrings* l = model::StringListField(f, m.record)) *l = hasMany.IDs;
      }
    }
  }
}

std::string ModelNameForModel(ConstModel m) { return std::string(m.info->model_name); }

}  // namespace fendal::odm::metadata
