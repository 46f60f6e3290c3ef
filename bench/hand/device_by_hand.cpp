/*
 * Converts a device record between model::Device and two storage forms, protobuf and BSON, in both
 * directions, and also builds the protobuf message straight from a cached copy's text fields
 * without going through the model. The entry points walk the device field by field and leave
 * lists, maps, times and open-ended values to small helpers that hold the rules for each kind.
 * Much of the care goes into absence: whether a field is missing, null or empty is kept in some
 * forms and merged in others. No state is shared between calls. The BSON writer, the BSON reader
 * and the cache reader spell the same keys as separate literals, so a renamed key has to change in
 * all three.
 */
#include "hand/device_by_hand.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "model/time_text.h"
#include "schema/enum_text.h"
#include "serde/field_rules.h"
#include "serde/json_fields.h"
#include "serde/util_time.h"

namespace fendal::bench {
namespace {

namespace pb = fendal::store::v1;
using google::protobuf::RepeatedPtrField;
using model::Any;
using model::AnyList;
using model::AnyMap;
using model::OptStringMap;
using model::OptStrings;
using model::Time;

// A repeated field has no presence of its own, so an empty one is read as nullopt. A list that is
// engaged but empty therefore comes back as nullopt after HandToPB and HandFromPB.
model::OptStrings ListIn(const RepeatedPtrField<std::string>& in) {
  if (in.empty()) return std::nullopt;
  return std::vector<std::string>(in.begin(), in.end());
}
// Follows the same rule as ListIn: no entries means nullopt, never an engaged empty map.
model::OptStringMap MapIn(const google::protobuf::Map<std::string, std::string>& in) {
  if (in.empty()) return std::nullopt;
  // std::in_place engages the optional with an empty map; without it the emplace through -> below
  // would act on a disengaged optional.
  model::OptStringMap out(std::in_place);
  for (const auto& [k, v] : in) out->emplace(k, v);
  return out;
}
// Appends to whatever the target holds, so it expects a fresh field. Nullopt and an empty list
// both leave the field empty.
void ListOut(const model::OptStrings& in, RepeatedPtrField<std::string>* out) {
  if (in) out->Add(in->begin(), in->end());
}
// insert keeps an entry that is already in the target, which makes no difference here because the
// caller passes the maps of a new message.
void MapOut(const model::OptStringMap& in, google::protobuf::Map<std::string, std::string>* out) {
  if (in) out->insert(in->begin(), in->end());
}
// Expects locals named d (the source device) and m (the target message) where it is used. An empty
// string leaves the field unset instead of setting it to "". It expands to a bare if, so an else
// written right after it would bind to that if.
#define TEXT_OUT(field, Field) \
  if (!d.Field.empty()) m.set_##field(d.Field)

// The -1 makes libbson measure the key up to its terminator, while the value goes in with its own
// length, so a zero byte inside the value does not cut it short.
void PutStr(bson_t* d, const char* k, const std::string& v) {
  bson_append_utf8(d, k, -1, v.data(), static_cast<int>(v.size()));
}
void PutStrOmit(bson_t* d, const char* k, const std::string& v) {
  if (!v.empty()) PutStr(d, k, v);
}
// With omit false, nullopt becomes a BSON null and an empty list becomes an empty array, which
// GetList can tell apart again. With omit true, both write nothing and read back as nullopt.
void PutList(bson_t* d, const char* k, const OptStrings& v, bool omit) {
  if (!v) {
    if (!omit) bson_append_null(d, k, -1);
    return;
  }
  if (omit && v->empty()) return;
  bson_t child;
  // Begin sets up child to write inside the parent's buffer, so child needs no initialisation of
  // its own, and d must not be appended to until the matching end call.
  bson_append_array_begin(d, k, -1, &child);
  // The largest 32-bit index, 4294967295, takes ten digits and a terminator, so 16 bytes are
  // enough.
  char buf[16];
  for (size_t i = 0; i < v->size(); ++i) {
    const char* key;
    // BSON arrays are documents keyed "0", "1", "2" and so on. The text may sit in libbson's own
    // table instead of buf, so only key may be used afterwards.
    size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
    bson_append_utf8(&child, key, static_cast<int>(len), (*v)[i].data(), static_cast<int>((*v)[i].size()));
  }
  bson_append_array_end(d, &child);
}
// Nullopt and an empty map both write nothing, so the difference between them is lost in BSON.
void PutMap(bson_t* d, const char* k, const OptStringMap& v) {
  if (!v || v->empty()) return;
  bson_t child;
  bson_append_document_begin(d, k, -1, &child);
  for (const auto& [mk, mv] : *v) PutStr(&child, mk.c_str(), mv);
  bson_append_document_end(d, &child);
}
// Declared ahead because PutAny and PutAnyMap call each other for nested values. The default of -1
// for kl means the key is zero-terminated and libbson measures it.
void PutAny(bson_t* d, const char* k, const Any& v, int kl = -1);
// Writes a document even when the map is empty, so a nested empty map survives; HandEncode does
// its own emptiness test for the top level. Keys are passed with their length and need no
// terminator.
void PutAnyMap(bson_t* d, const char* k, const AnyMap& m, int kl = -1) {
  bson_t child;
  bson_append_document_begin(d, k, kl, &child);
  for (const auto& [mk, mv] : m) PutAny(&child, mk.data(), mv, static_cast<int>(mk.size()));
  bson_append_document_end(d, &child);
}
// The type held by the value picks the BSON type. 32-bit and 64-bit integers stay apart so that
// GetAny restores the same width. A value that matches no branch appends nothing, not even its
// key.
void PutAny(bson_t* d, const char* k, const Any& v, int kl) {
  if (v.IsNull()) bson_append_null(d, k, kl);
  else if (auto* b = v.Get<bool>()) bson_append_bool(d, k, kl, *b);
  else if (auto* i = v.Get<int32_t>()) bson_append_int32(d, k, kl, *i);
  else if (auto* l = v.Get<int64_t>()) bson_append_int64(d, k, kl, *l);
  else if (auto* x = v.Get<double>()) bson_append_double(d, k, kl, *x);
  else if (auto* s = v.Get<model::AnyText>()) bson_append_utf8(d, k, kl, s->data(), static_cast<int>(s->size()));
  else if (auto* list = v.Get<AnyList>()) {
    bson_t child;
    bson_append_array_begin(d, k, kl, &child);
    char buf[16];
    for (size_t i = 0; i < list->size(); ++i) {
      const char* key;
      // The returned length can be dropped because the key is zero-terminated and PutAny defaults
      // to measuring it.
      bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
      PutAny(&child, key, (*list)[i]);
    }
    bson_append_array_end(d, &child);
  } else if (auto* m = v.Get<AnyMap>()) {
    // kl has to be passed on, since a key that came from an enclosing map was given by pointer and
    // length.
    PutAnyMap(d, k, *m, kl);
  }
}
// A BSON date counts whole milliseconds since the Unix epoch, so anything finer does not survive a
// write and a read.
void PutTime(bson_t* d, const char* k, const Time& t) { bson_append_date_time(d, k, -1, t.UnixMillis()); }


// Copies the text out, because libbson returns a pointer into the document's own buffer. Using the
// stored length keeps zero bytes inside the text.
std::string GetStr(const bson_iter_t* it) {
  uint32_t len;
  const char* s = bson_iter_utf8(it, &len);
  return std::string(s, len);
}
// Null gives nullopt and an empty array gives an engaged empty list, the counterpart of PutList
// with omit false. A missing key never gets here and keeps the nullopt of a fresh device.
OptStrings GetList(const bson_iter_t* it) {
  if (bson_iter_type(it) == BSON_TYPE_NULL) return std::nullopt;
  std::vector<std::string> out;
  bson_iter_t c;
  bson_iter_recurse(it, &c);
  while (bson_iter_next(&c)) out.push_back(GetStr(&c));
  return out;
}
// The result is engaged even for an empty document. If a key occurs twice, the later value wins.
OptStringMap GetMap(const bson_iter_t* it) {
  std::map<std::string, std::string> out;
  bson_iter_t c;
  bson_iter_recurse(it, &c);
  while (bson_iter_next(&c)) out[bson_iter_key(&c)] = GetStr(&c);
  return out;
}
// Rebuilds nested values by calling itself for each array element and document member, so its
// depth follows that of the data.
Any GetAny(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_BOOL: return Any(bson_iter_bool(it));
    case BSON_TYPE_INT32: return Any(bson_iter_int32(it));
    case BSON_TYPE_INT64: return Any(bson_iter_int64(it));
    case BSON_TYPE_DOUBLE: return Any(bson_iter_double(it));
    case BSON_TYPE_UTF8: return Any(GetStr(it));
    case BSON_TYPE_ARRAY: {
      AnyList l;
      bson_iter_t c;
      bson_iter_recurse(it, &c);
      while (bson_iter_next(&c)) l.push_back(GetAny(&c));
      return Any(std::move(l));
    }
    case BSON_TYPE_DOCUMENT: {
      AnyMap m;
      bson_iter_t c;
      bson_iter_recurse(it, &c);
      while (bson_iter_next(&c)) m[bson_iter_key(&c)] = GetAny(&c);
      return Any(std::move(m));
    }
    // Null ends up here, and so does every BSON type without a case above, such as a date or an
    // object id, whose content is then dropped.
    default: return Any();
  }
}
Time GetTime(const bson_iter_t* it) { return Time::FromUnixMillis(bson_iter_date_time(it)); }

// A cached copy's list of texts, a JSON array.
bool HashList(std::string_view v, RepeatedPtrField<std::string>* out) {
  // The last argument turns parse exceptions off. Malformed text gives a discarded value, which is
  // not an array, so bad JSON and JSON of the wrong kind both fail at the next test.
  const auto j = nlohmann::json::parse(v, nullptr, false);
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    // Elements added before the bad one stay in out: ["a", 1] adds "a" and then fails. The caller
    // returns an error in that case and drops the whole message.
    if (!e.is_string()) return false;
    out->Add(e.get<std::string>());
  }
  return true;
}
// A cached copy's map of texts, a JSON object.
bool HashMap(std::string_view v, google::protobuf::Map<std::string, std::string>* out) {
  // Parses without exceptions, as HashList does; the text null also fails, because it is valid
  // JSON but not an object.
  const auto j = nlohmann::json::parse(v, nullptr, false);
  if (!j.is_object()) return false;
  for (const auto& [k, e] : j.items()) {
    if (!e.is_string()) return false;
    (*out)[k] = e.get<std::string>();
  }
  return true;
}
// Passes on only the instant of the parsed time, so two texts with different offsets for the same
// moment give the same timestamp. On failure out is not written.
bool HashTime(std::string_view v, google::protobuf::Timestamp* out) {
  auto t = model::ParseRFC3339(v);
  if (!t.ok()) return false;
  util::TimestampPB(t->instant, out);
  return true;
}

}  // namespace

// A null message is an error, not an empty device. The first field that fails to convert ends the
// call with its error, and the half-filled device is discarded.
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
  // Presence decides whether IdentScheme is engaged, so an unset enum is not mistaken for its zero
  // value. emplace() engages the optional first to give the converter a string to fill.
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
  // What the message calls an account is a user in the model; the same holds for the created,
  // deleted, reserved and updated fields below.
  d.OwnerUserID = m->owner_account_id();
  d.SerialNumber = m->serial_number();
  d.ServiceInstanceIDs = ListIn(m->service_instance_ids());
  d.TagIDs = ListIn(m->tag_ids());
  d.Tainted = m->tainted();
  d.UUID = m->uuid();
  // The getter of an unset message field returns a default Timestamp, which looks just like the
  // epoch. Testing has_ and passing null instead lets the helper see that the field is absent.
  auto created = util::TimeOrZero(m->has_created_at() ? &m->created_at() : nullptr, "created_at");
  if (!created) return created.error();
  d.CreatedAt = *created;
  d.CreatedByUserID = m->created_by_account_id();
  // DeletedAt and ReservedAt are optional in the model, so they use the helper that can report no
  // time at all, while CreatedAt and UpdatedAt are plain times.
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
  // OEM data travels as JSON text inside the message and is parsed into a map here, so malformed
  // text can still fail the call after every other field has converted.
  auto oem = serde::OemFromJson(m->oem_json(), "oem_json");
  if (!oem) return oem.error();
  d.OEM = std::move(*oem);
  return d;
}

// Builds the message from the model; turning OEM into JSON near the end is the only step that can
// return an error.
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
  // Set only when engaged, so that has_indicator_led() gives HandFromPB the same answer on the way
  // back.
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
  // At most one owner is written, and the team wins: with team "t1" and user "u1" only "t1" goes
  // out. With neither, the account field is still set, to an empty string. HandHashToPB applies
  // the same rule, so both routes give the same owner.
  if (!d.OwnerTeamID.empty()) m.set_owner_team_id(d.OwnerTeamID);
  else m.set_owner_account_id(d.OwnerUserID);
  TEXT_OUT(serial_number, SerialNumber);
  ListOut(d.ServiceInstanceIDs, m.mutable_service_instance_ids());
  ListOut(d.TagIDs, m.mutable_tag_ids());
  m.set_tainted(d.Tainted);
  TEXT_OUT(uuid, UUID);
  util::TimestampPB(d.CreatedAt, m.mutable_created_at());
  TEXT_OUT(created_by_account_id, CreatedByUserID);
  // An absent time must leave the field unset; even calling mutable_deleted_at() would mark it
  // present and read back as the epoch.
  if (d.DeletedAt) util::TimestampPB(*d.DeletedAt, m.mutable_deleted_at());
  TEXT_OUT(deleted_by_account_id, DeletedByUserID);
  if (d.ReservedAt) util::TimestampPB(*d.ReservedAt, m.mutable_reserved_at());
  TEXT_OUT(reserved_by_service_instance_id, ReservedByServiceInstanceID);
  TEXT_OUT(reserved_by_account_id, ReservedByUserID);
  util::TimestampPB(d.UpdatedAt, m.mutable_updated_at());
  TEXT_OUT(updated_by_account_id, UpdatedByUserID);
  // The result has two layers: the outer one says whether the conversion failed, the inner one
  // whether there is any JSON to store. Hence the two tests and the double dereference.
  auto oem = serde::MapToJson(d.OEM);
  if (!oem) return oem.error();
  if (*oem) m.set_oem_json(std::move(**oem));
  return m;
}

// The id comes separately because no field key carries it. Fields may arrive in any order. A
// repeated key overwrites a plain value but adds to a list, so each key should occur once.
Result<pb::Device> HandHashToPB(std::string id,
                                std::span<const std::pair<std::string_view, std::string_view>> fields) {
  pb::Device m;
  m.set_id(std::move(id));
  // Both owners are held back until the loop ends, since the choice between them needs to see both
  // whatever their order. They are views into the caller's fields, not copies.
  std::string_view owner_team, owner_user;
  // ok is combined with &=, which still evaluates its right side, so one bad field does not stop
  // the rest from being read; the failure is reported once at the end.
  bool tainted = false, ok = true;
  for (const auto& [k, v] : fields) {
    // Views need not be zero-terminated, so setters get pointer and size. Keys outside the chain
    // are skipped. The oem text is stored as it stands and parsed only when HandFromPB reads the
    // message.
    if (k == "agent") m.set_agent_id(v.data(), v.size());
    else if (k == "ancestorChasses") ok &= HashList(v, m.mutable_ancestor_chassis_ids());
    else if (k == "ancestorFacilities") ok &= HashList(v, m.mutable_ancestor_facility_ids());
    else if (k == "assetTag") m.set_asset_tag(v.data(), v.size());
    else if (k == "chassis") m.set_chassis_id(v.data(), v.size());
    else if (k == "compatiblePlans") ok &= HashList(v, m.mutable_compatible_plan_ids());
    else if (k == "config") m.set_config_id(v.data(), v.size());
    else if (k == "debHostArch") m.set_deb_host_arch(v.data(), v.size());
    else if (k == "description") m.set_description(v.data(), v.size());
    else if (k == "deviceType") m.set_device_type_id(v.data(), v.size());
    else if (k == "endpoints") ok &= HashList(v, m.mutable_endpoint_ids());
    else if (k == "hat") m.set_hat_id(v.data(), v.size());
    else if (k == "identScheme") m.set_indicator_led(schema::FromShortForm<pb::RedfishIndicatorLED>(v));
    else if (k == "ipv4AddrByInterface") ok &= HashMap(v, m.mutable_ipv4_addr_by_interface());
    else if (k == "ipv6AddrByInterface") ok &= HashMap(v, m.mutable_ipv6_addr_by_interface());
    else if (k == "lastHostname") m.set_last_hostname(v.data(), v.size());
    else if (k == "lastIpAddr") m.set_last_ip_addr(v.data(), v.size());
    else if (k == "macAddrByInterface") ok &= HashMap(v, m.mutable_mac_addr_by_interface());
    else if (k == "macAddrs") ok &= HashList(v, m.mutable_mac_addrs());
    else if (k == "manufacturer") m.set_manufacturer(v.data(), v.size());
    else if (k == "model") m.set_model(v.data(), v.size());
    else if (k == "name") m.set_name(v.data(), v.size());
    else if (k == "netbootProfile") m.set_netboot_profile_id(v.data(), v.size());
    else if (k == "oem") m.set_oem_json(v.data(), v.size());
    else if (k == "ownerTeam") owner_team = v;
    else if (k == "ownerUser") owner_user = v;
    else if (k == "serialNumber") m.set_serial_number(v.data(), v.size());
    else if (k == "serviceInstances") ok &= HashList(v, m.mutable_service_instance_ids());
    else if (k == "tags") ok &= HashList(v, m.mutable_tag_ids());
    else if (k == "tainted") tainted = v == "1" || v == "true";
    else if (k == "uuid") m.set_uuid(v.data(), v.size());
    else if (k == "createdAt") ok &= HashTime(v, m.mutable_created_at());
    else if (k == "createdBy") m.set_created_by_account_id(v.data(), v.size());
    else if (k == "deletedAt") ok &= HashTime(v, m.mutable_deleted_at());
    else if (k == "deletedBy") m.set_deleted_by_account_id(v.data(), v.size());
    else if (k == "reservedAt") ok &= HashTime(v, m.mutable_reserved_at());
    else if (k == "reservedByServiceInstance") m.set_reserved_by_service_instance_id(v.data(), v.size());
    else if (k == "reservedBy") m.set_reserved_by_account_id(v.data(), v.size());
    else if (k == "updatedAt") ok &= HashTime(v, m.mutable_updated_at());
    else if (k == "updatedBy") m.set_updated_by_account_id(v.data(), v.size());
  }
  // Only "1" and "true" count as true; "TRUE" or "yes" gives false. Setting it after the loop
  // writes false when the copy has no such field, as HandToPB does for an untainted device.
  m.set_tainted(tainted);
  if (!owner_team.empty()) m.set_owner_team_id(owner_team.data(), owner_team.size());
  else m.set_owner_account_id(owner_user.data(), owner_user.size());
  // Always there, the zero time when the copy has none.
  if (!m.has_created_at()) util::TimestampPB(Time{}, m.mutable_created_at());
  if (!m.has_updated_at()) util::TimestampPB(Time{}, m.mutable_updated_at());
  // Covers the list, map and time fields, the ones that report failure through ok.
  if (!ok) return Error::New("a field of the device's copy does not read");
  return m;
}

// Appends to d, which the caller must have initialised. Keys come out in the order of these calls.
// Whether an empty value is written differs by field, so the choice of helper on each line is part
// of the stored format.
void HandEncode(const model::Device& v, bson_t* d) {
  PutStrOmit(d, "_id", v.ID);
  PutStrOmit(d, "agent", v.AgentID);
  // The two ancestor lists pass false and keep null apart from empty; the other lists pass true
  // and drop both.
  PutList(d, "ancestorChasses", v.AncestorChassisIDs, false);
  PutList(d, "ancestorFacilities", v.AncestorFacilityIDs, false);
  PutStrOmit(d, "assetTag", v.AssetTag);
  PutStrOmit(d, "chassis", v.ChassisID);
  PutList(d, "compatiblePlans", v.CompatiblePlanIDs, true);
  PutStrOmit(d, "config", v.ConfigID);
  // Written even when empty, as are lastHostname, lastIpAddr and createdBy below, so these keys
  // exist in every encoded document.
  PutStr(d, "debHostArch", v.DebHostArch);
  PutStrOmit(d, "description", v.Description);
  PutStrOmit(d, "deviceType", v.DeviceTypeID);
  PutList(d, "endpoints", v.EndpointIDs, true);
  PutStrOmit(d, "hat", v.HatID);
  // Tests for presence, not for content, so an engaged empty string is written and reads back as
  // engaged.
  if (v.IdentScheme) PutStr(d, "identScheme", *v.IdentScheme);
  PutMap(d, "ipv4AddrByInterface", v.Ipv4AddrByInterface);
  PutMap(d, "ipv6AddrByInterface", v.Ipv6AddrByInterface);
  PutStr(d, "lastHostname", v.LastHostname);
  PutStr(d, "lastIpAddr", v.LastIpAddr);
  PutMap(d, "macAddrByInterface", v.MacAddrByInterface);
  PutList(d, "macAddrs", v.MacAddrs, true);
  PutStrOmit(d, "manufacturer", v.Manufacturer);
  PutStrOmit(d, "model", v.Model);
  PutStrOmit(d, "name", v.Name);
  PutStrOmit(d, "netbootProfile", v.NetbootProfileID);
  // The emptiness test is needed here because PutAnyMap would otherwise store an empty document.
  if (v.OEM && !v.OEM->empty()) PutAnyMap(d, "oem", *v.OEM);
  // Both owners are stored if both are set; the rule that the team wins applies only when a
  // protobuf message is built.
  PutStrOmit(d, "ownerTeam", v.OwnerTeamID);
  PutStrOmit(d, "ownerUser", v.OwnerUserID);
  PutStrOmit(d, "serialNumber", v.SerialNumber);
  PutList(d, "serviceInstances", v.ServiceInstanceIDs, true);
  PutList(d, "tags", v.TagIDs, true);
  // False is expressed by leaving the key out, so the reader depends on the value a fresh device
  // starts with.
  if (v.Tainted) bson_append_bool(d, "tainted", -1, true);
  PutStrOmit(d, "uuid", v.UUID);
  PutTime(d, "createdAt", v.CreatedAt);
  PutStr(d, "createdBy", v.CreatedByUserID);
  if (v.DeletedAt) PutTime(d, "deletedAt", *v.DeletedAt);
  PutStrOmit(d, "deletedBy", v.DeletedByUserID);
  if (v.ReservedAt) PutTime(d, "reservedAt", *v.ReservedAt);
  PutStrOmit(d, "reservedByServiceInstance", v.ReservedByServiceInstanceID);
  PutStrOmit(d, "reservedBy", v.ReservedByUserID);
  // A zero update time is left out, whereas createdAt above is written even when zero.
  if (!v.UpdatedAt.IsZero()) PutTime(d, "updatedAt", v.UpdatedAt);
  PutStrOmit(d, "updatedBy", v.UpdatedByUserID);
}

// A typical hand-written reader: one strcmp chain per key.
void HandDecode(const bson_t* doc, model::Device* v) {
  *v = model::Device{};
  bson_iter_t it;
  // The iterator starts before the first element, so bson_iter_next has to succeed before a key or
  // value can be read.
  bson_iter_init(&it, doc);
  // Keys may come in any order, and if one is repeated the last value wins. A key that is missing
  // leaves the field as the reset above set it, which is how values omitted by HandEncode are
  // restored.
  while (bson_iter_next(&it)) {
    const char* k = bson_iter_key(&it);
    // Keys are matched exactly and with case, and one that matches nothing is passed over without
    // an error, so extra fields in a document do no harm to the read.
    if (!strcmp(k, "_id")) v->ID = GetStr(&it);
    else if (!strcmp(k, "agent")) v->AgentID = GetStr(&it);
    else if (!strcmp(k, "ancestorChasses")) v->AncestorChassisIDs = GetList(&it);
    else if (!strcmp(k, "ancestorFacilities")) v->AncestorFacilityIDs = GetList(&it);
    else if (!strcmp(k, "assetTag")) v->AssetTag = GetStr(&it);
    else if (!strcmp(k, "chassis")) v->ChassisID = GetStr(&it);
    else if (!strcmp(k, "compatiblePlans")) v->CompatiblePlanIDs = GetList(&it);
    else if (!strcmp(k, "config")) v->ConfigID = GetStr(&it);
    else if (!strcmp(k, "debHostArch")) v->DebHostArch = GetStr(&it);
    else if (!strcmp(k, "description")) v->Description = GetStr(&it);
    else if (!strcmp(k, "deviceType")) v->DeviceTypeID = GetStr(&it);
    else if (!strcmp(k, "endpoints")) v->EndpointIDs = GetList(&it);
    else if (!strcmp(k, "hat")) v->HatID = GetStr(&it);
    else if (!strcmp(k, "identScheme")) v->IdentScheme = GetStr(&it);
    else if (!strcmp(k, "ipv4AddrByInterface")) v->Ipv4AddrByInterface = GetMap(&it);
    else if (!strcmp(k, "ipv6AddrByInterface")) v->Ipv6AddrByInterface = GetMap(&it);
    else if (!strcmp(k, "lastHostname")) v->LastHostname = GetStr(&it);
    else if (!strcmp(k, "lastIpAddr")) v->LastIpAddr = GetStr(&it);
    else if (!strcmp(k, "macAddrByInterface")) v->MacAddrByInterface = GetMap(&it);
    else if (!strcmp(k, "macAddrs")) v->MacAddrs = GetList(&it);
    else if (!strcmp(k, "manufacturer")) v->Manufacturer = GetStr(&it);
    else if (!strcmp(k, "model")) v->Model = GetStr(&it);
    else if (!strcmp(k, "name")) v->Name = GetStr(&it);
    else if (!strcmp(k, "netbootProfile")) v->NetbootProfileID = GetStr(&it);
    else if (!strcmp(k, "oem")) v->OEM = *GetAny(&it).Get<AnyMap>();
    else if (!strcmp(k, "ownerTeam")) v->OwnerTeamID = GetStr(&it);
    else if (!strcmp(k, "ownerUser")) v->OwnerUserID = GetStr(&it);
    else if (!strcmp(k, "serialNumber")) v->SerialNumber = GetStr(&it);
    else if (!strcmp(k, "serviceInstances")) v->ServiceInstanceIDs = GetList(&it);
    else if (!strcmp(k, "tags")) v->TagIDs = GetList(&it);
    else if (!strcmp(k, "tainted")) v->Tainted = bson_iter_bool(&it);
    else if (!strcmp(k, "uuid")) v->UUID = GetStr(&it);
    else if (!strcmp(k, "createdAt")) v->CreatedAt = GetTime(&it);
    else if (!strcmp(k, "createdBy")) v->CreatedByUserID = GetStr(&it);
    else if (!strcmp(k, "deletedAt")) v->DeletedAt = GetTime(&it);
    else if (!strcmp(k, "deletedBy")) v->DeletedByUserID = GetStr(&it);
    else if (!strcmp(k, "reservedAt")) v->ReservedAt = GetTime(&it);
    else if (!strcmp(k, "reservedByServiceInstance")) v->ReservedByServiceInstanceID = GetStr(&it);
    else if (!strcmp(k, "reservedBy")) v->ReservedByUserID = GetStr(&it);
    else if (!strcmp(k, "updatedAt")) v->UpdatedAt = GetTime(&it);
    else if (!strcmp(k, "updatedBy")) v->UpdatedByUserID = GetStr(&it);
  }
}

}  // namespace fendal::bench
