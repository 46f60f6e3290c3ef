// Device configurations: stored once per content, found again by their
// content key, and the device of the configuration's agent pointed at the one
// it runs. Unlike the record shapes, every failure but a refused message and
// an unknown id answers INTERNAL with the error's text.
#include <string>

#include "dao/errors.h"
#include "model/inventory.h"
#include "serde/device_config.h"
#include "service/call_info.h"
#include "service/grpc_text.h"
#include "service/shapes.h"
#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

::grpc::Status Internal(const Error& err) { return ::grpc::Status(::grpc::StatusCode::INTERNAL, StatusText(err)); }

::grpc::Status FailInternal(const log::Logger& logger, const Error& err, std::string_view text) {
  logger.WithError(err).Error(text);
  return Internal(err);
}

std::string Hex(const model::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The stored configuration of that content: the one already stored, else a
// new one. Two calls with the same new content can both miss; the store's
// unique key lets one create succeed, and the other then finds that one.
Result<model::Config> StoredConfig(const StoreDeps& deps, const Context& ctx, model::Config config,
                                   const model::Bytes& key, const log::Logger& logger) {
  auto found = deps.configs_dao->FindByHash(ctx, key);
  if (found) return found;
  if (!found.error().Is(dao::ErrNotFound)) {
    logger.WithError(found.error()).Error("Failed creating new device config");
    return found.error();
  }
  config.Hash = key;
  if (Error err = deps.configs_dao->Create(ctx, config)) {
    if (auto winner = deps.configs_dao->FindByHash(ctx, key)) return winner;
    logger.WithError(err).Error("Failed creating new device config");
    return err;
  }
  logger.Debug("Created new device config");
  return config;
}

::grpc::Status UpdateDeviceToUseLatestConfigAndRespond(const StoreDeps& deps, const Context& ctx,
                                                       const model::Config& config, const model::Bytes& key,
                                                       pb::CreateOrFindDeviceConfigResponse* resp) {
  const log::Logger& logger = ServerLogger();
  // A configuration without an agent belongs to no device: a look-up by the
  // empty agent id would re-point whichever device has no agent.
  auto device = config.AgentID.empty() ? Result<model::Device>(dao::ErrNotFound)
                                       : deps.devices_dao->FindByAgentID(ctx, config.AgentID);
  if (!device) return FailInternal(logger, device.error(), "Failed finding device to update it to new config");
  if (device->ConfigID != config.ID) {
    // Only the reference is written, so that a concurrent update or
    // reservation of the device is kept.
    if (Error err = deps.devices_dao->UpdateConfigID(ctx, device->ID, config.ID))
      return FailInternal(logger, err, "Failed updating device to use new config");
  }
  auto message = serde::DeviceConfigToPB(ctx, config, *deps.subscriptions_dao);
  if (!message) return FailInternal(logger, message.error(), "Failed serializing new device config");
  *resp->mutable_device_config() = std::move(message).value();
  resp->set_hash_md5(std::string(key.begin(), key.end()));
  return ::grpc::Status::OK;
}

}  // namespace

FENDAL_HANDLER(CreateOrFindDeviceConfig) {
  LogEntry("CreateOrFindDeviceConfig");
  auto config = serde::DeviceConfigFromPB(req.has_device_config() ? &req.device_config() : nullptr);
  if (!config) return ToGrpcStatus(config.error());
  auto [key, key_err] = config->ComputeHash();
  if (key_err) return FailInternal(ServerLogger(), key_err, "Failed computing hash for device config");

  auto stored = StoredConfig(deps_, call.ctx(), std::move(config).value(), key,
                             ServerLogger().WithField("hash", Hex(key)));
  if (!stored) return Internal(stored.error());
  return UpdateDeviceToUseLatestConfigAndRespond(deps_, call.ctx(), *stored, key, resp);
}

FENDAL_HANDLER(FindDeviceConfig) {
  LogEntry("FindDeviceConfig", req);
  auto config = deps_.configs_dao->FindByID(call.ctx(), req.id());
  if (!config) {
    if (config.error().Is(dao::ErrNotFound)) return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "not found");
    return FailInternal(ServerLogger(), config.error(), "Failed finding device config");
  }
  auto message = serde::DeviceConfigToPB(call.ctx(), *config, *deps_.subscriptions_dao);
  if (!message) return FailInternal(ServerLogger(), message.error(), "Failed serializing device config");
  *resp->mutable_device_config() = std::move(message).value();
  return ::grpc::Status::OK;
}

}  // namespace fendal::service
