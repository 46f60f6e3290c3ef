#pragma once
// The records a chassis or a device refers to, for a find with related
// records: what the record names directly is loaded by concurrent tasks on
// an executor of its own (never on the calling thread's pool), then what
// those results name in turn is loaded in the calling thread.
#include "dao/contracts.h"
#include "fendal/store/v1/chassis_ops.pb.h"
#include "fendal/store/v1/device_ops.pb.h"
#include "model/inventory.h"
#include "util/context.h"
#include "util/error.h"
#include "service/store_deps.h"

namespace fendal::service {

namespace pb = ::fendal::store::v1;

// The stores read are those of `deps`, and the tasks run on its
// related_records_executor. Every load that fails is logged at error level through the handlers'
// logger (a missing record too) and the other loads still run; the call then
// fails with the last failure, and the relations are to be discarded.
struct ChassisRelationsResult {
  pb::ChassisRelations relations;
  Error error;
};
struct DeviceRelationsResult {
  pb::DeviceRelations relations;
  Error error;
};

ChassisRelationsResult SideloadChassisRelations(const StoreDeps& deps, const Context& ctx,
                                                const pb::FindChassisRequest& req, const model::Chassis& chassis);
DeviceRelationsResult SideloadDeviceRelations(const StoreDeps& deps, const Context& ctx,
                                              const pb::FindDeviceRequest& req, const model::Device& device);

}  // namespace fendal::service
