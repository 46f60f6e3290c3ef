#include "odm/mongo.h"

#include <optional>
#include <type_traits>

#include "dao/errors.h"
#include "log/logger.h"
#include "model/bson_codec.h"
#include "util/id.h"
#include "util/stringarray.h"

namespace fendal::odm::mongo {

using metadata::BelongsTo;
using metadata::ConstModel;
using metadata::HasMany;
using metadata::InverseRelation;
using metadata::Model;

namespace {

// ------------------------------------------------------------ driver helpers

class Collection {
 public:
  Collection(mongoc_database_t* db, const std::string& name) : c_(mongoc_database_get_collection(db, name.c_str())) {}
  ~Collection() { mongoc_collection_destroy(c_); }
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  mongoc_collection_t* get() const { return c_; }

 private:
  mongoc_collection_t* c_;
};

class Bson {
 public:
  Bson() { bson_init(&b_); }
  ~Bson() { bson_destroy(&b_); }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  bson_t* get() { return &b_; }
  const bson_t* get() const { return &b_; }

 private:
  bson_t b_;
};

Error DriverError(const bson_error_t& e) { return Error::New(e.message); }

// A failed command; a conflict with a concurrent transaction keeps its label.
Error DriverError(const bson_error_t& e, const bson_t* reply) {
  if (reply && mongoc_error_has_label(reply, "TransientTransactionError"))
    return Error::Wrap(ErrTransientTransaction, e.message);
  return DriverError(e);
}

// The operation options: the caller's session, when there is one.
Error SessionOpts(const Context& ctx, bson_t* opts) {
  if (Error err = ctx.Err()) return err;
  if (!ctx.Session()) return {};
  bson_error_t e;
  if (!mongoc_client_session_append(ctx.Session(), opts, &e)) return DriverError(e);
  return {};
}

// Text values go in with their length: an id from a request may hold a NUL,
// and cutting it there would name another record.
void AppendText(bson_t* doc, const std::string& key, const std::string& value) {
  bson_append_utf8(doc, key.c_str(), static_cast<int>(key.size()), value.data(), static_cast<int>(value.size()));
}
void AppendID(bson_t* doc, const std::string& id) { AppendText(doc, "_id", id); }
void AppendTime(bson_t* doc, const char* key, const model::Time& t) { BSON_APPEND_DATE_TIME(doc, key, t.UnixMillis()); }

// The first document matching `filter`, restricted to `projection` when given;
// nullopt when none matches.
Result<std::optional<model::BsonDoc>> FindOne(const Context& ctx, mongoc_database_t* db, const std::string& coll,
                                              const bson_t* filter, const bson_t* projection) {
  Bson opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  if (projection) BSON_APPEND_DOCUMENT(opts.get(), "projection", projection);
  if (Error err = SessionOpts(ctx, opts.get())) return err;
  Collection c(db, coll);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c.get(), filter, opts.get(), nullptr);
  const bson_t* doc = nullptr;
  std::optional<model::BsonDoc> found;
  if (mongoc_cursor_next(cursor, &doc)) found.emplace(bson_copy(doc));
  bson_error_t e;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor, &e, &reply)) {
    Error err = DriverError(e, reply);
    mongoc_cursor_destroy(cursor);
    return err;
  }
  mongoc_cursor_destroy(cursor);
  return found;
}

Result<bool> Exists(const Context& ctx, mongoc_database_t* db, const std::string& coll, const std::string& id) {
  Bson filter, projection;
  AppendID(filter.get(), id);
  BSON_APPEND_INT32(projection.get(), "_id", 1);
  auto found = FindOne(ctx, db, coll, filter.get(), projection.get());
  if (!found.ok()) return found.error();
  return found->has_value();
}

int64_t MatchedCount(const bson_t* reply) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, "matchedCount")) return bson_iter_as_int64(&it);
  return 0;
}

// Runs one write on `coll` with the session options: `write(collection, opts,
// reply, error)` is a driver call such as mongoc_collection_update_one. The
// server's reply is left in `reply`.
template <class Write>
Error WriteOne(const Context& ctx, mongoc_database_t* db, const std::string& coll, Bson& reply, Write&& write) {
  Bson opts;
  if (Error err = SessionOpts(ctx, opts.get())) return err;
  Collection c(db, coll);
  bson_error_t e;
  // The reply is initialised by the driver in every case.
  bson_destroy(reply.get());
  if (!write(c.get(), opts.get(), reply.get(), &e)) return DriverError(e, reply.get());
  return {};
}

// UpdateOne; the number of matched documents.
Result<int64_t> UpdateOne(const Context& ctx, mongoc_database_t* db, const std::string& coll, const bson_t* filter,
                          const bson_t* update) {
  Bson reply;
  Error err = WriteOne(ctx, db, coll, reply,
                       [&](mongoc_collection_t* c, const bson_t* opts, bson_t* r, bson_error_t* e) {
                         return mongoc_collection_update_one(c, filter, update, opts, r, e);
                       });
  if (err) return err;
  return MatchedCount(reply.get());
}

// ------------------------------------------------------------ log entries

// A record entry: one field named after the record's model name holding its id.
log::Logger RecordEntry(std::string_view modelName, const std::string& id) {
  return log::Root().WithField(std::string(modelName), id);
}
// A target entry adds the target's model name and id (replacing the record's
// field when both names are the same).
log::Logger TargetEntry(std::string_view modelName, const std::string& id, const std::string& target,
                        const std::string& targetID) {
  return RecordEntry(modelName, id).WithField(target, targetID);
}

// ------------------------------------------------------------ update documents

// What one operation writes on related records.
struct Stamp {
  model::Time now;
  std::string by;
};

void AppendAudit(bson_t* set, const Stamp& s) {
  AppendTime(set, "updatedAt", s.now);
  AppendText(set, "updatedBy", s.by);
}

// One write on a related record: its filter and its update document.
struct RelatedWrite {
  Bson filter;
  Bson update;
};

// Pointing the target at this record: {"$set": {INV: RID, audit}} for a
// single id; {"$addToSet": {INV: RID}} for a list, with "$set": {audit} beside
// it when `stampList` (Update does, Create leaves a list's target unstamped).
void BuildAddingDoc(RelatedWrite& w, bool single, const std::string& inv, const std::string& rid,
                    const std::string& target, const Stamp& s, bool stampList) {
  AppendID(w.filter.get(), target);
  bson_t child;
  if (single) {
    BSON_APPEND_DOCUMENT_BEGIN(w.update.get(), "$set", &child);
    AppendText(&child, inv, rid);
    AppendAudit(&child, s);
    bson_append_document_end(w.update.get(), &child);
    return;
  }
  BSON_APPEND_DOCUMENT_BEGIN(w.update.get(), "$addToSet", &child);
  AppendText(&child, inv, rid);
  bson_append_document_end(w.update.get(), &child);
  if (!stampList) return;
  BSON_APPEND_DOCUMENT_BEGIN(w.update.get(), "$set", &child);
  AppendAudit(&child, s);
  bson_append_document_end(w.update.get(), &child);
}

// Removing: {"$unset": {INV: RID}, "$set": {audit}} or {"$pull": {INV: RID},
// "$set": {audit}}. A single id is removed only while it still names this
// record, so a newer link set by another write survives. `ownerTo` (team
// soft delete) also hands the record to that account.
void BuildRemovingDoc(RelatedWrite& w, bool single, const std::string& inv, const std::string& rid,
                      const std::string& target, const Stamp& s, const std::string* ownerTo = nullptr) {
  AppendID(w.filter.get(), target);
  if (single) AppendText(w.filter.get(), inv, rid);
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(w.update.get(), single ? "$unset" : "$pull", &child);
  AppendText(&child, inv, rid);
  bson_append_document_end(w.update.get(), &child);
  BSON_APPEND_DOCUMENT_BEGIN(w.update.get(), "$set", &child);
  if (ownerTo) AppendText(&child, "ownerUser", *ownerTo);
  AppendAudit(&child, s);
  bson_append_document_end(w.update.get(), &child);
}

// ------------------------------------------------------------ relation upkeep

// One relation with an inverse, seen from the record being written.
struct Link {
  std::string modelName;       // the record's model name
  std::string rid;             // the record's id
  std::string relName;         // stored key of the record's referring field
  bool relIsList = false;      // the record's field is an id list
  std::string target;          // target model name
  std::string targetColl;      // its collection
  std::string inv;             // stored key written on the target
  bool invIsSingle = false;    // that field holds one id
};

// The link of a relation that declares an inverse, when the target kind is in
// `allModels` and has a relation pointing back; nullopt otherwise. A target
// missing from `allModels` is reported through `missingTarget`.
template <class Rel, class MissingTarget>
std::optional<Link> LinkOf(ConstModel m, const std::string& rid, const Rel& rel,
                           const std::vector<model::ModelEntry>& allModels, MissingTarget&& missingTarget) {
  if (!rel.Inverse) return std::nullopt;
  const model::RecordInfo* ti = metadata::FindIn(allModels, rel.Target);
  if (!ti) {
    missingTarget(rel.Target);
    return std::nullopt;
  }
  constexpr bool kList = std::is_same_v<Rel, HasMany>;
  InverseRelation found;
  if constexpr (kList) found = metadata::FindHasManyInverse(m, rel, allModels);
  else found = metadata::FindBelongsToInverse(m, rel, allModels);
  if (!found.Found()) return std::nullopt;
  Link l;
  l.modelName = std::string(m.info->model_name);
  l.rid = rid;
  l.relName = rel.Name;
  l.relIsList = kList;
  l.target = std::string(ti->model_name);
  l.targetColl = CollectionForModel(l.target);
  l.inv = *rel.Inverse;
  l.invIsSingle = found.belongsTo.has_value();
  return l;
}

Result<int64_t> Send(const Context& ctx, mongoc_database_t* db, const std::string& coll, const RelatedWrite& w) {
  return UpdateOne(ctx, db, coll, w.filter.get(), w.update.get());
}

// A removal that matched nothing: the related record is gone (or, for a
// single id, points elsewhere already), so there is nothing left to remove.
void LogNothingToRemove(const Link& l, const std::string& targetID) {
  TargetEntry(l.modelName, l.rid, l.target, targetID)
      .Debug(l.invIsSingle ? "Referenced " + l.target + " not found or no longer points back; nothing to remove"
                           : "Referenced " + l.target + " not found; nothing to remove");
}

// Sends a removing document; a miss counts as already removed. Returns
// whether a document matched.
Result<bool> Remove(const Context& ctx, mongoc_database_t* db, const Link& l, const std::string& targetID,
                    const Stamp& s, const std::string* ownerTo = nullptr) {
  RelatedWrite w;
  BuildRemovingDoc(w, l.invIsSingle, l.inv, l.rid, targetID, s, ownerTo);
  auto matched = Send(ctx, db, l.targetColl, w);
  if (!matched.ok()) return matched.error();
  if (*matched == 0) {
    LogNothingToRemove(l, targetID);
    return false;
  }
  return true;
}

// The text that `key` of the document {_id: id} holds; nullopt when there is
// no such document.
Result<std::optional<std::string>> ReadText(const Context& ctx, mongoc_database_t* db, const std::string& coll,
                                            const std::string& id, const std::string& key) {
  Bson filter, projection;
  AppendID(filter.get(), id);
  BSON_APPEND_INT32(projection.get(), key.c_str(), 1);
  auto found = FindOne(ctx, db, coll, filter.get(), projection.get());
  if (!found.ok()) return found.error();
  if (!found->has_value()) return std::optional<std::string>();
  bson_iter_t it;
  std::string value;
  if (bson_iter_init_find(&it, (*found)->get(), key.c_str()) && BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t len = 0;
    const char* text = bson_iter_utf8(&it, &len);
    value.assign(text, len);
  }
  return std::optional<std::string>(value);
}

// Sends a write that points the target's single-id inverse at this record. The
// record the target pointed at before (a record of this kind) loses the target
// from its referring field in the same transaction, so the target never sits
// on two holders at once. Returns the matched count of the write.
Result<int64_t> SendPointing(const Context& ctx, mongoc_database_t* db, const Link& l, const std::string& targetID,
                             const RelatedWrite& w, const Stamp& s) {
  std::optional<std::string> previous;
  if (l.invIsSingle) {
    auto prev = ReadText(ctx, db, l.targetColl, targetID, l.inv);
    if (!prev.ok()) return prev.error();
    previous = *prev;
  }
  auto matched = Send(ctx, db, l.targetColl, w);
  if (!matched.ok() || *matched == 0 || !previous || previous->empty() || *previous == l.rid) return matched;

  // The previous holder is of this record's kind and refers to the target
  // through this relation's field.
  Link back;
  back.modelName = l.target;
  back.rid = targetID;
  back.target = l.modelName;
  back.targetColl = CollectionForModel(l.modelName);
  back.inv = l.relName;
  back.invIsSingle = !l.relIsList;
  auto removed = Remove(ctx, db, back, *previous, s);
  if (!removed.ok()) return removed.error();
  if (*removed) TargetEntry(l.modelName, l.rid, l.target, targetID).WithField("previous", *previous)
                    .Debug("Removed fk from previous " + l.modelName);
  return matched;
}

}  // namespace

std::string CollectionForModel(std::string_view modelName) { return model::CollectionName(modelName); }

bool FailTransactionCallback(const Error& err, bson_t** reply, bson_error_t* error) {
  bson_set_error(error, MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG, "%s", err.Text().c_str());
  if (reply && IsTransientTransactionError(err))
    *reply = BCON_NEW("errorLabels", "[", BCON_UTF8("TransientTransactionError"), "]");
  return false;
}

// ------------------------------------------------------------ FindByID

Error FindByID(const Context& ctx, mongoc_database_t* db, Model m, const std::string& id) {
  Bson filter;
  AppendID(filter.get(), id);
  auto found = FindOne(ctx, db, CollectionForModel(m.info->model_name), filter.get(), nullptr);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return dao::ErrNotFound;
  model::RecordPtr work = m.info->New();
  if (Error err = model::DecodeBson(*m.info, (*found)->get(), work.get())) return err;
  m.info->copy(m.record, work.get());
  return {};
}

// ------------------------------------------------------------ ValidateForeignKeys

Error ValidateForeignKeys(const Context& ctx, mongoc_database_t* db, Model m) {
  for (const BelongsTo& b : metadata::GetBelongsTos(m)) {
    if (b.ID.empty()) continue;
    auto ok = Exists(ctx, db, CollectionForModel(b.Target), b.ID);
    if (!ok.ok()) return ok.error();
    if (!*ok) {
      log::Root().WithField("model", b.Target).WithField("id", b.ID).Debug("Failed validating belongsTo foreign key");
      return dao::ErrForeignKeyNotFound;
    }
  }
  for (HasMany& h : metadata::GetHasManys(m)) {
    if (h.IDs.empty()) continue;
    const std::vector<std::string> asRead = h.IDs;
    for (const std::string& id : asRead) {
      auto ok = Exists(ctx, db, CollectionForModel(h.Target), id);
      if (!ok.ok()) return ok.error();
      if (*ok) continue;
      log::Root().WithField("model", h.Target).WithField("id", id).Debug(
          "Failed validating hasMany foreign key; removing it");
      h.IDs = stringarray::Delete(h.IDs, {id}, true);
      metadata::SetHasManyIDs(m, h);
    }
  }
  return {};
}

// ------------------------------------------------------------ Create

Error Create(const Context& ctx, mongoc_database_t* db, Model m, const std::vector<model::ModelEntry>& allModels) {
  model::RecordPtr work = m.info->Clone(m.record);
  Model w = metadata::Of(work);
  if (Error err = ValidateForeignKeys(ctx, db, w)) return err;
  if (metadata::GetField(w, "ID").empty()) metadata::SetField(w, "ID", NewID());
  const std::string rid = metadata::GetField(w, "ID");
  Stamp stamp{model::Time::Now(), kSystemCreatorID};
  if (m.info->Field("CreatedAt")) metadata::SetField(w, "CreatedAt", stamp.now);
  if (const model::FieldInfo* f = m.info->Field("CreatedByUserID")) {
    const std::string* creator = model::StringField(*f, w.record);
    if (creator && !creator->empty()) stamp.by = *creator;
  }
  const std::string modelName(m.info->model_name);

  {
    model::BsonDoc doc;
    if (Error err = model::EncodeBson(*m.info, w.record, doc.get())) return err;
    Bson reply;
    Error err = WriteOne(ctx, db, CollectionForModel(modelName), reply,
                         [&](mongoc_collection_t* c, const bson_t* opts, bson_t* r, bson_error_t* e) {
                           return mongoc_collection_insert_one(c, doc.get(), opts, r, e);
                         });
    if (err) return err;
  }
  RecordEntry(modelName, rid).Debug("Created");

  const std::string typeName(m.info->type_name);
  auto missingTarget = [&](const std::string& target) {
    RecordEntry(modelName, rid).Error("Model " + typeName + " references a non-existent target " + target);
  };
  for (const BelongsTo& b : metadata::GetBelongsTos(w)) {
    if (b.ID.empty()) continue;
    std::optional<Link> link = LinkOf(w, rid, b, allModels, missingTarget);
    if (!link) continue;
    const Link& l = *link;
    RelatedWrite wr;
    BuildAddingDoc(wr, l.invIsSingle, l.inv, rid, b.ID, stamp, false);
    auto matched = SendPointing(ctx, db, l, b.ID, wr, stamp);
    if (!matched.ok()) return matched.error();
    if (*matched == 0) {
      TargetEntry(modelName, rid, l.target, b.ID).Error("Failed locating referenced " + l.target);
      return dao::ErrForeignKeyNotFound;
    }
    TargetEntry(modelName, rid, l.target, b.ID).Debug("Updated " + l.target + " fk");
  }

  for (const HasMany& h : metadata::GetHasManys(w)) {
    std::optional<Link> link = LinkOf(w, rid, h, allModels, missingTarget);
    if (!link) continue;
    const Link& l = *link;
    for (const std::string& id : h.IDs) {
      RelatedWrite wr;
      BuildAddingDoc(wr, l.invIsSingle, l.inv, rid, id, stamp, false);
      auto matched = SendPointing(ctx, db, l, id, wr, stamp);
      if (!matched.ok()) return matched.error();
      if (*matched == 0) {
        TargetEntry(modelName, rid, l.target, id).Debug("Failed locating referenced " + l.target);
        return dao::ErrForeignKeyNotFound;
      }
      TargetEntry(modelName, rid, l.target, id).Debug("Updated " + l.target + " fk");
    }
  }

  m.info->copy(m.record, work.get());
  return {};
}

// ------------------------------------------------------------ Update

Error Update(const Context& ctx, mongoc_database_t* db, ConstModel oldModel, Model m, const std::string& currentUserID,
             const std::vector<model::ModelEntry>& allModels) {
  model::RecordPtr work = m.info->Clone(m.record);
  Model w = metadata::Of(work);
  if (Error err = ValidateForeignKeys(ctx, db, w)) return err;
  Stamp stamp{model::Time::Now(), currentUserID};
  if (m.info->Field("UpdatedAt")) metadata::SetField(w, "UpdatedAt", stamp.now);
  if (m.info->Field("UpdatedByUserID")) metadata::SetField(w, "UpdatedByUserID", currentUserID);
  const std::string rid = metadata::GetField(w, "ID");
  const std::string modelName(m.info->model_name);

  {
    model::BsonDoc doc;
    if (Error err = model::EncodeBson(*m.info, w.record, doc.get())) return err;
    Bson filter, reply;
    AppendID(filter.get(), rid);
    Error err = WriteOne(ctx, db, CollectionForModel(modelName), reply,
                         [&](mongoc_collection_t* c, const bson_t* opts, bson_t* r, bson_error_t* e) {
                           return mongoc_collection_replace_one(c, filter.get(), doc.get(), opts, r, e);
                         });
    if (err) return err;
    if (MatchedCount(reply.get()) == 0) return dao::ErrNotFound;
  }
  RecordEntry(modelName, rid).Debug("Updated");

  auto missingTarget = [&](const std::string& target) {
    RecordEntry(modelName, rid).Error("Model " + modelName + " references a non-existent target " + target);
  };
  for (const BelongsTo& b : metadata::GetBelongsToDeltas(oldModel, w)) {
    std::optional<Link> link = LinkOf(w, rid, b, allModels, missingTarget);
    if (!link) continue;
    const Link& l = *link;
    if (!b.OldID.empty() && b.OldID != b.ID) {
      auto removed = Remove(ctx, db, l, b.OldID, stamp);
      if (!removed.ok()) return removed.error();
      if (*removed) TargetEntry(modelName, rid, l.target, b.OldID).Debug("Updated fk");
    }
    if (!b.ID.empty() && b.ID != b.OldID) {
      RelatedWrite wr;
      BuildAddingDoc(wr, l.invIsSingle, l.inv, rid, b.ID, stamp, true);
      auto matched = SendPointing(ctx, db, l, b.ID, wr, stamp);
      if (!matched.ok()) return matched.error();
      if (*matched == 0) return Error::New("Failed locating fk " + l.target);
      TargetEntry(modelName, rid, l.target, b.ID).Debug("Updated fk");
    }
  }

  for (const HasMany& h : metadata::GetHasManyDeltas(oldModel, w)) {
    std::optional<Link> link = LinkOf(w, rid, h, allModels, missingTarget);
    if (!link) continue;
    const Link& l = *link;
    for (const std::string& id : stringarray::Union(h.OldIDs, h.IDs)) {
      const bool inNew = stringarray::Contains(h.IDs, id), inOld = stringarray::Contains(h.OldIDs, id);
      if (inNew && inOld) continue;
      if (!inNew) {
        auto removed = Remove(ctx, db, l, id, stamp);
        if (!removed.ok()) return removed.error();
      } else {
        RelatedWrite wr;
        BuildAddingDoc(wr, l.invIsSingle, l.inv, rid, id, stamp, true);
        auto matched = SendPointing(ctx, db, l, id, wr, stamp);
        if (!matched.ok()) return matched.error();
        // Only a list inverse ("$addToSet") must find its target.
        if (*matched == 0 && !l.invIsSingle) return Error::New("Failed locating fk " + l.target);
      }
      RecordEntry(modelName, rid).Debug("Updated fk");
    }
  }

  m.info->copy(m.record, work.get());
  return {};
}

// ------------------------------------------------------------ DeleteSoftlyByID

Error DeleteSoftlyByID(const Context& ctx, mongoc_database_t* db, ConstModel m, const std::string& id,
                       const std::string& currentUserID, const std::vector<model::ModelEntry>& allModels) {
  Stamp stamp{model::Time::Now(), currentUserID};
  const std::string modelName(m.info->model_name);
  {
    Bson filter, update;
    AppendID(filter.get(), id);
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    AppendTime(&set, "deletedAt", stamp.now);
    AppendText(&set, "deletedBy", currentUserID);
    bson_append_document_end(update.get(), &set);
    auto matched = UpdateOne(ctx, db, CollectionForModel(modelName), filter.get(), update.get());
    if (!matched.ok()) return matched.error();
    if (*matched == 0) return dao::ErrNotFound;
  }

  const std::string typeName(m.info->type_name);
  auto missingTarget = [&](const std::string& target) {
    log::Root().Error("Model " + typeName + " references a non-existent target " + target);
  };
  for (const BelongsTo& b : metadata::GetBelongsTos(m)) {
    if (b.ID.empty()) continue;
    std::optional<Link> link = LinkOf(m, id, b, allModels, missingTarget);
    if (!link) continue;
    const Link& l = *link;
    auto removed = Remove(ctx, db, l, b.ID, stamp);
    if (!removed.ok()) return removed.error();
    if (*removed) log::Root().WithField(l.target, b.ID).Debug("Updated " + l.target + " fk");
  }
  for (const HasMany& h : metadata::GetHasManys(m)) {
    std::optional<Link> link = LinkOf(m, id, h, allModels, missingTarget);
    if (!link) continue;
    const Link& l = *link;
    const std::string* ownerTo = *h.Inverse == "ownerTeam" ? &currentUserID : nullptr;
    for (const std::string& target : h.IDs) {
      auto removed = Remove(ctx, db, l, target, stamp, ownerTo);
      if (!removed.ok()) return removed.error();
      if (*removed) log::Root().WithField(l.target, target).Debug("Updated " + l.target + " fk");
    }
  }
  return {};
}

}  // namespace fendal::odm::mongo
