/*
 * Both probes turn a look-up into a reachability answer: "not found" proves that the server
 * replied, so it counts as success. ProveMongoAnswers builds its own devices store first and logs
 * only once ProbeDevices has passed.
 */
#include "app/mongo_probe.h"

#include "model/inventory.h"
#include "mongo/database.h"
#include "mongo/storage_logger.h"
#include "mongo_daos/constructors.h"
#include "util/id.h"

namespace fendal::app {

Error ProveMongoAnswers(const Context& ctx, const mongo::Pool& db, const std::string& url) {
  auto devices = mongo::NewDevicesDAO(ctx, db);
  if (!devices.ok()) return devices.error();
  if (Error err = ProbeDevices(ctx, **devices)) return err;
  mongo::StorageLogger().Info("Attached to Mongo at " + mongo::MaskedMongoURL(url));
  return {};
}

Error ProbeDevices(const Context& ctx, dao::DevicesDAO& devices) {
  constexpr const char* kFailed = "Failed connecting to MongoDB";
  auto found = devices.FindByID(ctx, NewID());
  if (found.ok()) return Error::New(kFailed);
  if (found.error().Is(dao::ErrNotFound)) return {};
  return Error::Wrap(found.error(), kFailed);
}

Error TagsProbe::Reachable(const Context& ctx) {
  auto tag = tags_->FindByID(ctx, "_any_");
  // A stored tag is a success here, unlike a hit in ProbeDevices, because this id is fixed, not
  // fresh.
  if (tag.ok() || tag.error().Is(dao::ErrNotFound)) return {};
  return tag.error();
}

}  // namespace fendal::app
