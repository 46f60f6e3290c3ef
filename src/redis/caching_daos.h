#pragma once
// Caching wrappers of the chassis, device, HAT and team data-access objects.
// Each implements its kind's contract over the object it wraps (which it
// owns) and keeps copies of the records it handles in Redis (model_cache.h):
// a look-up by id is answered from the copy when there is one, unless it
// feeds a write (dao/write_reads.h); every write goes to the wrapped object
// first, then rewrites the record's copy and evicts the copies of the records
// it refers to and of every other cached record the write changed, in one
// round trip. Only FindByID reads copies.
#include <memory>
#include <string>
#include <vector>

#include "dao/contracts.h"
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

  CachingDAO(RedisClient* redis_client, std::unique_ptr<Contract> target, CachedKind kind)
      : target_(std::move(target)), cache_(redis_client, T::Info(), kind) {}

  Result<T> FindByID(const Context& ctx, const std::string& id) override {
    if (!dao::FeedsWrite(ctx)) {
      T copy;
      if (ModelCache::Copy c = cache_.Read(ctx, id, &copy); c.found) {
        if (c.err) return c.err;
        return copy;
      }
    }
    return Stored(ctx, target_->FindByID(ctx, id));
  }

  Error Create(const Context& ctx, T& record) override {
    return Written(
        ctx, [&](const Context& gathering) { return target_->Create(gathering, record); },
        [&](Pipeline& pipeline, bool stands) { QueueWritten(pipeline, record, stands); });
  }

  // What the record referred to before the update and no longer does is
  // among what the write changed.
  Error Update(const Context& ctx, T& record) override {
    return Written(
        ctx, [&](const Context& gathering) { return target_->Update(gathering, record); },
        [&](Pipeline& pipeline, bool stands) { QueueWritten(pipeline, record, stands); });
  }

  Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) override {
    return Written(
        ctx, [&](const Context& gathering) { return target_->DeleteSoftlyByID(gathering, id, deleted_by_user_id); },
        [&](Pipeline& pipeline, bool) { pipeline.Add({"DEL", cache_.Key(id)}); });
  }

  // Copies are written only for a call without a projection (whole records).
  Result<std::vector<T>> FindAllWhere(const Context& ctx, const F& filter, const dao::Projection& projection) override {
    auto found = target_->FindAllWhere(ctx, filter, projection);
    if (!found.ok() || !dao::IsNoProjection(projection)) return found;
    Pipeline pipeline(/*transaction=*/true);
    for (const T& record : *found) cache_.QueueStore(pipeline, &record);
    if (Error err = cache_.Write(ctx, pipeline)) return err;
    return found;
  }

 protected:
  // A record a finder of the wrapped object found, with its copy written.
  Result<T> Stored(const Context& ctx, Result<T> found) {
    if (!found.ok()) return found;
    Pipeline pipeline(/*transaction=*/true);
    cache_.QueueStore(pipeline, &found.value());
    if (Error err = cache_.Write(ctx, pipeline)) return err;
    return found;
  }
  Contract& target() { return *target_; }
  // Drops the copy of a record the wrapped object changed in a way that
  // touches no other record (nothing else to evict).
  Error Forget(const std::string& id) {
    Pipeline pipeline(/*transaction=*/true);
    pipeline.Add({"DEL", cache_.Key(id)});
    return cache_.Write(AfterWrite(), pipeline);
  }

 private:
  // The copies a create or an update changes: its record's is rewritten
  // (deleted when the write may not stand), those it refers to deleted.
  void QueueWritten(Pipeline& pipeline, const T& record, bool stands) const {
    if (stands) cache_.QueueStore(pipeline, &record);
    else pipeline.Add({"DEL", cache_.Key(record.ID)});
    cache_.QueueEvict(pipeline, &record);
  }

  // Runs `write` on the wrapped object with a context that gathers what it
  // changes besides its record; once it succeeded, one round trip sends
  // what `queue(pipeline, true)` adds for the record itself, then the
  // deletion of the copies of the records changed, also when the call was
  // abandoned meanwhile. A write that failed before any commit sends
  // nothing; one that failed after a commit whose outcome is unknown may
  // stand, so the same round trip goes with `queue(pipeline, false)`, which
  // writes no copy but deletes its record's, and the write's error is the
  // answer.
  template <class Write, class Queue>
  Error Written(const Context& ctx, Write&& write, Queue&& queue) {
    auto changed = std::make_shared<ChangedCopies>();
    Error err = write(ctx.WithObject(ContextKeyChangedCopies, changed));
    if (err && !changed->heard) return err;
    Pipeline pipeline(/*transaction=*/true);
    queue(pipeline, !err);
    ModelCache::QueueDeletes(pipeline, ChangedCopyKeys(changed->changed));
    Error sent = cache_.Write(AfterWrite(), pipeline);
    return err ? err : sent;
  }

  std::unique_ptr<Contract> target_;
  ModelCache cache_;
};

class RedisChassesDAO final : public CachingDAO<dao::ChassesDAO> {
 public:
  RedisChassesDAO(RedisClient* redis_client, std::unique_ptr<dao::ChassesDAO> target);
  Result<std::vector<std::string>> FindAncestry(const Context& ctx, const std::string& id) override;
};

class RedisDevicesDAO final : public CachingDAO<dao::DevicesDAO> {
 public:
  RedisDevicesDAO(RedisClient* redis_client, std::unique_ptr<dao::DevicesDAO> target);
  // The three look-ups write the found device's copy. A reservation, a
  // release and a new configuration drop the device's copy.
  Result<model::Device> FindByAgentID(const Context& ctx, const std::string& agent_id) override;
  Result<model::Device> FindByMacAddr(const Context& ctx, const std::vector<std::string>& one_of_mac_addrs) override;
  Result<model::Device> FindBySerialNumber(const Context& ctx, const std::string& serial_number) override;
  Result<model::Device> FindByPlanIDAndReserve(const Context& ctx, const std::string& plan_id,
                                               const std::string& user_id) override;
  Result<model::Device> Unreserve(const Context& ctx, const std::string& device_id) override;
  Error UpdateConfigID(const Context& ctx, const std::string& device_id, const std::string& config_id) override;
};

class RedisHatsDAO final : public CachingDAO<dao::HatsDAO> {
 public:
  RedisHatsDAO(RedisClient* redis_client, std::unique_ptr<dao::HatsDAO> target);
};

class RedisTeamsDAO final : public CachingDAO<dao::TeamsDAO> {
 public:
  RedisTeamsDAO(RedisClient* redis_client, std::unique_ptr<dao::TeamsDAO> target);
};

// The kind's data-access object as the process uses it: `target` itself
// without a Redis client or with caching off, else its caching wrapper (with
// the debug line "<Kind> models will be cached in Redis"). With the wrappers,
// the database's change listener must be EvictChangedCopies.
std::unique_ptr<dao::ChassesDAO> CachedChassesDAO(std::unique_ptr<dao::ChassesDAO> target, RedisClient* redis_client,
                                                  bool caching);
std::unique_ptr<dao::DevicesDAO> CachedDevicesDAO(std::unique_ptr<dao::DevicesDAO> target, RedisClient* redis_client,
                                                  bool caching);
std::unique_ptr<dao::HatsDAO> CachedHatsDAO(std::unique_ptr<dao::HatsDAO> target, RedisClient* redis_client,
                                            bool caching);
std::unique_ptr<dao::TeamsDAO> CachedTeamsDAO(std::unique_ptr<dao::TeamsDAO> target, RedisClient* redis_client,
                                              bool caching);

}  // namespace fendal::redis
