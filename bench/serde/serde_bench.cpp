// DeviceToPB and DeviceFromPB (the generated uniform part plus the device's
// own rules) against conversions of the same message written out by hand,
// field by field, with the same rules and helpers. Run with and without OEM
// data, since the JSON text of the OEM map costs more than all other fields
// together. Prints the ratio of each pair (medians of interleaved repetitions)
// after the runs.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "model/model.h"
#include "schema/enum_text.h"
#include "serde/chassis_device.h"
#include "serde/field_rules.h"
#include "serde/json_fields.h"
#include "serde/util_time.h"
#include "unit/model/fixtures.h"

namespace {

using namespace fendal;
namespace pb = fendal::store::v1;
using google::protobuf::RepeatedPtrField;

// ---------------------------------------------------------------- by hand

model::OptStrings ListIn(const RepeatedPtrField<std::string>& in) {
  if (in.empty()) return std::nullopt;
  return std::vector<std::string>(in.begin(), in.end());
}
model::OptStringMap MapIn(const google::protobuf::Map<std::string, std::string>& in) {
  if (in.empty()) return std::nullopt;
  model::OptStringMap out(std::in_place);
  for (const auto& [k, v] : in) out->emplace(k, v);
  return out;
}
void ListOut(const model::OptStrings& in, RepeatedPtrField<std::string>* out) {
  if (in) out->Add(in->begin(), in->end());
}
void MapOut(const model::OptStringMap& in, google::protobuf::Map<std::string, std::string>* out) {
  if (in) out->insert(in->begin(), in->end());
}
#define TEXT_OUT(field, Field) \
  if (!d.Field.empty()) m.set_##field(d.Field)

Result<model::Device> HandFromPB(const pb::Device* m) {
  if (!m) return serde::MissingMessage("device");
  model::Device d;
  d.ID = m->id();
  d.AgentID = m->agent_id();
  d.AncestorChassisIDs = ListIn(m->ancestor_chassis_ids());
  d.AncestorFacilityIDs = ListIn(m->ancestor_facility_ids());
  d.AssetTag = m->asset_tag();
  d.ChassisID = m->chassis_id();
  d.CompatiblePlanIDs = ListIn(m->compatible_plan_ids());
  d.ConfigID = m->config_id();
  d.DebHostArch = m->deb_host_arch();
  d.Description = m->description();
  d.DeviceTypeID = m->device_type_id();
  d.EndpointIDs = ListIn(m->endpoint_ids());
  d.HatID = m->hat_id();
  if (m->has_indicator_led())
    if (Error err = serde::ShortFormFromPB(pb::RedfishIndicatorLED_descriptor(), m->indicator_led(), "indicator_led",
                                           &d.IdentScheme.emplace()))
      return err;
  d.Ipv4AddrByInterface = MapIn(m->ipv4_addr_by_interface());
  d.Ipv6AddrByInterface = MapIn(m->ipv6_addr_by_interface());
  d.LastHostname = m->last_hostname();
  d.LastIpAddr = m->last_ip_addr();
  d.MacAddrByInterface = MapIn(m->mac_addr_by_interface());
  d.MacAddrs = ListIn(m->mac_addrs());
  d.Manufacturer = m->manufacturer();
  d.Model = m->model();
  d.Name = m->name();
  d.NetbootProfileID = m->netboot_profile_id();
  d.OwnerTeamID = m->owner_team_id();
  d.OwnerUserID = m->owner_account_id();
  d.SerialNumber = m->serial_number();
  d.ServiceInstanceIDs = ListIn(m->service_instance_ids());
  d.TagIDs = ListIn(m->tag_ids());
  d.Tainted = m->tainted();
  d.UUID = m->uuid();
  auto created = util::TimeOrZero(m->has_created_at() ? &m->created_at() : nullptr, "created_at");
  if (!created) return created.error();
  d.CreatedAt = *created;
  d.CreatedByUserID = m->created_by_account_id();
  auto deleted = util::TimeOrNil(m->has_deleted_at() ? &m->deleted_at() : nullptr, "deleted_at");
  if (!deleted) return deleted.error();
  d.DeletedAt = *deleted;
  d.DeletedByUserID = m->deleted_by_account_id();
  auto reserved = util::TimeOrNil(m->has_reserved_at() ? &m->reserved_at() : nullptr, "reserved_at");
  if (!reserved) return reserved.error();
  d.ReservedAt = *reserved;
  d.ReservedByServiceInstanceID = m->reserved_by_service_instance_id();
  d.ReservedByUserID = m->reserved_by_account_id();
  auto updated = util::TimeOrZero(m->has_updated_at() ? &m->updated_at() : nullptr, "updated_at");
  if (!updated) return updated.error();
  d.UpdatedAt = *updated;
  d.UpdatedByUserID = m->updated_by_account_id();
  auto oem = serde::OemFromJson(m->oem_json(), "oem_json");
  if (!oem) return oem.error();
  d.OEM = std::move(*oem);
  return d;
}

Result<pb::Device> HandToPB(const model::Device& d) {
  pb::Device m;
  TEXT_OUT(id, ID);
  TEXT_OUT(agent_id, AgentID);
  ListOut(d.AncestorChassisIDs, m.mutable_ancestor_chassis_ids());
  ListOut(d.AncestorFacilityIDs, m.mutable_ancestor_facility_ids());
  TEXT_OUT(asset_tag, AssetTag);
  TEXT_OUT(chassis_id, ChassisID);
  ListOut(d.CompatiblePlanIDs, m.mutable_compatible_plan_ids());
  TEXT_OUT(config_id, ConfigID);
  TEXT_OUT(deb_host_arch, DebHostArch);
  TEXT_OUT(description, Description);
  TEXT_OUT(device_type_id, DeviceTypeID);
  ListOut(d.EndpointIDs, m.mutable_endpoint_ids());
  TEXT_OUT(hat_id, HatID);
  if (d.IdentScheme) m.set_indicator_led(schema::FromShortForm<pb::RedfishIndicatorLED>(*d.IdentScheme));
  MapOut(d.Ipv4AddrByInterface, m.mutable_ipv4_addr_by_interface());
  MapOut(d.Ipv6AddrByInterface, m.mutable_ipv6_addr_by_interface());
  TEXT_OUT(last_hostname, LastHostname);
  TEXT_OUT(last_ip_addr, LastIpAddr);
  MapOut(d.MacAddrByInterface, m.mutable_mac_addr_by_interface());
  ListOut(d.MacAddrs, m.mutable_mac_addrs());
  TEXT_OUT(manufacturer, Manufacturer);
  TEXT_OUT(model, Model);
  TEXT_OUT(name, Name);
  TEXT_OUT(netboot_profile_id, NetbootProfileID);
  if (!d.OwnerTeamID.empty()) m.set_owner_team_id(d.OwnerTeamID);
  else m.set_owner_account_id(d.OwnerUserID);
  TEXT_OUT(serial_number, SerialNumber);
  ListOut(d.ServiceInstanceIDs, m.mutable_service_instance_ids());
  ListOut(d.TagIDs, m.mutable_tag_ids());
  m.set_tainted(d.Tainted);
  TEXT_OUT(uuid, UUID);
  util::TimestampPB(d.CreatedAt, m.mutable_created_at());
  TEXT_OUT(created_by_account_id, CreatedByUserID);
  if (d.DeletedAt) util::TimestampPB(*d.DeletedAt, m.mutable_deleted_at());
  TEXT_OUT(deleted_by_account_id, DeletedByUserID);
  if (d.ReservedAt) util::TimestampPB(*d.ReservedAt, m.mutable_reserved_at());
  TEXT_OUT(reserved_by_service_instance_id, ReservedByServiceInstanceID);
  TEXT_OUT(reserved_by_account_id, ReservedByUserID);
  util::TimestampPB(d.UpdatedAt, m.mutable_updated_at());
  TEXT_OUT(updated_by_account_id, UpdatedByUserID);
  auto oem = serde::MapToJson(d.OEM);
  if (!oem) return oem.error();
  if (*oem) m.set_oem_json(std::move(**oem));
  return m;
}

// ---------------------------------------------------------------- samples

model::Device Sample(bool with_oem) {
  model::Device d = model::fixtures::FullDevice();
  if (!with_oem) d.OEM.reset();
  // Both ways must give the very same message and record.
  auto generated = serde::DeviceToPB(d);
  auto hand = HandToPB(d);
  auto back = serde::DeviceFromPB(&*generated);
  auto hand_back = HandFromPB(&*hand);
  using google::protobuf::util::MessageDifferencer;
  if (!generated || !hand || !back || !hand_back || !MessageDifferencer::Equals(*generated, *hand) ||
      !MessageDifferencer::Equals(*serde::DeviceToPB(*back), *serde::DeviceToPB(*hand_back))) {
    std::fprintf(stderr, "generated and hand-written conversions differ\n");
    std::abort();
  }
  return d;
}

template <bool kGenerated>
void BM_ToPB(benchmark::State& state) {
  const model::Device d = Sample(state.range(0) != 0);
  for (auto _ : state) {
    auto m = kGenerated ? serde::DeviceToPB(d) : HandToPB(d);
    benchmark::DoNotOptimize(m->id().data());
  }
}

template <bool kGenerated>
void BM_FromPB(benchmark::State& state) {
  const pb::Device m = *serde::DeviceToPB(Sample(state.range(0) != 0));
  for (auto _ : state) {
    auto d = kGenerated ? serde::DeviceFromPB(&m) : HandFromPB(&m);
    benchmark::DoNotOptimize(d->ID.data());
  }
}

// Remembers each run's time per iteration (the median of the repetitions)
// and prints the generated/hand ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        times_[r.run_name.str()] = r.GetAdjustedCPUTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* op : {"ToPB", "FromPB"})
      for (const char* oem : {"1", "0"}) {
        const std::string suffix = std::string("/") + oem;
        const double generated = times_["DeviceGenerated" + std::string(op) + suffix];
        const double hand = times_["DeviceHand" + std::string(op) + suffix];
        if (hand > 0)
          std::printf("Device%s %s OEM data: generated %.0f ns, by hand %.0f ns, ratio %.2fx\n", op,
                      *oem == '1' ? "with" : "without", generated, hand, generated / hand);
      }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK(BM_ToPB<true>)->Name("DeviceGeneratedToPB")->Arg(1)->Arg(0);
BENCHMARK(BM_ToPB<false>)->Name("DeviceHandToPB")->Arg(1)->Arg(0);
BENCHMARK(BM_FromPB<true>)->Name("DeviceGeneratedFromPB")->Arg(1)->Arg(0);
BENCHMARK(BM_FromPB<false>)->Name("DeviceHandFromPB")->Arg(1)->Arg(0);

int main(int argc, char** argv) {
  // On a shared machine a single run of each is noise: by default the pairs
  // run interleaved, several times, and the medians are compared.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=9", interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), aggregates.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
