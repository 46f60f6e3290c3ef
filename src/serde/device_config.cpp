/*
 * Converts device configurations between message and record. The uniform rules do most fields; the
 * code here keeps only the ids of subscriptions on the way in and looks each one up again on the
 * way out.
 */
#include "serde/device_config.h"

#include "serde/convert.h"
#include "status/status.h"

namespace fendal::serde {

Result<model::Config> DeviceConfigFromPB(const pb::DeviceConfig* m) {
  return RecordFromPB<model::Config>(m, "device_config", [](const pb::DeviceConfig& m, model::Config* r) {
    // Emplacing before the loop keeps the list present, though empty, when the message has no
    // subscriptions.
    auto& ids = r->SubscriptionIDs.emplace();
    ids.reserve(m.subscriptions_size());
    for (const auto& s : m.subscriptions()) ids.push_back(s.id());
    return Error();
  });
}

Result<pb::DeviceConfig> DeviceConfigToPB(const Context& ctx, const model::Config& r,
                                          dao::SubscriptionsDAO& subscriptions) {
  auto m = MessageToPB<pb::DeviceConfig>(r);
  // An absent id list sends no subscriptions and needs no look-up.
  if (!r.SubscriptionIDs) return m;
  for (const std::string& id : *r.SubscriptionIDs) {
    Result<model::Subscription> s = subscriptions.FindByID(ctx, id);
    if (!s) return status::ToGrpcError(s.error());
    pb::DeviceConfig::Subscription* out = m.add_subscriptions();
    out->set_id(s->ID);
    out->set_metric_family_regex(s->MetricFamilyRegex);
    out->set_capture_interval_ms(s->CaptureIntervalMillis);
  }
  return m;
}

}  // namespace fendal::serde
