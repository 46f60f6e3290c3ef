#include "model/registry.h"

#include <cstdio>
#include <cstdlib>

#include "model/model.h"
#include "util/pluralizer.h"

namespace fendal::model {

namespace {

// The kinds of AllModels, in model-name order.
const std::vector<const RecordInfo*>& RegisteredInfos() {
  static const std::vector<const RecordInfo*> infos = {
    &Action::Info(),        &AgentAction::Info(),     &ApiKey::Info(),
    &Chassis::Info(),       &ChassisType::Info(),     &Config::Info(),
    &DataSource::Info(),    &Device::Info(),          &DeviceType::Info(),
    &Endpoint::Info(),      &Facility::Info(),        &FileGroup::Info(),
    &FileInfo::Info(),      &Hat::Info(),             &HatType::Info(),
    &Invite::Info(),        &Lambda::Info(),          &LambdaTriggerType::Info(),
    &LinkedAccount::Info(), &Plan::Info(),            &Role::Info(),
    &Service::Info(),       &ServiceInstance::Info(), &SshKey::Info(),
    &StripeCheckoutSession::Info(), &Subscription::Info(), &Tag::Info(),
    &Team::Info(),          &Template::Info(),        &User::Info(),
  };
  return infos;
}

}  // namespace

const std::vector<ModelEntry>& AllModels() {
  static const std::vector<ModelEntry> models = [] {
    std::vector<ModelEntry> out;
    for (const RecordInfo* i : RegisteredInfos()) out.push_back({i->model_name, i});
    // Tables are fixed at build time; a failing cross-table check is a
    // programming error that must not reach a request.
    if (Error err = CheckFieldTables()) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      std::abort();
    }
    return out;
  }();
  return models;
}

const RecordInfo* FindModel(std::string_view model_name) {
  for (const ModelEntry& e : AllModels())
    if (e.name == model_name) return e.info;
  return nullptr;
}

RecordPtr NewModel(std::string_view model_name) {
  const RecordInfo* info = FindModel(model_name);
  return info ? info->New() : RecordPtr();
}

const std::vector<const RecordInfo*>& AllRecordInfos() {
  static const std::vector<const RecordInfo*> all = {
      // inventory
      &Device::Info(), &Chassis::Info(), &ChassisCapabilities::Info(), &ChassisType::Info(), &DeviceType::Info(),
      &Hat::Info(), &HatCapabilities::Info(), &HatType::Info(), &RedfishLocationContact::Info(),
      &RedfishLocationOem::Info(), &RedfishLocationPartLocation::Info(), &RedfishLocationPlacement::Info(),
      &RedfishLocationPostalAddress::Info(), &RedfishLocation::Info(), &Facility::Info(), &Tag::Info(),
      // accounts and services
      &User::Info(), &Team::Info(), &Role::Info(), &Invite::Info(), &ApiKey::Info(), &SshKey::Info(),
      &LinkedAccountIdentity::Info(), &LinkedAccount::Info(), &Service::Info(), &Plan::Info(),
      &ServiceInstance::Info(), &Endpoint::Info(), &Subscription::Info(), &StripeCheckoutSession::Info(),
      // automation, files, configurations
      &Application::Info(), &LuaRocksModule::Info(), &Lambda::Info(), &LambdaTriggerType::Info(),
      &DataSource::Info(), &Template::Info(), &FileGroup::Info(), &FileInfo::Info(), &Action::Info(),
      &AgentAction::Info(), &ConfigAptSource::Info(), &ConfigFileDeploy::Info(), &ConfigBundle::Info(),
      &ConfigEndpoint::Info(), &ConfigLuaModule::Info(), &ConfigLambda::Info(), &ConfigLambdaTriggerType::Info(),
      &ConfigServiceInstance::Info(), &ConfigSystemdService::Info(), &Config::Info(),
      // Redfish
      &RedfishComputerSystemAction::Info(), &RedfishMemorySummary::Info(), &RedfishProcessorSummary::Info(),
      &RedfishComputerSystem::Info(), &RedfishEthernetInterfaceDHCPv4::Info(),
      &RedfishEthernetInterfaceDHCPv6::Info(), &RedfishIPv4Address::Info(), &RedfishIPv6Address::Info(),
      &RedfishIPv6AddressPolicy::Info(), &RedfishIPv6StaticAddress::Info(),
      &RedfishIPv6GatewayStaticAddress::Info(), &RedfishEthernetInterfaceStatelessAddressAutoConfig::Info(),
      &GetRedfishEthernetInterfacesResponse_VLAN::Info(), &RedfishEthernetInterface::Info(),
      &RedfishEthernetInterfaces::Info(),
  };
  return all;
}

std::string CollectionName(std::string_view model_name) {
  if (model_name == "fileInfo") return "fs.files";
  return pluralizer::Plural(model_name);
}

namespace {

struct ParsedTag {
  std::string_view target, inverse;
  bool has_many = false;
};

bool ParseTag(std::string_view tag, ParsedTag* out) {
  return ForEachTagPart(tag, [out](std::string_view name, std::string_view value) {
    if (name == "belongsTo") out->target = value;
    else if (name == "hasMany") { out->target = value; out->has_many = true; }
    else if (name == "inverse") out->inverse = value;
    return true;
  });
}

}  // namespace

Error CheckFieldTables() {
  // The stored kinds: the registered ones and those no relation targets. The
  // tags of value records are never read.
  std::vector<const RecordInfo*> kinds = RegisteredInfos();
  kinds.insert(kinds.end(), {&Application::Info(), &RedfishComputerSystem::Info(), &RedfishEthernetInterfaces::Info()});
  auto find = [&kinds](std::string_view model) -> const RecordInfo* {
    for (const RecordInfo* k : kinds)
      if (k->model_name == model) return k;
    return nullptr;
  };
  for (const RecordInfo* kind : kinds) {
    for (const FieldInfo& f : kind->fields) {
      if (f.relation.empty()) continue;
      ParsedTag tag;
      auto where = std::string(kind->type_name) + "." + std::string(f.name);
      if (!ParseTag(f.relation, &tag) || tag.target.empty()) return Error::New("Malformed tag on " + where);
      if (tag.inverse.empty()) continue;
      const RecordInfo* target = find(tag.target);
      if (!target) return Error::New("Malformed tag on " + where + ": unknown target " + std::string(tag.target));
      const FieldInfo* back = target->FieldByBsonKey(tag.inverse);
      ParsedTag back_tag;
      if (!back || back->relation.empty() || !ParseTag(back->relation, &back_tag) ||
          back_tag.target != kind->model_name || back_tag.inverse != f.bson_key)
        return Error::New("Malformed tag on " + where + ": inverse " + std::string(tag.inverse) +
                          " does not point back");
      // The id form must match the tag: hasMany on a list, belongsTo on an id.
      if ((tag.has_many && f.kind != Kind::kStringList) || (!tag.has_many && f.kind != Kind::kString))
        return Error::New("Malformed tag on " + where + ": relation form does not match the field");
    }
  }
  return {};
}

}  // namespace fendal::model
