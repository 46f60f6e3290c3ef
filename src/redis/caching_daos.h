#pragma once
// Caching wrappers of the data-access objects of the cached kinds
// (FENDAL_CACHED_KINDS in model/kinds.h). Each implements its kind's contract
// over the object it wraps (which it owns) and keeps copies of the records it
// handles in Redis (model_cache.h): a look-up by id is answered from the copy
// when there is one; every write goes to the wrapped object first, then
// rewrites the record's copy and evicts the copies of the records it refers
// to and of every other cached record the write changed, in one round trip.
// Only FindByID reads copies. Every copy goes in only where no write overtook
// the read it comes from (model_cache.h). A look-up that feeds a write
// (dao/write_reads.h) neither reads nor writes a copy: it goes to the
// database, and the write that follows changes the copies anyway.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dao/contracts.h"
#include "dao/stores.h"
#include "dao/write_reads.h"
#include "model/accounts.h"
#include "model/inventory.h"
#include "redis/model_cache.h"

namespace fendal::redis {

template <class Contract>
class CachingDAO : public Contract {
 public:
  using T = typename Contract::Record;
  using F = typename Contract::Filter;

  CachingDAO(RedisClient* redis_client, std::unique_ptr<Contract> target)
      : target_(std::move(target)), cache_(redis_client, T::Info()) {}

  Result<T> FindByID(const Context& ctx, const std::string& id) override {
    if (dao::FeedsWrite(ctx)) return target_->FindByID(ctx, id);
    T copy;
    ModelCache::Copy c = cache_.Read(ctx, id, &copy);
    if (c.found) {
      if (c.err) return c.err;
      return copy;
    }
    return Stored(ctx, c.stamp, target_->FindByID(ctx, id));
  }

  Error Create(const Context& ctx, T& record) override {
    return Written(
        ctx, true, [&](const Context& gathering) { return target_->Create(gathering, record); },
        [&](CopyChanges& changes, bool stands) { Changed(changes, record, stands); });
  }

  // What the record referred to before the update and no longer does is
  // among what the write changed.
  Error Update(const Context& ctx, T& record) override {
    return Written(
        ctx, true, [&](const Context& gathering) { return target_->Update(gathering, record); },
        [&](CopyChanges& changes, bool stands) { Changed(changes, record, stands); });
  }

  Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) override {
    return Written(
        ctx, false,
        [&](const Context& gathering) { return target_->DeleteSoftlyByID(gathering, id, deleted_by_user_id); },
        [&](CopyChanges& changes, bool) { changes.Delete(cache_.Key(id)); });
  }

  // Copies are written only for a call without a projection (whole records).
  Result<std::vector<T>> FindAllWhere(const Context& ctx, const F& filter, const dao::Projection& projection) override {
    if (!dao::IsNoProjection(projection)) return target_->FindAllWhere(ctx, filter, projection);
    const Result<CacheStamp> stamp = cache_.Stamp(ctx);
    auto found = target_->FindAllWhere(ctx, filter, projection);
    if (!found.ok()) return found;
    if (!stamp.ok()) return stamp.error();
    CopyChanges changes(*stamp);
    for (const T& record : *found) cache_.Store(changes, &record);
    if (Error err = cache_.Send(ctx, changes)) return err;
    return found;
  }

 protected:
  // A record a finder of the wrapped object found, with the stamp taken
  // before it was asked; its copy written unless a write overtook the find.
  Result<T> Stored(const Context& ctx, const Result<CacheStamp>& stamp, Result<T> found) {
    if (!found.ok()) return found;
    if (!stamp.ok()) return stamp.error();
    CopyChanges changes(*stamp);
    cache_.Store(changes, &found.value());
    if (Error err = cache_.Send(ctx, changes)) return err;
    return found;
  }
  // A finder of the wrapped object with its copy written, unless it feeds a write.
  template <class Find>
  Result<T> Found(const Context& ctx, Find&& find) {
    if (dao::FeedsWrite(ctx)) return find();
    const Result<CacheStamp> stamp = cache_.Stamp(ctx);
    return Stored(ctx, stamp, find());
  }
  Contract& target() { return *target_; }
  // Drops the copy of a record the wrapped object changed in a way that
  // touches no other record (nothing else to evict).
  Error Forget(const std::string& id) {
    CopyChanges changes(std::nullopt);
    changes.Delete(cache_.Key(id));
    return cache_.Send(AfterWrite(), changes);
  }

 private:
  // The copies a create or an update changes: its record's is rewritten
  // (deleted when the write may not stand), those it refers to deleted.
  void Changed(CopyChanges& changes, const T& record, bool stands) const {
    if (stands) cache_.Replace(changes, &record);
    else changes.Delete(cache_.Key(record.ID));
    cache_.Evict(changes, &record);
  }

  // Runs `write` on the wrapped object with a context that gathers what it
  // changes besides its record; once it succeeded, one round trip sends
  // what `queue(changes, true)` adds for the record itself, then the
  // deletion of the copies of the records changed, also when the call was
  // abandoned meanwhile. A write that failed before any commit sends
  // nothing; one that failed after a commit whose outcome is unknown may
  // stand, so the same round trip goes with `queue(changes, false)`, which
  // writes no copy but deletes its record's, and the write's error is the
  // answer. A write that rewrites its copy takes a stamp before it begins
  // (without one, its copy is deleted instead).
  template <class Write, class Queue>
  Error Written(const Context& ctx, bool rewrites, Write&& write, Queue&& queue) {
    std::optional<CacheStamp> stamp;
    if (rewrites)
      if (auto taken = cache_.Stamp(ctx); taken.ok()) stamp = *taken;
    auto changed = std::make_shared<ChangedCopies>();
    Error err = write(ctx.WithObject(ContextKeyChangedCopies, changed));
    if (err && !changed->heard) return err;
    CopyChanges changes(stamp);
    queue(changes, !err);
    for (std::string& key : ChangedCopyKeys(changed->changed)) changes.Delete(std::move(key));
    Error sent = cache_.Send(AfterWrite(), changes);
    return err ? err : sent;
  }

  std::unique_ptr<Contract> target_;
  ModelCache cache_;
};

// The wrappers of the contracts with operations beyond the common five.
class RedisChassesDAO final : public CachingDAO<dao::ChassesDAO> {
 public:
  using CachingDAO::CachingDAO;
  Result<std::vector<std::string>> FindAncestry(const Context& ctx, const std::string& id) override;
};

class RedisDevicesDAO final : public CachingDAO<dao::DevicesDAO> {
 public:
  using CachingDAO::CachingDAO;
  // The three look-ups write the found device's copy, unless they feed a
  // write. A reservation, a release and a new configuration drop the
  // device's copy.
  Result<model::Device> FindByAgentID(const Context& ctx, const std::string& agent_id) override;
  Result<model::Device> FindByMacAddr(const Context& ctx, const std::vector<std::string>& one_of_mac_addrs) override;
  Result<model::Device> FindBySerialNumber(const Context& ctx, const std::string& serial_number) override;
  Result<model::Device> FindByPlanIDAndReserve(const Context& ctx, const std::string& plan_id,
                                               const std::string& user_id) override;
  Result<model::Device> Unreserve(const Context& ctx, const std::string& device_id) override;
  Error UpdateConfigID(const Context& ctx, const std::string& device_id, const std::string& config_id) override;
};

// The caching wrapper of a contract.
template <class Contract>
struct CachingWrapper {
  using type = CachingDAO<Contract>;
};
template <>
struct CachingWrapper<dao::ChassesDAO> {
  using type = RedisChassesDAO;
};
template <>
struct CachingWrapper<dao::DevicesDAO> {
  using type = RedisDevicesDAO;
};

// Puts the record cache in front of the stores of the cached kinds in
// `stores` when there is a Redis client and caching is on, each with the
// debug line "<Noun> models will be cached in Redis"; otherwise leaves them
// as they are. With the wrappers, the database's change listener must be
// EvictChangedCopies.
void CacheStores(dao::OwnedStores& stores, RedisClient* redis_client, bool caching);

}  // namespace fendal::redis
