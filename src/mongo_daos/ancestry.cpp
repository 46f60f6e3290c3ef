/*
 * Finds the chain of parents of one record with a single aggregation instead of one query per
 * level. The pipeline makes the server emit one row per ancestor, topmost first, and the client
 * collects the ids in that order before adding the starting id at the end.
 */
#include "mongo_daos/ancestry.h"

#include "dao/errors.h"
#include "mongo/cursor.h"
#include "mongo/storage_logger.h"

namespace fendal::mongo {

Result<std::vector<std::string>> FindAncestry(const Context& ctx, const Pool& db, std::string_view coll,
                                              const std::string& id, std::string_view failure) {
  auto conn = db.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  Bson pipeline, opts;
  pipeline.Array("pipeline", [&](BsonArray& stages) {
    stages.Document([&](BsonWriter& s) { s.Document("$match", [&](BsonWriter& m) { m.Text("_id", id); }); });
    // Depth counts from 0 at the direct parent. With A the parent of B and B the parent of C, a
    // search from C finds B at depth 0 and A at depth 1; the descending sort gives A, B and the
    // final push makes it [A, B, C].
    stages.Document([&](BsonWriter& s) {
      s.Document("$graphLookup", [&](BsonWriter& g) {
        g.Text("from", coll)
            .Text("startWith", "$parent")
            .Text("connectFromField", "parent")
            .Text("connectToField", "_id")
            .Text("as", "ancestors")
            .Int32("maxDepth", 20)
            .Text("depthField", "depth");
      });
    });
    // An empty "ancestors" array yields no row here, so a topmost record ends as [id] without a
    // special case.
    stages.Document([](BsonWriter& s) { s.Text("$unwind", "$ancestors"); });
    stages.Document([](BsonWriter& s) { s.Document("$sort", [](BsonWriter& o) { o.Int32("ancestors.depth", -1); }); });
    stages.Document([](BsonWriter& s) {
      s.Document("$replaceRoot", [](BsonWriter& r) { r.Text("newRoot", "$ancestors"); });
    });
    stages.Document([](BsonWriter& s) { s.Document("$project", [](BsonWriter& p) { p.Int32("_id", 1); }); });
  });
  auto cursor = conn->Aggregate(coll, pipeline, opts);
  if (!cursor.ok()) {
    dao::LogDaoError(StorageLogger(), cursor.error(), failure);
    return cursor.error();
  }
  std::vector<std::string> ids;
  // Tells a row this code refused from a failure of the database, since both come back from
  // ForEach as an error.
  bool undecodable = false;
  Error err = ForEach(ctx, std::move(*cursor), [&](const bson_t* row) -> Error {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, row, "_id") || !BSON_ITER_HOLDS_UTF8(&it)) {
      undecodable = true;
      return Error::New("an ancestor's id is not a text");
    }
    uint32_t len = 0;
    const char* text = bson_iter_utf8(&it, &len);
    ids.emplace_back(text, len);
    return {};
  });
  if (err) {
    // libmongoc sends the aggregation with the first read, so a refused
    // pipeline shows here, before any row.
    if (!undecodable && ids.empty()) dao::LogDaoError(StorageLogger(), err, failure);
    return err;
  }
  ids.push_back(id);
  return ids;
}

}  // namespace fendal::mongo
