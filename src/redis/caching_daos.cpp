#include "redis/caching_daos.h"

#include "dao/errors.h"
#include "log/logger.h"

namespace fendal::redis {
namespace {

// The kind's store as the process uses it: `target` itself without a Redis
// client or with caching off, else its caching wrapper.
template <class Contract>
void Cache(std::unique_ptr<Contract>& target, RedisClient* redis_client, bool caching, std::string_view noun) {
  if (!redis_client || !caching || !target) return;
  log::Component("main").Debug(std::string(noun) + " models will be cached in Redis");
  target = std::make_unique<typename CachingWrapper<Contract>::type>(redis_client, std::move(target));
}

// A failure that says no document was there to write.
bool NothingWritten(const Error& err) { return err.Is(dao::ErrNotFound); }

}  // namespace

Result<std::vector<std::string>> RedisChassesDAO::FindAncestry(const Context& ctx, const std::string& id) {
  return target().FindAncestry(ctx, id);
}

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

void CacheStores(dao::OwnedStores& stores, RedisClient* redis_client, bool caching) {
#define FENDAL_CACHE(Type, noun) Cache(dao::StoreOf<model::Type>(stores), redis_client, caching, noun);
  FENDAL_CACHED_KINDS(FENDAL_CACHE)
#undef FENDAL_CACHE
}

}  // namespace fendal::redis
