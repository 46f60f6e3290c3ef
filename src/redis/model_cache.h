#pragma once
// Copies of records in Redis, kept by the caching wrappers of the data-access
// objects (caching_daos.h): a hash at m:<model>:<id> in the hash codec's form,
// its times cut to the database's milliseconds, that lives a minute from its
// latest write. A write through a wrapper rewrites the record's own copy and
// deletes the copies of every record it refers to; every committed write, of
// whatever kind, deletes the copies of the cached records it changed besides
// its own (EvictChangedCopies), in the wrapper's round trip when it went
// through one, and also after a commit whose outcome is unknown. So no copy
// outlives a change that this service made to its record, but for a
// concurrent look-up or write of the same record whose copy, read or written
// before the change, reaches Redis after the change's deletion. Writes by
// other services reach the copies only when they expire.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "dao/changed_records.h"
#include "model/field_table.h"
#include "redis/client.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::redis {

inline constexpr std::chrono::seconds kCachedCopyLifetime{60};

// The context of the Redis writes that follow a committed MongoDB write: they
// run to their end even when the call is abandoned meanwhile, since a copy
// left in place would outlive the change, bounded by a limit of their own
// instead of the call's deadline.
inline constexpr std::chrono::seconds kAfterWriteLimit{5};
inline Context AfterWrite() { return Context::Background().WithTimeout(kAfterWriteLimit); }

// The model names of the kinds whose records have copies.
inline constexpr std::string_view kCachedModels[] = {"chassis", "device", "hat", "team"};

// The keys of the copies a write of `record` makes stale: for each single
// reference with an id, then for each id of each list reference (both in
// field order), "m:<target>:<id>", the target's model name as the relation
// names it (not lower-cased).
std::vector<std::string> EvictionKeys(const model::RecordInfo& info, const void* record);

// The keys of the copies of the changed records of cached kinds, each once,
// in the order first changed.
std::vector<std::string> ChangedCopyKeys(const dao::ChangedRecords& changed);

// What a write through a caching wrapper changed beyond its own record,
// gathered under this context key for the wrapper's own round trip, and
// whether the database reported a commit at all: a write that failed after
// one (its outcome unknown) may stand.
struct ChangedCopies {
  dao::ChangedRecords changed;
  bool heard = false;
};
struct ContextKeyChangedCopiesType {
  std::string_view text;
  using Object = ChangedCopies;
};
inline constexpr ContextKeyChangedCopiesType ContextKeyChangedCopies{"changedCopies"};

// The database's change listener while the record cache is on: the copies of
// the changed records go in one round trip of their own, or are handed to
// the wrapper that gathers them.
dao::ChangeListener EvictChangedCopies(RedisClient* redis_client);

// The names of one cached kind.
struct CachedKind {
  std::string_view model;  // "device": the key's model name
  std::string_view noun;   // "device": the log lines' noun
};

// The type-erased half of a wrapper: reads, queued writes and log lines of
// the copies of one kind.
class ModelCache {
 public:
  ModelCache(RedisClient* redis_client, const model::RecordInfo& info, CachedKind kind);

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
  static void QueueDeletes(Pipeline& pipeline, const std::vector<std::string>& keys);

  // Sends a wrapper's writes: one round trip, applied all together or not at
  // all (a connection lost in between leaves no copy without its lifetime).
  Error Write(const Context& ctx, Pipeline& pipeline) const;

 private:
  RedisClient* redis_client_;
  const model::RecordInfo& info_;
  CachedKind kind_;
};

}  // namespace fendal::redis
