#pragma once
// Device configurations: what an agent deploys on its device.
#include "dao/contracts.h"
#include "fendal/store/v1/device_config.pb.h"
#include "model/automation.h"
#include "serde/pb.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::serde {

// The record whose JSON form gives the content key: every list built entry by
// entry is present (empty when the message has none), the copied lists are
// absent when empty, the subscriptions keep only their ids, and `tags` and
// `endpoints` are not read. Refused with INVALID_ARGUMENT: no message, an
// indicator LED outside its enum, a file time out of range.
Result<model::Config> DeviceConfigFromPB(const pb::DeviceConfig* m);

// The message, with each subscription read through `subscriptions` in order;
// the first failed look-up ends the conversion with its gRPC status
// (NOT_FOUND "not found" for a subscription that was never stored).
Result<pb::DeviceConfig> DeviceConfigToPB(const Context& ctx, const model::Config& r,
                                          dao::SubscriptionsDAO& subscriptions);

}  // namespace fendal::serde
