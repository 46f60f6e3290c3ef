#pragma once
// Copies of records in Redis, kept by the caching wrappers of the data-access
// objects (caching_daos.h): a hash at m:<model>:<id> in the hash codec's form,
// its times cut to the database's milliseconds, that lives a minute from its
// latest write. A write through a wrapper rewrites the record's own copy and
// deletes the copies of every record it refers to; every committed write, of
// whatever kind, deletes the copies of the cached records it changed besides
// its own (EvictChangedCopies), in the wrapper's round trip when it went
// through one, and also after a commit whose outcome is unknown.
//
// A copy is what a read of the database found, and the read may be overtaken
// by a write: so every deletion of a copy leaves a marker beside it,
// e:m:<model>:<id>, holding the moment of Redis's clock it was made at, for
// kEvictionMarkLifetime; and a read takes a moment of that clock (a stamp)
// before it reads the database, and its copy goes in, in the same step as the
// check, only where no marker is as new as the stamp. A write's own copy goes
// in the same way, from a stamp taken before the write, and is deleted
// instead when the check fails. So no copy outlives a change that this
// service made to its record. Writes by other services reach the copies only
// when they expire.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dao/changed_records.h"
#include "model/field_table.h"
#include "redis/client.h"
#include "redis/hash_codec.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::redis {

inline constexpr std::chrono::seconds kCachedCopyLifetime{60};
// How long the marker of a deletion lives. A read that began longer ago than
// that writes no copy: the markers it should have met may be gone.
inline constexpr std::chrono::seconds kEvictionMarkLifetime{10};

// The context of the Redis writes that follow a committed MongoDB write: they
// run to their end even when the call is abandoned meanwhile, since a copy
// left in place would outlive the change, bounded by a limit of their own
// instead of the call's deadline.
inline constexpr std::chrono::seconds kAfterWriteLimit{5};
inline Context AfterWrite() { return Context::Background().WithTimeout(kAfterWriteLimit); }

// Whether records of that model name have copies (FENDAL_CACHED_KINDS).
bool IsCachedModel(std::string_view model_name);

// The key of the marker that a deletion of the copy at `copy_key` leaves.
std::string MarkerKey(std::string_view copy_key);

// A moment of Redis's clock, in microseconds since the epoch.
using CacheStamp = int64_t;

// What one operation does to copies, applied in one step: a script that
// checks the markers, writes and deletes the copies and leaves the markers,
// in the order given.
class CopyChanges {
 public:
  // Copies written only when nothing was deleted since `stamp`, none without.
  explicit CopyChanges(std::optional<CacheStamp> stamp) : stamp_(stamp) {}

  // The copy a read found, written where no marker is as new as the stamp.
  void Store(std::string key, const HashFields& fields) { Add('s', std::move(key), &fields); }
  // A write's own copy: written the same way, else deleted; marked either way.
  void Replace(std::string key, const HashFields& fields) { Add('w', std::move(key), &fields); }
  // Deleted, and marked.
  void Delete(std::string key) { Add('d', std::move(key), nullptr); }

  bool empty() const { return keys_.empty(); }
  // One round trip; nothing when empty.
  Error Send(const Context& ctx, RedisClient& client) const;

 private:
  void Add(char action, std::string key, const HashFields* fields);

  std::optional<CacheStamp> stamp_;
  std::vector<std::string> keys_;  // copy, marker, ...
  std::vector<std::string> args_;  // per copy: action, field count, fields
};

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

// The type-erased half of a wrapper: reads, changes and log lines of the
// copies of one kind, named by its model name ("device") in keys and lines.
class ModelCache {
 public:
  ModelCache(RedisClient* redis_client, const model::RecordInfo& info);

  std::string Key(std::string_view id) const;

  // The copy of `id` decoded into `record` (its id set to `id`), and a stamp
  // for a copy of what a read of the database finds instead, in one round
  // trip: found is false without a copy, and also when Redis failed (logged
  // "Failed looking up <model> in cache", and the stamp's error); err is the
  // decoding error of a copy that does not decode.
  struct Copy {
    bool found = false;
    Error err;
    Result<CacheStamp> stamp = CacheStamp{0};
  };
  Copy Read(const Context& ctx, const std::string& id, void* record) const;
  // A stamp alone, for a read that looks at no copy first.
  Result<CacheStamp> Stamp(const Context& ctx) const;

  // The copy of `record` as a read found it, and as a write left it.
  void Store(CopyChanges& changes, const void* record) const;
  void Replace(CopyChanges& changes, const void* record) const;
  // The copies `record` refers to, deleted.
  void Evict(CopyChanges& changes, const void* record) const;

  Error Send(const Context& ctx, const CopyChanges& changes) const { return changes.Send(ctx, *redis_client_); }

 private:
  // The hash of `record`, its times cut to the millisecond; none when a
  // field cannot be written.
  std::optional<HashFields> Fields(const void* record) const;

  RedisClient* redis_client_;
  const model::RecordInfo& info_;
  std::string key_prefix_;  // "m:device:"
};

}  // namespace fendal::redis
