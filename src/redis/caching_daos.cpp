#include "redis/caching_daos.h"

#include "dao/errors.h"
#include "log/logger.h"

namespace fendal::redis {
namespace {

template <class Wrapper, class Contract>
std::unique_ptr<Contract> Cached(std::unique_ptr<Contract> target, RedisClient* redis_client, bool caching,
                                 const char* line) {
  if (!redis_client || !caching || !target) return target;
  log::Component("main").Debug(line);
  return std::make_unique<Wrapper>(redis_client, std::move(target));
}

// A failure that says no document was there to write.
bool NothingWritten(const Error& err) { return err.Is(dao::ErrNotFound); }

}  // namespace

RedisChassesDAO::RedisChassesDAO(RedisClient* redis_client, std::unique_ptr<dao::ChassesDAO> target)
    : CachingDAO(redis_client, std::move(target), CachedKind{"chassis", "chassis"}) {}

Result<std::vector<std::string>> RedisChassesDAO::FindAncestry(const Context& ctx, const std::string& id) {
  return target().FindAncestry(ctx, id);
}

RedisDevicesDAO::RedisDevicesDAO(RedisClient* redis_client, std::unique_ptr<dao::DevicesDAO> target)
    : CachingDAO(redis_client, std::move(target), CachedKind{"device", "device"}) {}

Result<model::Device> RedisDevicesDAO::FindByAgentID(const Context& ctx, const std::string& agent_id) {
  return Found(ctx, [&] { return target().FindByAgentID(ctx, agent_id); });
}
Result<model::Device> RedisDevicesDAO::FindByMacAddr(const Context& ctx,
                                                     const std::vector<std::string>& one_of_mac_addrs) {
  return Found(ctx, [&] { return target().FindByMacAddr(ctx, one_of_mac_addrs); });
}
Result<model::Device> RedisDevicesDAO::FindBySerialNumber(const Context& ctx, const std::string& serial_number) {
  return Found(ctx, [&] { return target().FindBySerialNumber(ctx, serial_number); });
}
Result<model::Device> RedisDevicesDAO::FindByPlanIDAndReserve(const Context& ctx, const std::string& plan_id,
                                                              const std::string& user_id) {
  auto device = target().FindByPlanIDAndReserve(ctx, plan_id, user_id);
  if (!device.ok()) return device;
  if (Error err = Forget(device->ID)) return err;
  return device;
}
// The copy goes after a failure too, but for a device that is not there: a
// write whose reply was lost may stand.
Result<model::Device> RedisDevicesDAO::Unreserve(const Context& ctx, const std::string& device_id) {
  auto device = target().Unreserve(ctx, device_id);
  if (!device.ok() && NothingWritten(device.error())) return device;
  Error forgotten = Forget(device_id);
  if (!device.ok()) return device;
  if (forgotten) return forgotten;
  return device;
}

Error RedisDevicesDAO::UpdateConfigID(const Context& ctx, const std::string& device_id, const std::string& config_id) {
  Error err = target().UpdateConfigID(ctx, device_id, config_id);
  if (err && NothingWritten(err)) return err;
  Error forgotten = Forget(device_id);
  return err ? err : forgotten;
}

RedisHatsDAO::RedisHatsDAO(RedisClient* redis_client, std::unique_ptr<dao::HatsDAO> target)
    : CachingDAO(redis_client, std::move(target), CachedKind{"hat", "hat"}) {}

RedisTeamsDAO::RedisTeamsDAO(RedisClient* redis_client, std::unique_ptr<dao::TeamsDAO> target)
    : CachingDAO(redis_client, std::move(target), CachedKind{"team", "team"}) {}

std::unique_ptr<dao::ChassesDAO> CachedChassesDAO(std::unique_ptr<dao::ChassesDAO> target, RedisClient* redis_client,
                                                  bool caching) {
  return Cached<RedisChassesDAO>(std::move(target), redis_client, caching, "Chassis models will be cached in Redis");
}
std::unique_ptr<dao::DevicesDAO> CachedDevicesDAO(std::unique_ptr<dao::DevicesDAO> target, RedisClient* redis_client,
                                                  bool caching) {
  return Cached<RedisDevicesDAO>(std::move(target), redis_client, caching, "Device models will be cached in Redis");
}
std::unique_ptr<dao::HatsDAO> CachedHatsDAO(std::unique_ptr<dao::HatsDAO> target, RedisClient* redis_client,
                                            bool caching) {
  return Cached<RedisHatsDAO>(std::move(target), redis_client, caching, "HAT models will be cached in Redis");
}
std::unique_ptr<dao::TeamsDAO> CachedTeamsDAO(std::unique_ptr<dao::TeamsDAO> target, RedisClient* redis_client,
                                              bool caching) {
  return Cached<RedisTeamsDAO>(std::move(target), redis_client, caching, "Team models will be cached in Redis");
}

}  // namespace fendal::redis
