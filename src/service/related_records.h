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
#include "util/executor.h"

namespace fendal::service {

namespace pb = ::fendal::store::v1;

// Where related records are read from; none is owned.
struct RelatedRecordStores {
  dao::ChassesDAO* chasses = nullptr;
  dao::ChassisTypesDAO* chassis_types = nullptr;
  dao::DevicesDAO* devices = nullptr;
  dao::DeviceTypesDAO* device_types = nullptr;
  dao::FacilitiesDAO* facilities = nullptr;
  dao::FilesDAO* files = nullptr;
  dao::HatsDAO* hats = nullptr;
  dao::HatTypesDAO* hat_types = nullptr;
  dao::PlansDAO* plans = nullptr;
  dao::TagsDAO* tags = nullptr;
  Executor* executor = nullptr;
};

// Every load that fails is logged at error level through the handlers'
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

ChassisRelationsResult SideloadChassisRelations(const RelatedRecordStores& stores, const Context& ctx,
                                                const pb::FindChassisRequest& req, const model::Chassis& chassis);
DeviceRelationsResult SideloadDeviceRelations(const RelatedRecordStores& stores, const Context& ctx,
                                              const pb::FindDeviceRequest& req, const model::Device& device);

}  // namespace fendal::service
