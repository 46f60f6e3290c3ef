/*
 * Brings a collection's indexes in line with their declared models. EnsureIndexes looks each model
 * up by name, drops an index whose uniqueness or partial filter differs, and then creates all
 * models in one request, with a full drop and a second try as the fallback. Partial filters are
 * compared by their printed text, so number width and key order do not count as changes. Creating
 * and dropping both go through RunIndexChange, which tries with a time limit first so that a long
 * wait shows in the log.
 */
#include "mongo/indexes.h"

#include <chrono>
#include <map>

#include "dao/errors.h"
#include "mongo/cursor.h"
#include "mongo/storage_logger.h"

namespace fendal::mongo {
namespace {

// The printed form of a value, as the comparison of partial filters sees it.
std::string ValueText(const bson_iter_t* it);

// Array elements keep their order, while document keys are sorted, so two documents that differ
// only in key order print alike. For example, {b: 1, a: [2, 3]} gives "map[a:[2 3] b:1]".
std::string DocumentText(const bson_iter_t* it, bool array) {
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return {};
  if (array) {
    std::string out = "[";
    bool first = true;
    while (bson_iter_next(&child)) {
      if (!first) out += ' ';
      first = false;
      out += ValueText(&child);
    }
    return out + "]";
  }
  std::map<std::string, std::string> sorted;
  while (bson_iter_next(&child)) sorted[bson_iter_key(&child)] = ValueText(&child);
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// The text carries no type: an int32 1 and an int64 1 both print "1", and so does the string "1".
// DocumentText calls back here for each nested value.
std::string ValueText(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_INT32: return std::to_string(bson_iter_int32(it));
    case BSON_TYPE_INT64: return std::to_string(bson_iter_int64(it));
    case BSON_TYPE_DOUBLE: return model::FloatText(bson_iter_double(it));
    case BSON_TYPE_BOOL: return bson_iter_bool(it) ? "true" : "false";
    case BSON_TYPE_NULL: return "<nil>";
    case BSON_TYPE_DOCUMENT: return DocumentText(it, false);
    case BSON_TYPE_ARRAY: return DocumentText(it, true);
    default: {
      // Anything else by its extended JSON, wrapped in a one-key document.
      Bson doc;
      // The cast is needed because bson_iter_value takes a non-const iterator; the append copies
      // the value into doc.
      bson_append_value(doc.get(), "v", 1, bson_iter_value(const_cast<bson_iter_t*>(it)));
      return doc.Json();
    }
  }
}

// Every key of `a` is in `b` with a value that prints alike.
bool Covers(const bson_t* a, const bson_t* b) {
  bson_iter_t it, other;
  if (!bson_iter_init(&it, a)) return false;
  while (bson_iter_next(&it)) {
    // Looked up by key, so the order of top-level keys does not matter. Keys that only `b` has go
    // unnoticed here.
    if (!bson_iter_init_find(&other, b, bson_iter_key(&it))) return false;
    if (ValueText(&it) != ValueText(&other)) return false;
  }
  return true;
}

// How long an index change waits for its collection before the line below
// says what it waits for, and the server error of a command that ran out of
// its maxTimeMS.
constexpr int32_t kIndexWaitNoticeMs = 1000;
constexpr uint32_t kMaxTimeMSExpired = 50;

// Runs a command that changes the collection's indexes, made by
// `make(command, with_limit)`. Such a change takes the collection for itself,
// so it waits for the transactions open on it: those of a process that ended
// hold it until the server's transaction lifetime ends them. When it has
// waited kIndexWaitNoticeMs, the start-up says so and it waits on.
template <class Make>
Error RunIndexChange(const Conn& conn, std::string_view coll, Make&& make) {
  const auto started = std::chrono::steady_clock::now();
  bool waited = false;
  // The first round carries the time limit, the second none. The command is built anew in each
  // round, since the second must not contain maxTimeMS.
  for (bool limited : {true, false}) {
    Bson command;
    make(command);
    if (limited) command.Int32("maxTimeMS", kIndexWaitNoticeMs);
    if (Error err = command.Check()) return err;
    Bson opts;
    if (Error err = conn.AppendCommandOptions(opts.get(), false)) return err;
    Collection c = conn.GetCollection(coll);
    Bson reply;
    bson_error_t e;
    if (mongoc_collection_write_command_with_opts(c.get(), command.get(), opts.get(), reply.ResetForReply(), &e)) {
      // True only in the second round. The time logged runs from before the first attempt, so it
      // includes the limited wait.
      if (waited) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        StorageLogger().WithField("collection", coll).WithField("waited_ms", static_cast<int64_t>(took.count()))
            .Info("Changed indexes after waiting for open transactions");
      }
      return {};
    }
    // Only a time-out of the limited round leads to the second one. Any other error, or any error
    // of the unlimited round, goes back to the caller at once.
    if (!limited || e.code != kMaxTimeMSExpired) return DriverError(e, reply.get());
    waited = true;
    StorageLogger().WithField("collection", coll)
        .Warning("Waiting for the transactions open on a collection before changing its indexes; the server ends "
                 "those of a process that ended once their transaction lifetime is over (60 s by default)");
  }
  return {};
}

Error CreateIndexes(const Conn& conn, std::string_view coll, std::span<const IndexModel> models) {
  return RunIndexChange(conn, coll, [&](Bson& command) {
    command.Text("createIndexes", coll);
    command.Array("indexes", [&](BsonArray& indexes) {
      for (const IndexModel& m : models) {
        indexes.Document([&](BsonWriter& index) {
          index.Document("key", [&](BsonWriter& key) {
            for (const std::string& k : m.keys) key.Int32(k, 1);
          });
          index.Text("name", m.name);
          // Written only when the model sets it, so an undeclared uniqueness is left out of the
          // request instead of being sent as false.
          if (m.unique) index.Bool("unique", *m.unique);
          if (m.partial_filter) index.Document("partialFilterExpression", m.partial_filter->get());
        });
      }
    });
  });
}

Error DropIndex(const Conn& conn, std::string_view coll, std::string_view name) {
  return RunIndexChange(conn, coll, [&](Bson& command) { command.Text("dropIndexes", coll).Text("index", name); });
}

}  // namespace

// Both directions are needed: {a: 1} is covered by {a: 1, b: 2}, but not the other way round.
bool BsonMapEquals(const bson_t* a, const bson_t* b) { return Covers(a, b) && Covers(b, a); }

bool IndexModelEquals(const IndexModel& desired, const IndexModel& existing) {
  // These are optionals, so an unset value and an explicit false count as different.
  if (desired.unique != existing.unique) return false;
  if (!desired.partial_filter && !existing.partial_filter) return true;
  if (!desired.partial_filter || !existing.partial_filter) return false;
  return BsonMapEquals(desired.partial_filter->get(), existing.partial_filter->get());
}

Result<std::optional<IndexModel>> FindIndexModel(const Context& ctx, const Pool& db, std::string_view coll,
                                                 std::string_view name) {
  auto conn = db.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  return FindIndexModel(*conn, coll, name);
}

Result<std::optional<IndexModel>> FindIndexModel(const Conn& conn, std::string_view coll, std::string_view name) {
  const Context& ctx = conn.ctx();
  Bson opts;
  opts.Int32("maxTimeMS", 2000);
  if (Error err = conn.AppendCommandOptions(opts.get(), false)) return err;
  Collection c = conn.GetCollection(coll);
  Cursor cursor(mongoc_collection_find_indexes_with_opts(c.get(), opts.get()));
  std::optional<IndexModel> found;
  Error err = ForEach(ctx, std::move(cursor), [&](const bson_t* index) -> Error {
    bson_iter_t it;
    // After a match the remaining indexes are still read from the cursor but ignored. An entry
    // without a string name is passed over.
    if (found || !bson_iter_init_find(&it, index, "name") || !BSON_ITER_HOLDS_UTF8(&it)) return {};
    if (bson_iter_utf8(&it, nullptr) != name) return {};
    IndexModel m;
    m.name = std::string(name);
    // An index without the field leaves m.unique unset, which equals a model that never called
    // Unique().
    if (bson_iter_init_find(&it, index, "unique")) {
      if (!BSON_ITER_HOLDS_BOOL(&it)) return Error::New("index " + m.name + " has a \"unique\" that is not a boolean");
      m.unique = bson_iter_bool(&it);
    }
    bson_iter_t child;
    if (bson_iter_init_find(&it, index, "partialFilterExpression") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &len, &data);
      // Copies the bytes, since the cursor's document does not outlive this callback while the
      // model is returned to the caller.
      m.partial_filter = std::make_shared<const model::BsonDoc>(bson_new_from_data(data, len));
    }
    // Only the key names are kept, in index order; their directions are not recorded.
    if (bson_iter_init_find(&it, index, "key") && BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &child))
      while (bson_iter_next(&child)) m.keys.emplace_back(bson_iter_key(&child));
    found = std::move(m);
    return {};
  });
  if (err) return err;
  return found;
}

Error EnsureIndexes(const Context& ctx, const Pool& db, std::string_view coll, std::span<const IndexModel> models) {
  auto conn = db.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  // One client serves the lookups, the drops and the creation, so this also works with a pool of a
  // single client.
  for (const IndexModel& desired : models) {
    auto existing = FindIndexModel(*conn, coll, desired.name);
    if (!existing.ok()) return existing.error();
    // A missing index needs no drop, and the request after the loop creates it. A difference in
    // keys alone is not seen here; the server refuses it in that request, which leads to the
    // fallback.
    if (!*existing || IndexModelEquals(desired, **existing)) continue;
    StorageLogger().Warning("Dropping index " + desired.name + " whose definition has changed");
    if (Error err = DropIndex(*conn, coll, desired.name)) return err;
  }
  Error err = CreateIndexes(*conn, coll, models);
  if (!err) return {};
  // The first creation error is only logged. The caller gets the drop's error or the outcome of
  // the second creation.
  dao::LogDaoError(StorageLogger(), err, "Failed creating indexes; will try drop+recreate");
  // "*" drops every index except the one on _id, including indexes that no model declares.
  if (Error drop = DropIndex(*conn, coll, "*")) {
    dao::LogDaoError(StorageLogger(), drop, "Failed dropping indexes");
    return drop;
  }
  return CreateIndexes(*conn, coll, models);
}

Error EnsureKindIndexes(const Context& ctx, const Pool& db, std::string_view coll, std::span<const IndexModel> models,
                        std::string_view phrase) {
  if (Error err = EnsureIndexes(ctx, db, coll, models))
    return Error::Wrap(err, "Failed ensuring " + std::string(phrase) + " indexes exist");
  return {};
}

}  // namespace fendal::mongo
