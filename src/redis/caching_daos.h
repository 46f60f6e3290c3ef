#pragma once
// Caching wrappers of the chassis, device, HAT and team data-access objects.
// Each implements its kind's contract over the object it wraps (which it
// owns) and keeps copies of the records it handles in Redis (model_cache.h):
// a look-up by id is answered from the copy when there is one; every write
// goes to the wrapped object first, then rewrites the record's copy and
// evicts the copies of the records it refers to (before and after the write)
// and of the record it took a target from, in one round trip. Only FindByID
// reads copies.
#include <memory>
#include <string>
#include <vector>

#include "dao/contracts.h"
#include "model/accounts.h"
#include "model/inventory.h"
#include "redis/model_cache.h"

namespace fendal::redis {

template <class Contract>
class CachingDAO : public Contract {
 public:
  using T = typename Contract::Record;
  using F = typename Contract::Filter;

  CachingDAO(RedisClient* redisClient, std::unique_ptr<Contract> target, CachedKind kind, ReferenceHolders* holders)
      : target_(std::move(target)), cache_(redisClient, T::Info(), kind, holders) {}

  Result<T> FindByID(const Context& ctx, const std::string& id) override {
    T copy;
    if (ModelCache::Copy c = cache_.Read(ctx, id, &copy); c.found) {
      if (c.err) return c.err;
      return copy;
    }
    return Stored(ctx, target_->FindByID(ctx, id));
  }

  Error Create(const Context& ctx, T& record) override {
    const std::vector<std::string> displaced = cache_.DisplacedHolderKeys(ctx, nullptr, &record);
    if (Error err = target_->Create(ctx, record)) return err;
    Pipeline pipeline(/*transaction=*/true);
    cache_.QueueStore(pipeline, &record);
    cache_.QueueEvict(pipeline, &record);
    ModelCache::QueueDeletes(pipeline, displaced);
    return cache_.Write(ctx, pipeline);
  }

  // The previous version is read before the write, so the records it
  // referred to are evicted even when it had no copy.
  Error Update(const Context& ctx, T& record) override {
    Result<T> previous = Previous(ctx, record.ID);
    const std::vector<std::string> displaced =
        cache_.DisplacedHolderKeys(ctx, previous.ok() ? &previous.value() : nullptr, &record);
    if (Error err = target_->Update(ctx, record)) return err;
    if (!previous.ok()) cache_.LogFailedPrevious(previous.error(), /*updating=*/true);
    Pipeline pipeline(/*transaction=*/true);
    cache_.QueueStore(pipeline, &record);
    if (previous.ok()) cache_.QueueEvict(pipeline, &previous.value());
    cache_.QueueEvict(pipeline, &record);
    ModelCache::QueueDeletes(pipeline, displaced);
    return cache_.Write(ctx, pipeline);
  }

  Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) override {
    if (Error err = target_->DeleteSoftlyByID(ctx, id, deleted_by_user_id)) return err;
    Result<T> previous = Previous(ctx, id);
    if (!previous.ok()) cache_.LogFailedPrevious(previous.error(), /*updating=*/false);
    Pipeline pipeline(/*transaction=*/true);
    pipeline.Add({"DEL", cache_.Key(id)});
    if (previous.ok()) cache_.QueueEvict(pipeline, &previous.value());
    return cache_.Write(ctx, pipeline);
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
  Error Forget(const Context& ctx, const std::string& id) {
    Pipeline pipeline(/*transaction=*/true);
    pipeline.Add({"DEL", cache_.Key(id)});
    return cache_.Write(ctx, pipeline);
  }

 private:
  // The copy when there is one that decodes, else the wrapped object's
  // record; nothing is written.
  Result<T> Previous(const Context& ctx, const std::string& id) {
    T copy;
    if (ModelCache::Copy c = cache_.Read(ctx, id, &copy); c.found && !c.err) return copy;
    return target_->FindByID(ctx, id);
  }

  std::unique_ptr<Contract> target_;
  ModelCache cache_;
};

class RedisChassesDAO final : public CachingDAO<dao::ChassesDAO> {
 public:
  RedisChassesDAO(RedisClient* redisClient, std::unique_ptr<dao::ChassesDAO> target, ReferenceHolders* holders);
  Result<std::vector<std::string>> FindAncestry(const Context& ctx, const std::string& id) override;
};

class RedisDevicesDAO final : public CachingDAO<dao::DevicesDAO> {
 public:
  RedisDevicesDAO(RedisClient* redisClient, std::unique_ptr<dao::DevicesDAO> target, ReferenceHolders* holders);
  // The three look-ups write the found device's copy. A reservation passes
  // through and leaves any copy as it was (until it expires or the device is
  // written through here); a release and a new configuration drop the copy.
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
  RedisHatsDAO(RedisClient* redisClient, std::unique_ptr<dao::HatsDAO> target, ReferenceHolders* holders);
};

class RedisTeamsDAO final : public CachingDAO<dao::TeamsDAO> {
 public:
  RedisTeamsDAO(RedisClient* redisClient, std::unique_ptr<dao::TeamsDAO> target, ReferenceHolders* holders);
};

// The kind's data-access object as the process uses it: `target` itself
// without a Redis client or with caching off, else its caching wrapper (with
// the debug line "<Kind> models will be cached in Redis"). `holders` may be
// null (the records that lose a target to a write are then not evicted).
std::unique_ptr<dao::ChassesDAO> CachedChassesDAO(std::unique_ptr<dao::ChassesDAO> target, RedisClient* redisClient,
                                                  bool caching, ReferenceHolders* holders);
std::unique_ptr<dao::DevicesDAO> CachedDevicesDAO(std::unique_ptr<dao::DevicesDAO> target, RedisClient* redisClient,
                                                  bool caching, ReferenceHolders* holders);
std::unique_ptr<dao::HatsDAO> CachedHatsDAO(std::unique_ptr<dao::HatsDAO> target, RedisClient* redisClient,
                                            bool caching, ReferenceHolders* holders);
std::unique_ptr<dao::TeamsDAO> CachedTeamsDAO(std::unique_ptr<dao::TeamsDAO> target, RedisClient* redisClient,
                                              bool caching, ReferenceHolders* holders);

}  // namespace fendal::redis
