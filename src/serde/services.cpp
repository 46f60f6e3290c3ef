/*
 * Converts stored resources between protobuf messages and model records, in both directions and
 * for lists. Kinds without exceptions come from one macro line each; endpoints, lambdas, plans and
 * checkout sessions add steps by hand for one-ofs, JSON text and a nested message. Reading goes
 * through RecordFromPB, whose callback fills the special fields and returns an empty Error on
 * success. Writing starts from MessageToPB and then sets those same fields on the message it
 * returned.
 */
#include "serde/services.h"

#include "serde/convert.h"
#include "serde/json_fields.h"

namespace fendal::serde {

FENDAL_UNIFORM_RESOURCE(Application, Applications, Application, "application")
FENDAL_UNIFORM_RESOURCE(DataSource, DataSources, DataSource, "data_source")
FENDAL_UNIFORM_RESOURCE(FileGroup, FileGroups, FileGroup, "file_group")
FENDAL_UNIFORM_RESOURCE(FileInfo, FileInfos, FileInfo, "file_info")
FENDAL_UNIFORM_RESOURCE(LambdaTriggerType, LambdaTriggerTypes, LambdaTriggerType, "lambda_trigger_type")
FENDAL_UNIFORM_RESOURCE(Service, Services, Service, "service")
FENDAL_UNIFORM_RESOURCE(ServiceInstance, ServiceInstances, ServiceInstance, "service_instance")
FENDAL_UNIFORM_RESOURCE(Subscription, Subscriptions, Subscription, "subscription")
FENDAL_UNIFORM_RESOURCE(Tag, Tags, Tag, "tag")
FENDAL_UNIFORM_RESOURCE(Template, Templates, Template, "template")

// ---------------------------------------------------------------- endpoints

Result<model::Endpoint> EndpointFromPB(const pb::Endpoint* m) {
  return RecordFromPB<model::Endpoint>(m, "endpoint", [](const pb::Endpoint& m, model::Endpoint* r) {
    // A one-of holds at most one member, so at most one of the three record fields is set here and
    // the others keep their blank values.
    switch (m.type_case()) {
      case pb::Endpoint::kTcp: r->TcpPort = m.tcp().port(); break;
      case pb::Endpoint::kUdp: r->UdpPort = m.udp().port(); break;
      case pb::Endpoint::kUds: r->UnixDomainSocketPath = m.uds().path(); break;
      case pb::Endpoint::TYPE_NOT_SET: break;
    }
    return Error();
  });
}

pb::Endpoint EndpointToPB(const model::Endpoint& r) {
  auto m = MessageToPB<pb::Endpoint>(r);
  // Order decides when a record has several transports: TcpPort 80 with UdpPort 53 sends only TCP
  // 80. The else matters, because setting a second member of a one-of clears the first. With none
  // set, `type` stays unset.
  if (r.TcpPort != 0) m.mutable_tcp()->set_port(r.TcpPort);
  else if (r.UdpPort != 0) m.mutable_udp()->set_port(r.UdpPort);
  else if (!r.UnixDomainSocketPath.empty()) m.mutable_uds()->set_path(r.UnixDomainSocketPath);
  return m;
}

PBList<pb::Endpoint> EndpointsToPB(const std::vector<model::Endpoint>& rs) { return ListToPB(rs, &EndpointToPB); }

// ---------------------------------------------------------------- lambdas

Result<model::Lambda> LambdaFromPB(const pb::Lambda* m) {
  return RecordFromPB<model::Lambda>(m, "lambda", [](const pb::Lambda& m, model::Lambda* r) {
    // Without `run_at`, all devices. A member the one-of does not hold reads
    // as empty; `devices` is not kept.
    const pb::LambdaRunAt& run_at = m.run_at();
    // A `run_at` that is present but holds another member, or none, gives false.
    r->RunAtAllDevices = !m.has_run_at() || run_at.has_all_devices();
    r->RunAtDeviceID = run_at.device().device_id();
    const auto& tags = run_at.tagged_devices().tag_ids();
    // An empty tag list leaves the optional absent instead of holding an empty set of ids.
    if (!tags.empty()) r->RunAtDevicesWithTagIDs.emplace(tags.begin(), tags.end());
    return Error();
  });
}

pb::Lambda LambdaToPB(const model::Lambda& r) {
  auto m = MessageToPB<pb::Lambda>(r);
  // The target is chosen from the device id and the tags alone; RunAtAllDevices is not consulted.
  // A record with both a device id and tags sends just the device, and an empty tag list counts as
  // no tags.
  pb::LambdaRunAt* run_at = m.mutable_run_at();
  if (!r.RunAtDeviceID.empty())
    run_at->mutable_device()->set_device_id(r.RunAtDeviceID);
  else if (r.RunAtDevicesWithTagIDs && !r.RunAtDevicesWithTagIDs->empty())
    run_at->mutable_tagged_devices()->mutable_tag_ids()->Add(r.RunAtDevicesWithTagIDs->begin(),
                                                             r.RunAtDevicesWithTagIDs->end());
  else
    run_at->mutable_all_devices();
  return m;
}

PBList<pb::Lambda> LambdasToPB(const std::vector<model::Lambda>& rs) { return ListToPB(rs, &LambdaToPB); }

// ---------------------------------------------------------------- plans

Result<model::Plan> PlanFromPB(const pb::Plan* m) {
  return RecordFromPB<model::Plan>(m, "plan", [](const pb::Plan& m, model::Plan* r) {
    // The first failure ends the read, so private metadata is not parsed once the public metadata
    // has been refused.
    if (Error err = ReadInto(ObjectOrNullFromJson(m.metadata_json()), &r->Metadata)) return err;
    return ReadInto(ObjectOrNullFromJson(m.private_metadata_json()), &r->PrivateMetadata);
  });
}

Result<pb::Plan> PlanToPB(const model::Plan& r) {
  auto m = MessageToPB<pb::Plan>(r);
  // Both maps are converted before either is stored. Each result has two layers: the outer one
  // tells failure, the inner one whether there is any text, and without text the JSON field stays
  // unset.
  auto metadata = MapToJson(r.Metadata);
  if (!metadata) return metadata.error();
  auto private_metadata = MapToJson(r.PrivateMetadata);
  if (!private_metadata) return private_metadata.error();
  if (*metadata) m.set_metadata_json(std::move(**metadata));
  if (*private_metadata) m.set_private_metadata_json(std::move(**private_metadata));
  return m;
}

// PlanToPB can fail, so this list needs the fallible helper where the other lists use ListToPB.
Result<PBList<pb::Plan>> PlansToPB(const std::vector<model::Plan>& rs) { return FallibleListToPB(rs, &PlanToPB); }

// ---------------------------------------------------------------- checkout sessions

Result<model::StripeCheckoutSession> StripeCheckoutSessionFromPB(const pb::StripeCheckoutSession* m) {
  return RecordFromPB<model::StripeCheckoutSession>(
      m, "stripe_checkout_session", [](const pb::StripeCheckoutSession& m, model::StripeCheckoutSession* r) {
        // Must come before the reads: protobuf returns a default instance for an absent
        // sub-message, so its fields would pass as empty strings.
        if (!m.has_stripe_info()) return MissingMessage("stripe_info");
        const pb::StripeCheckoutSession::StripeInfo& info = m.stripe_info();
        r->StripeID = info.id();
        r->StripeCustomerID = info.customer_id();
        r->CancelURL = info.cancel_url();
        r->ClientReferenceID = info.client_reference_id();
        if (!info.price_ids().empty()) r->StripePriceIDs.emplace(info.price_ids().begin(), info.price_ids().end());
        r->StripeProductID = info.product_id();
        r->SuccessURL = info.success_url();
        r->StripeURL = info.url();
        return Error();
      });
}

pb::StripeCheckoutSession StripeCheckoutSessionToPB(const model::StripeCheckoutSession& r) {
  auto m = MessageToPB<pb::StripeCheckoutSession>(r);
  // The mutable accessor makes `stripe_info` present even if every field is empty, which
  // StripeCheckoutSessionFromPB requires.
  pb::StripeCheckoutSession::StripeInfo* info = m.mutable_stripe_info();
  info->set_id(r.StripeID);
  info->set_customer_id(r.StripeCustomerID);
  info->set_cancel_url(r.CancelURL);
  info->set_client_reference_id(r.ClientReferenceID);
  // An absent and an empty price list look the same in the message, and both read back as absent.
  if (r.StripePriceIDs) info->mutable_price_ids()->Add(r.StripePriceIDs->begin(), r.StripePriceIDs->end());
  info->set_product_id(r.StripeProductID);
  info->set_success_url(r.SuccessURL);
  info->set_url(r.StripeURL);
  return m;
}

}  // namespace fendal::serde
