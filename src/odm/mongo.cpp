#include "odm/mongo.h"

#include <optional>
#include <unordered_set>

#include "dao/errors.h"
#include "log/logger.h"
#include "model/bson_codec.h"
#include "mongo/cursor.h"
#include "mongo/stored_record.h"
#include "util/id.h"
#include "util/stringarray.h"

namespace fendal::odm::mongo {

using fendal::mongo::Bson;
using fendal::mongo::BsonWriter;
using metadata::ConstModel;
using metadata::Model;
using metadata::Relation;

namespace {

// ------------------------------------------------------------ log lines

// The mapper's debug lines are built, fields and texts, only when they are
// written: related writes are the hot path.
bool Debugging() { return log::Root().Enabled(log::Level::Debug); }

// A record entry: one field named after the record's model name holding its id.
log::Logger RecordEntry(std::string_view model_name, std::string_view id) {
  return log::Root().WithField(std::string(model_name), id);
}
// A target entry adds the target's model name and id (replacing the record's
// field when both names are the same).
log::Logger TargetEntry(std::string_view model_name, std::string_view id, std::string_view target,
                        std::string_view target_id) {
  return RecordEntry(model_name, id).WithField(std::string(target), target_id);
}

// Loops over a caller's lists look at the context every so many steps, so
// that an abandoned call also stops between round trips.
constexpr size_t kContextCheckEvery = 1024;
Error CheckContext(const Conn& conn, size_t step) {
  return step % kContextCheckEvery == 0 ? conn.ctx().Err() : Error();
}

// ------------------------------------------------------------ reads

// The text that `key` of the document {_id: id} of `coll` holds (empty when
// it holds none); nullopt when there is no such document.
Result<std::optional<std::string>> ReadText(const Conn& conn, std::string_view coll, std::string_view id,
                                            std::string_view key) {
  Bson filter, projection;
  filter.Text("_id", id);
  projection.Int32(key, 1);
  auto found = conn.FindOne(coll, filter, &projection);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return std::optional<std::string>();
  bson_iter_t it;
  std::string value;
  if (bson_iter_init_find_w_len(&it, (*found)->get(), key.data(), static_cast<int>(key.size())) &&
      BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t len = 0;
    const char* text = bson_iter_utf8(&it, &len);
    value.assign(text, len);
  }
  return std::optional<std::string>(value);
}

// ------------------------------------------------------------ update documents

// What one operation writes on related records.
struct Stamp {
  model::Time now;
  std::string by;
};

void AppendAudit(BsonWriter& set, const Stamp& s) { set.DateTime("updatedAt", s.now).Text("updatedBy", s.by); }

// One relation with an inverse, seen from the record being written. The
// views point into the field tables and into the caller's record id.
struct Link {
  std::string_view model_name;     // the record's model name
  std::string_view rid;            // the record's id
  std::string_view rel_name;       // stored key of the record's referring field
  bool rel_is_list = false;        // the record's field is an id list
  std::string_view target;         // target model name
  std::string_view target_coll;    // its collection
  std::string_view inv;            // stored key written on the target
  bool inv_is_single = false;      // that field holds one id
  std::string_view account_owner;  // see model::Relation::account_owner
};

// One write on a related record: its filter and its update document.
struct RelatedWrite {
  Bson filter;
  Bson update;
};

// Pointing the target at this record: {"$set": {INV: RID, audit}} for a
// single id; {"$addToSet": {INV: RID}} for a list, with "$set": {audit} beside
// it when `stamp_list` (Update does, Create leaves a list's target unstamped).
// A target adopted by a list that owns it loses its account owner.
void BuildAddingDoc(RelatedWrite& w, const Link& l, std::string_view target_id, const Stamp& s, bool stamp_list) {
  w.filter.Text("_id", target_id);
  if (l.inv_is_single) {
    w.update.Document("$set", [&](BsonWriter& set) {
      set.Text(l.inv, l.rid);
      AppendAudit(set, s);
    });
    if (!l.account_owner.empty()) w.update.Document("$unset", [&](BsonWriter& unset) { unset.Text(l.account_owner, ""); });
    return;
  }
  w.update.Document("$addToSet", [&](BsonWriter& add) { add.Text(l.inv, l.rid); });
  if (stamp_list) w.update.Document("$set", [&](BsonWriter& set) { AppendAudit(set, s); });
}

// Removing: {"$unset": {INV: RID}, "$set": {audit}} or {"$pull": {INV: RID},
// "$set": {audit}}. A single id is removed only while it still names this
// record, so a newer link set by another write survives. `hand_over_to`
// (the soft delete of a list that owns its targets) also makes that account
// the target's owner.
void BuildRemovingDoc(RelatedWrite& w, const Link& l, std::string_view target_id, const Stamp& s,
                      const std::string* hand_over_to) {
  w.filter.Text("_id", target_id);
  if (l.inv_is_single) w.filter.Text(l.inv, l.rid);
  w.update.Document(l.inv_is_single ? "$unset" : "$pull", [&](BsonWriter& remove) { remove.Text(l.inv, l.rid); });
  w.update.Document("$set", [&](BsonWriter& set) {
    if (hand_over_to) set.Text(l.account_owner, *hand_over_to);
    AppendAudit(set, s);
  });
}

// ------------------------------------------------------------ relation upkeep

// The link of a relation that declares an inverse, when the target kind is in
// `all_models` and has a relation pointing back; nullopt otherwise. A target
// missing from `all_models` is reported through `missing_target`.
template <class MissingTarget>
std::optional<Link> LinkOf(ConstModel m, std::string_view rid, const Relation& rel,
                           const std::vector<model::ModelEntry>& all_models, MissingTarget&& missing_target) {
  if (!rel.HasInverse()) return std::nullopt;
  const model::RecordInfo* ti = metadata::FindIn(all_models, rel.Target);
  if (!ti) {
    missing_target(rel.Target);
    return std::nullopt;
  }
  std::optional<Relation> inverse = metadata::FindInverse(m, rel, all_models);
  if (!inverse) return std::nullopt;
  return Link{.model_name = m.info->model_name,
              .rid = rid,
              .rel_name = rel.Name,
              .rel_is_list = rel.HasMany,
              .target = ti->model_name,
              .target_coll = model::CollectionOf(*ti),
              .inv = rel.Inverse,
              .inv_is_single = !inverse->HasMany,
              .account_owner = rel.AccountOwner};
}

// Sends one write on a related record; one that matched is noted on the
// connection as a change of that record.
Result<int64_t> Send(const Conn& conn, const Link& l, std::string_view target_id, const RelatedWrite& w) {
  auto reply = conn.UpdateOne(l.target_coll, w.filter, w.update);
  if (!reply.ok()) return reply.error();
  if (reply->matched > 0) conn.Changed(l.target, target_id);
  return reply->matched;
}

// Sends a removing document; a miss counts as already removed (the related
// record is gone or, for a single id, points elsewhere already). Returns
// whether a document matched.
Result<bool> Remove(const Conn& conn, const Link& l, std::string_view target_id, const Stamp& s,
                    const std::string* hand_over_to = nullptr) {
  RelatedWrite w;
  BuildRemovingDoc(w, l, target_id, s, hand_over_to);
  auto matched = Send(conn, l, target_id, w);
  if (!matched.ok()) return matched.error();
  if (*matched > 0) return true;
  if (Debugging()) {
    const std::string target(l.target);
    TargetEntry(l.model_name, l.rid, l.target, target_id)
        .Debug(l.inv_is_single ? "Referenced " + target + " not found or no longer points back; nothing to remove"
                               : "Referenced " + target + " not found; nothing to remove");
  }
  return false;
}

// Sends a write that points the target's single-id inverse at this record. The
// record the target pointed at before (a record of this kind) loses the target
// from its referring field in the same transaction, so the target never sits
// on two holders at once. Returns the matched count of the write.
Result<int64_t> SendPointing(const Conn& conn, const Link& l, std::string_view target_id, const RelatedWrite& w,
                             const Stamp& s) {
  std::optional<std::string> previous;
  if (l.inv_is_single) {
    auto prev = ReadText(conn, l.target_coll, target_id, l.inv);
    if (!prev.ok()) return prev.error();
    previous = *prev;
  }
  auto matched = Send(conn, l, target_id, w);
  if (!matched.ok() || *matched == 0 || !previous || previous->empty() || *previous == l.rid) return matched;

  // The previous holder is of this record's kind and refers to the target
  // through this relation's field.
  const Link back{.model_name = l.target,
                  .rid = target_id,
                  .rel_name = {},
                  .rel_is_list = false,
                  .target = l.model_name,
                  .target_coll = CollectionForModel(l.model_name),
                  .inv = l.rel_name,
                  .inv_is_single = !l.rel_is_list,
                  .account_owner = {}};
  auto removed = Remove(conn, back, *previous, s);
  if (!removed.ok()) return removed.error();
  if (*removed && Debugging())
    TargetEntry(l.model_name, l.rid, l.target, target_id)
        .WithField("previous", *previous)
        .Debug("Removed fk from previous " + std::string(l.model_name));
  return matched;
}

// The record's id (the start-up check sees that every kind has one).
std::string& IdOf(Model m) {
  const model::FieldInfo* f = m.info->audit.id;
  if (!f) metadata::CannotSetField(m, "ID");
  return *model::StringField(*f, m.record);
}

}  // namespace

std::string_view CollectionForModel(std::string_view model_name) { return model::CollectionName(model_name); }

// ------------------------------------------------------------ FindByID

Error FindByID(const Conn& conn, Model m, const std::string& id) {
  model::RecordPtr work = m.info->New();
  if (Error err = DecodeByID(conn, {m.info, work.get()}, id)) return err;
  m.info->copy(m.record, work.get());
  return {};
}

Error DecodeByID(const Conn& conn, Model m, const std::string& id) {
  Bson filter;
  filter.Text("_id", id);
  auto found = conn.ReadOne(model::CollectionOf(*m.info), filter,
                            [&](const bson_t* doc) { return fendal::mongo::DecodeStored(*m.info, doc, m.record); });
  if (!found.ok()) return found.error();
  return *found ? Error() : dao::ErrNotFound;
}

// ------------------------------------------------------------ ValidateForeignKeys

Error ValidateForeignKeys(const Conn& conn, Model m) {
  std::vector<Relation> rels = metadata::GetRelations(m);

  // One query per referenced collection, each id asked once: which exist.
  struct Lookup {
    std::string_view coll;
    std::vector<std::string> ids;
    std::unordered_set<std::string> asked;
    std::unordered_set<std::string> found;
  };
  std::vector<Lookup> lookups;
  std::vector<size_t> lookup_of(rels.size());
  for (size_t i = 0; i < rels.size(); ++i) {
    if (rels[i].IDs.empty()) continue;
    const std::string_view coll = CollectionForModel(rels[i].Target);
    size_t k = 0;
    while (k < lookups.size() && lookups[k].coll != coll) ++k;
    if (k == lookups.size()) lookups.push_back(Lookup{coll, {}, {}, {}});
    Lookup& l = lookups[k];
    for (size_t j = 0; j < rels[i].IDs.size(); ++j) {
      if (Error err = CheckContext(conn, j)) return err;
      if (l.asked.insert(rels[i].IDs[j]).second) l.ids.push_back(rels[i].IDs[j]);
    }
    lookup_of[i] = k;
  }
  for (Lookup& l : lookups) {
    Bson filter, opts;
    filter.Document("_id", [&](BsonWriter& in) { in.Texts("$in", l.ids); });
    opts.Document("projection", [](BsonWriter& p) { p.Int32("_id", 1); });
    auto cursor = conn.Find(l.coll, filter, opts);
    if (!cursor.ok()) return cursor.error();
    Error err = fendal::mongo::ForEach(conn.ctx(), std::move(*cursor), [&](const bson_t* doc) -> Error {
      bson_iter_t it;
      if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_UTF8(&it)) {
        uint32_t len = 0;
        const char* id = bson_iter_utf8(&it, &len);
        l.found.emplace(id, len);
      }
      return {};
    });
    if (err) return err;
  }

  // Single ids come first: the first missing one refuses the record. A list
  // keeps, in order, the ids that name a record.
  for (size_t i = 0; i < rels.size(); ++i) {
    Relation& rel = rels[i];
    if (rel.IDs.empty()) continue;
    const Lookup& l = lookups[lookup_of[i]];
    if (!rel.HasMany) {
      if (l.found.count(rel.ID())) continue;
      if (Debugging())
        log::Root().WithField("model", rel.Target).WithField("id", rel.ID()).Debug(
            "Failed validating belongsTo foreign key");
      return dao::ErrForeignKeyNotFound;
    }
    std::vector<std::string> kept;
    kept.reserve(rel.IDs.size());
    for (size_t j = 0; j < rel.IDs.size(); ++j) {
      if (Error err = CheckContext(conn, j)) return err;
      std::string& id = rel.IDs[j];
      if (l.found.count(id)) {
        kept.push_back(std::move(id));
        continue;
      }
      if (Debugging())
        log::Root().WithField("model", rel.Target).WithField("id", id).Debug(
            "Failed validating hasMany foreign key; removing it");
    }
    const bool dropped = kept.size() != rel.IDs.size();
    rel.IDs = std::move(kept);
    if (dropped) metadata::SetRelationIDs(m, rel);
  }
  return {};
}

// ------------------------------------------------------------ Create

Error Create(const Conn& conn, Model m, const std::vector<model::ModelEntry>& all_models) {
  model::RecordPtr work = m.info->Clone(m.record);
  Model w = metadata::Of(work);
  if (Error err = ValidateForeignKeys(conn, w)) return err;
  const model::AuditFields& audit = m.info->audit;
  std::string& id = IdOf(w);
  if (id.empty()) id = NewID();
  const std::string rid = id;
  Stamp stamp{model::Time::Now(), std::string(model::kSystemCreatorID)};
  if (audit.created_at) *model::TimeField(*audit.created_at, w.record) = stamp.now;
  if (audit.created_by) {
    const std::string* creator = model::StringField(*audit.created_by, w.record);
    if (creator && !creator->empty()) stamp.by = *creator;
  }
  const std::string_view model_name = m.info->model_name;

  {
    Bson doc;
    if (Error err = model::EncodeBson(*m.info, w.record, doc.get())) return err;
    auto inserted = conn.InsertOne(model::CollectionOf(*m.info), doc.get());
    if (!inserted.ok()) return inserted.error();
  }
  if (Debugging()) RecordEntry(model_name, rid).Debug("Created");

  auto missing_target = [&](std::string_view target) {
    RecordEntry(model_name, rid)
        .Error("Model " + std::string(m.info->type_name) + " references a non-existent target " + std::string(target));
  };
  for (const Relation& rel : metadata::GetRelations(w)) {
    // A single-id relation needs an id; a list is looked at even when empty.
    if (!rel.HasMany && rel.IDs.empty()) continue;
    std::optional<Link> link = LinkOf(w, rid, rel, all_models, missing_target);
    if (!link) continue;
    for (const std::string& target_id : rel.IDs) {
      RelatedWrite wr;
      BuildAddingDoc(wr, *link, target_id, stamp, false);
      auto matched = SendPointing(conn, *link, target_id, wr, stamp);
      if (!matched.ok()) return matched.error();
      const std::string target(link->target);
      if (*matched == 0) {
        // A missing single-id target is an error worth its line; a list's is not.
        if (!rel.HasMany) TargetEntry(model_name, rid, target, target_id).Error("Failed locating referenced " + target);
        else if (Debugging()) TargetEntry(model_name, rid, target, target_id).Debug("Failed locating referenced " + target);
        return dao::ErrForeignKeyNotFound;
      }
      if (Debugging()) TargetEntry(model_name, rid, target, target_id).Debug("Updated " + target + " fk");
    }
  }

  m.info->copy(m.record, work.get());
  return {};
}

// ------------------------------------------------------------ Update

Error Update(const Conn& conn, ConstModel old_model, Model m, const std::string& current_user_id,
             const std::vector<model::ModelEntry>& all_models) {
  model::RecordPtr work = m.info->Clone(m.record);
  Model w = metadata::Of(work);
  if (Error err = ValidateForeignKeys(conn, w)) return err;
  const model::AuditFields& audit = m.info->audit;
  Stamp stamp{model::Time::Now(), current_user_id};
  if (audit.updated_at) *model::TimeField(*audit.updated_at, w.record) = stamp.now;
  if (audit.updated_by) *model::StringField(*audit.updated_by, w.record) = current_user_id;
  const std::string rid = IdOf(w);
  const std::string_view model_name = m.info->model_name;

  {
    Bson doc, filter;
    if (Error err = model::EncodeBson(*m.info, w.record, doc.get())) return err;
    filter.Text("_id", rid);
    auto replaced = conn.ReplaceOne(model::CollectionOf(*m.info), filter, doc.get());
    if (!replaced.ok()) return replaced.error();
    if (replaced->matched == 0) return dao::ErrNotFound;
  }
  if (Debugging()) RecordEntry(model_name, rid).Debug("Updated");

  auto missing_target = [&](std::string_view target) {
    RecordEntry(model_name, rid)
        .Error("Model " + std::string(model_name) + " references a non-existent target " + std::string(target));
  };
  for (const Relation& rel : metadata::GetRelationDeltas(old_model, w)) {
    std::optional<Link> link = LinkOf(w, rid, rel, all_models, missing_target);
    if (!link) continue;
    // A single id logs a target entry, and only for a write that matched; a
    // list logs a record entry for every id it handles.
    auto updated = [&](const std::string& target_id) {
      if (!Debugging()) return;
      (rel.HasMany ? RecordEntry(model_name, rid) : TargetEntry(model_name, rid, link->target, target_id))
          .Debug("Updated fk");
    };
    // The ids the record left, then the ids it took, each once.
    for (const std::string& gone : stringarray::Unique(stringarray::Delete(rel.OldIDs, rel.IDs, true), true)) {
      auto removed = Remove(conn, *link, gone, stamp);
      if (!removed.ok()) return removed.error();
      if (*removed || rel.HasMany) updated(gone);
    }
    for (const std::string& added : stringarray::Unique(stringarray::Delete(rel.IDs, rel.OldIDs, true), true)) {
      RelatedWrite wr;
      BuildAddingDoc(wr, *link, added, stamp, true);
      auto matched = SendPointing(conn, *link, added, wr, stamp);
      if (!matched.ok()) return matched.error();
      // A single id must find its target, and so must a list inverse
      // ("$addToSet"); a single-id inverse of a list may be gone.
      if (*matched == 0 && (!rel.HasMany || !link->inv_is_single))
        return Error::New("Failed locating fk " + std::string(link->target));
      updated(added);
    }
  }

  m.info->copy(m.record, work.get());
  return {};
}

// ------------------------------------------------------------ DeleteSoftlyByID

Error DeleteSoftlyByID(const Conn& conn, ConstModel m, const std::string& id, const std::string& current_user_id,
                       const std::vector<model::ModelEntry>& all_models) {
  Stamp stamp{model::Time::Now(), current_user_id};
  {
    Bson filter, update;
    filter.Text("_id", id);
    update.Document("$set", [&](BsonWriter& set) {
      set.DateTime("deletedAt", stamp.now).Text("deletedBy", current_user_id);
    });
    auto matched = conn.UpdateOne(model::CollectionOf(*m.info), filter, update);
    if (!matched.ok()) return matched.error();
    if (matched->matched == 0) return dao::ErrNotFound;
  }

  auto missing_target = [&](std::string_view target) {
    log::Root().Error("Model " + std::string(m.info->type_name) + " references a non-existent target " +
                      std::string(target));
  };
  for (const Relation& rel : metadata::GetRelations(m)) {
    if (!rel.HasMany && rel.IDs.empty()) continue;
    std::optional<Link> link = LinkOf(m, id, rel, all_models, missing_target);
    if (!link) continue;
    const std::string* hand_over_to = rel.AccountOwner.empty() ? nullptr : &current_user_id;
    for (const std::string& target_id : rel.IDs) {
      auto removed = Remove(conn, *link, target_id, stamp, hand_over_to);
      if (!removed.ok()) return removed.error();
      if (*removed && Debugging())
        log::Root().WithField(std::string(link->target), target_id).Debug("Updated " + std::string(link->target) + " fk");
    }
  }
  return {};
}

}  // namespace fendal::odm::mongo
