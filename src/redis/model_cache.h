#pragma once
// Copies of records in Redis, kept by the caching wrappers of the data-access
// objects (caching_daos.h): a hash at m:<model>:<id> in the hash codec's form
// that lives a minute from its latest write. A write through a wrapper
// rewrites the record's own copy and deletes the copies of every record it
// refers to, and of the record that held a target before the write took it
// over, so no copy outlives a change of its database record by more than a
// concurrent look-up's race.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "dao/reference_holders.h"
#include "model/field_table.h"
#include "redis/client.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::redis {

inline constexpr std::chrono::seconds kCachedCopyLifetime{60};

// The keys of the copies a write of `record` makes stale: for each single
// reference with an id, then for each id of each list reference (both in
// field order), "m:<target>:<id>", the target's model name as the relation
// names it (not lower-cased).
std::vector<std::string> EvictionKeys(const model::RecordInfo& info, const void* record);

// A record that the written record comes to point at through a relation
// whose other side holds one id: the database takes it away from whichever
// record of the written kind held it before.
struct PointedTarget {
  std::string_view model;    // the target's kind
  std::string id;            // the target
  std::string_view inverse;  // the target's stored key that names its holder
};
// The targets `record` points at that `previous` (null: none) did not.
std::vector<PointedTarget> NewlyPointedTargets(const model::RecordInfo& info, const void* previous,
                                               const void* record);

using dao::ReferenceHolders;

// The names of one cached kind.
struct CachedKind {
  std::string_view model;  // "device": the key's model name
  std::string_view noun;   // "device": the log lines' noun
  // A failed look-up of the previous version in an update is logged only
  // when it is not the shared not-found error.
  bool quiet_missing_previous_on_update = false;
};

// The type-erased half of a wrapper: reads, queued writes and log lines of
// the copies of one kind.
class ModelCache {
 public:
  ModelCache(RedisClient* redisClient, const model::RecordInfo& info, CachedKind kind, ReferenceHolders* holders);

  std::string Key(std::string_view id) const;

  // The copy of `id` decoded into `record` (its id set to `id`): found is
  // false without a copy, and also when Redis failed (logged "Failed looking
  // up <noun> in cache"); err is the decoding error of a copy that does not
  // decode.
  struct Copy {
    bool found = false;
    Error err;
  };
  Copy Read(const Context& ctx, const std::string& id, void* record) const;

  // The three commands that replace a record's copy, with its lifetime.
  void QueueStore(Pipeline& pipeline, const void* record) const;
  // One DEL per eviction key of `record`.
  void QueueEvict(Pipeline& pipeline, const void* record) const;
  // The keys of the records that will lose a target to `record` (read before
  // the write; a failed read is logged and skipped). None without a holder
  // source.
  std::vector<std::string> DisplacedHolderKeys(const Context& ctx, const void* previous, const void* record) const;
  static void QueueDeletes(Pipeline& pipeline, const std::vector<std::string>& keys);

  // Sends a wrapper's writes: one round trip, applied all together or not at
  // all (a connection lost in between leaves no copy without its lifetime).
  Error Write(const Context& ctx, Pipeline& pipeline) const;

  void LogFailedPrevious(const Error& err, bool updating) const;

 private:
  RedisClient* redisClient_;
  const model::RecordInfo& info_;
  CachedKind kind_;
  ReferenceHolders* holders_;
};

}  // namespace fendal::redis
