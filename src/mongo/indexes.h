#pragma once
// The indexes a collection is declared with, and bringing the collection in
// line with them while the process starts.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/bson_codec.h"
#include "mongo/bson.h"
#include "mongo/pool.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::mongo {

// A named index, every key ascending.
struct IndexModel {
  std::vector<std::string> keys;  // in order
  std::string name;
  std::optional<bool> unique;
  std::shared_ptr<const model::BsonDoc> partial_filter;  // null: none

  IndexModel& Unique() {
    unique = true;
    return *this;
  }
  // The partial filter written by fill(BsonWriter&):
  //   Index("macAddrs").Partial([](BsonWriter& w) {
  //     w.Document("macAddrs", [](BsonWriter& t) { t.Text("$type", "array"); });
  //   })
  template <class Fill>
  IndexModel& Partial(Fill&& fill) {
    Bson doc;
    fill(doc);
    partial_filter = std::make_shared<const model::BsonDoc>(bson_copy(doc.get()));
    return *this;
  }
};

// The index on `key`, named "<key>_1".
inline IndexModel Index(std::string key) { return IndexModel{{key}, key + "_1", {}, {}}; }

// Reconciles the indexes of `coll` with `models`: a declared index whose
// uniqueness or partial filter changed is dropped, then all are created in one
// request; when that fails every index but "_id" is dropped and the creation
// tried once more.
Error EnsureIndexes(const Context& ctx, const Pool& db, std::string_view coll, std::span<const IndexModel> models);

// The existing index of that name, or nullopt; the second form on a client
// already held (a pool of one client has no second to give).
Result<std::optional<IndexModel>> FindIndexModel(const Context& ctx, const Pool& db, std::string_view coll,
                                                 std::string_view name);
Result<std::optional<IndexModel>> FindIndexModel(const Conn& conn, std::string_view coll, std::string_view name);

// Whether the existing index still has the declared uniqueness and partial
// filter (keys and names are left to the server's create request).
bool IndexModelEquals(const IndexModel& desired, const IndexModel& existing);

// Two documents with the same keys whose values print alike (numbers of any
// width by their digits, nested documents in key order).
bool BsonMapEquals(const bson_t* a, const bson_t* b);

// EnsureIndexes for a data-access object being built: a failure comes back as
// "Failed ensuring <phrase> indexes exist", caused by what failed.
Error EnsureKindIndexes(const Context& ctx, const Pool& db, std::string_view coll, std::span<const IndexModel> models,
                        std::string_view phrase);

}  // namespace fendal::mongo
