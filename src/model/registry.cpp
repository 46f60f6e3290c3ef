/*
 * Turns the kinds list into run-time tables, finds kinds by model name, names their collections
 * and checks that relations between kinds agree. RecordKinds feeds AllRecordInfos, and
 * CollectionName reads both to build its map. Each table is a function-local static, built once on
 * first use, even with several threads, and never changed afterwards, so references and views into
 * it stay valid. The check keeps no state and works on whatever list it is given.
 */
#include "model/registry.h"

#include <unordered_map>

#include "model/kinds.h"
#include "model/model.h"
#include "util/pluralizer.h"

namespace fendal::model {

// Takes only the type and drops the store arguments: X(Hat, "hat", ...) becomes &Hat::Info(), with
// a trailing comma that an initializer list allows.
#define FENDAL_INFO(Type, ...) &Type::Info(),
#define FENDAL_ENTRY(Type, name, ...) {name, &Type::Info()},

const std::vector<const RecordInfo*>& RecordKinds() {
  static const std::vector<const RecordInfo*> kinds = {FENDAL_RECORD_KINDS(FENDAL_INFO)};
  return kinds;
}

const std::vector<ModelEntry>& AllModels() {
  static const std::vector<ModelEntry> models = {FENDAL_REGISTERED_KINDS(FENDAL_ENTRY)};
  return models;
}

#undef FENDAL_ENTRY

// Names must match exactly, including case. "application" gives nullptr, because only registered
// kinds are searched.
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
  static const std::vector<const RecordInfo*> all = [] {
    // Starts from a copy, so the list of kinds itself does not grow when the value records are
    // added behind it.
    std::vector<const RecordInfo*> out = RecordKinds();
    // The value records, which live only inside records.
    out.insert(out.end(), {
      // inventory
      &ChassisCapabilities::Info(), &HatCapabilities::Info(), &RedfishLocationContact::Info(),
      &RedfishLocationOem::Info(), &RedfishLocationPartLocation::Info(), &RedfishLocationPlacement::Info(),
      &RedfishLocationPostalAddress::Info(), &RedfishLocation::Info(),
      // accounts and services
      &LinkedAccountIdentity::Info(),
      // automation, files, configurations
      &LuaRocksModule::Info(), &ConfigAptSource::Info(), &ConfigFileDeploy::Info(), &ConfigBundle::Info(),
      &ConfigEndpoint::Info(), &ConfigLuaModule::Info(), &ConfigLambda::Info(), &ConfigLambdaTriggerType::Info(),
      &ConfigServiceInstance::Info(), &ConfigSystemdService::Info(),
      // Redfish
      &RedfishComputerSystemAction::Info(), &RedfishMemorySummary::Info(), &RedfishProcessorSummary::Info(),
      &RedfishEthernetInterfaceDHCPv4::Info(), &RedfishEthernetInterfaceDHCPv6::Info(), &RedfishIPv4Address::Info(),
      &RedfishIPv6Address::Info(), &RedfishIPv6AddressPolicy::Info(), &RedfishIPv6StaticAddress::Info(),
      &RedfishIPv6GatewayStaticAddress::Info(), &RedfishEthernetInterfaceStatelessAddressAutoConfig::Info(),
      &GetRedfishEthernetInterfacesResponse_VLAN::Info(), &RedfishEthernetInterface::Info(),
    });
    return out;
  }();
  return all;
}

#undef FENDAL_INFO

std::string_view CollectionName(std::string_view model_name) {
  // The keys are views of the text in the field tables, which must outlive the map; the values own
  // their text, because plurals are made at run time.
  static const std::unordered_map<std::string_view, std::string> collections = [] {
    std::unordered_map<std::string_view, std::string> out;
    auto add = [&out](std::string_view model) {
      // Many relations name the same target, so a name already present is passed over and
      // pluralized only once.
      if (!out.count(model)) out.emplace(model, model == "fileInfo" ? "fs.files" : pluralizer::Plural(model));
    };
    for (const RecordInfo* kind : RecordKinds()) add(kind->model_name);
    // Value records are searched too, so a target named only inside a nested record also gets a
    // collection.
    for (const RecordInfo* info : AllRecordInfos())
      for (const FieldInfo& f : info->fields)
        if (f.relation) add(f.relation.target);
    return out;
  }();
  auto it = collections.find(model_name);
  return it == collections.end() ? std::string_view() : std::string_view(it->second);
}

// Stops at the first problem, in list order. Targets are looked up among the given kinds only, so
// a partial list fails when an inverse leads outside it.
Error CheckFieldTables(const std::vector<const RecordInfo*>& kinds) {
  auto find = [&kinds](std::string_view model) -> const RecordInfo* {
    for (const RecordInfo* k : kinds)
      if (k->model_name == model) return k;
    return nullptr;
  };
  for (const RecordInfo* kind : kinds) {
    if (!kind->audit.id || kind->audit.id->bson_key != "_id")
      return Error::New("Malformed tag on " + std::string(kind->type_name) + ": no ID stored under _id");
    for (const FieldInfo& f : kind->fields) {
      const Relation& rel = f.relation;
      // A relation without an inverse is one-sided and is not checked further, not even for a
      // known target.
      if (rel.inverse.empty()) continue;
      const std::string where = std::string(kind->type_name) + "." + std::string(f.name);
      const RecordInfo* target = find(rel.target);
      if (!target) return Error::New("Malformed tag on " + where + ": unknown target " + std::string(rel.target));
      const FieldInfo* back = target->FieldByBsonKey(rel.inverse);
      // Both ends must name each other. If kind a has field "bs" with target b and inverse "a",
      // then b's field "a" must have target a and inverse "bs".
      if (!back || back->relation.target != kind->model_name || back->relation.inverse != f.bson_key)
        return Error::New("Malformed tag on " + where + ": inverse " + std::string(rel.inverse) +
                          " does not point back");
      if (rel.account_owner.empty()) continue;
      const FieldInfo* owner = target->FieldByBsonKey(rel.account_owner);
      // An account owner needs a list on this side, a single reference on the way back, and a
      // plain string field on the target to hold the owner's id.
      if (!rel.has_many || back->relation.has_many || !owner || owner->kind != Kind::kString)
        return Error::New("Malformed tag on " + where + ": account owner " + std::string(rel.account_owner) +
                          " is not a single id of a target this list owns");
    }
  }
  return {};
}

}  // namespace fendal::model
