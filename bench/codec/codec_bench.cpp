// Field-table codec against the same document written and read with
// hand-coded libbson calls, for a fully populated Device.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/bson_codec.h"
#include "model/field_ops.h"
#include "model/model.h"
#include "mongo/bson.h"
#include "unit/model/fixtures.h"

using namespace fendal::model;
using fendal::mongo::Bson;

namespace {

void PutStr(bson_t* d, const char* k, const std::string& v) {
  bson_append_utf8(d, k, -1, v.data(), static_cast<int>(v.size()));
}
void PutStrOmit(bson_t* d, const char* k, const std::string& v) {
  if (!v.empty()) PutStr(d, k, v);
}
void PutList(bson_t* d, const char* k, const OptStrings& v, bool omit) {
  if (!v) {
    if (!omit) bson_append_null(d, k, -1);
    return;
  }
  if (omit && v->empty()) return;
  bson_t child;
  bson_append_array_begin(d, k, -1, &child);
  char buf[16];
  for (size_t i = 0; i < v->size(); ++i) {
    const char* key;
    size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
    bson_append_utf8(&child, key, static_cast<int>(len), (*v)[i].data(), static_cast<int>((*v)[i].size()));
  }
  bson_append_array_end(d, &child);
}
void PutMap(bson_t* d, const char* k, const OptStringMap& v) {
  if (!v || v->empty()) return;
  bson_t child;
  bson_append_document_begin(d, k, -1, &child);
  for (const auto& [mk, mv] : *v) PutStr(&child, mk.c_str(), mv);
  bson_append_document_end(d, &child);
}
void PutAny(bson_t* d, const char* k, const Any& v);
void PutAnyMap(bson_t* d, const char* k, const AnyMap& m) {
  bson_t child;
  bson_append_document_begin(d, k, -1, &child);
  for (const auto& [mk, mv] : m) PutAny(&child, mk.c_str(), mv);
  bson_append_document_end(d, &child);
}
void PutAny(bson_t* d, const char* k, const Any& v) {
  if (v.IsNull()) bson_append_null(d, k, -1);
  else if (auto* b = v.Get<bool>()) bson_append_bool(d, k, -1, *b);
  else if (auto* i = v.Get<int32_t>()) bson_append_int32(d, k, -1, *i);
  else if (auto* l = v.Get<int64_t>()) bson_append_int64(d, k, -1, *l);
  else if (auto* x = v.Get<double>()) bson_append_double(d, k, -1, *x);
  else if (auto* s = v.Get<std::string>()) PutStr(d, k, *s);
  else if (auto* list = v.Get<AnyList>()) {
    bson_t child;
    bson_append_array_begin(d, k, -1, &child);
    char buf[16];
    for (size_t i = 0; i < list->size(); ++i) {
      const char* key;
      bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
      PutAny(&child, key, (*list)[i]);
    }
    bson_append_array_end(d, &child);
  } else if (auto* m = v.Get<AnyMap>()) {
    PutAnyMap(d, k, *m);
  }
}
void PutTime(bson_t* d, const char* k, const Time& t) { bson_append_date_time(d, k, -1, t.UnixMillis()); }

void HandEncode(const Device& v, bson_t* d) {
  PutStrOmit(d, "_id", v.ID);
  PutStrOmit(d, "agent", v.AgentID);
  PutList(d, "ancestorChasses", v.AncestorChassisIDs, false);
  PutList(d, "ancestorFacilities", v.AncestorFacilityIDs, false);
  PutStrOmit(d, "assetTag", v.AssetTag);
  PutStrOmit(d, "chassis", v.ChassisID);
  PutList(d, "compatiblePlans", v.CompatiblePlanIDs, true);
  PutStrOmit(d, "config", v.ConfigID);
  PutStr(d, "debHostArch", v.DebHostArch);
  PutStrOmit(d, "description", v.Description);
  PutStrOmit(d, "deviceType", v.DeviceTypeID);
  PutList(d, "endpoints", v.EndpointIDs, true);
  PutStrOmit(d, "hat", v.HatID);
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
  if (v.OEM && !v.OEM->empty()) PutAnyMap(d, "oem", *v.OEM);
  PutStrOmit(d, "ownerTeam", v.OwnerTeamID);
  PutStrOmit(d, "ownerUser", v.OwnerUserID);
  PutStrOmit(d, "serialNumber", v.SerialNumber);
  PutList(d, "serviceInstances", v.ServiceInstanceIDs, true);
  PutList(d, "tags", v.TagIDs, true);
  if (v.Tainted) bson_append_bool(d, "tainted", -1, true);
  PutStrOmit(d, "uuid", v.UUID);
  PutTime(d, "createdAt", v.CreatedAt);
  PutStr(d, "createdBy", v.CreatedByUserID);
  if (v.DeletedAt) PutTime(d, "deletedAt", *v.DeletedAt);
  PutStrOmit(d, "deletedBy", v.DeletedByUserID);
  if (v.ReservedAt) PutTime(d, "reservedAt", *v.ReservedAt);
  PutStrOmit(d, "reservedByServiceInstance", v.ReservedByServiceInstanceID);
  PutStrOmit(d, "reservedBy", v.ReservedByUserID);
  if (!v.UpdatedAt.IsZero()) PutTime(d, "updatedAt", v.UpdatedAt);
  PutStrOmit(d, "updatedBy", v.UpdatedByUserID);
}

std::string GetStr(const bson_iter_t* it) {
  uint32_t len;
  const char* s = bson_iter_utf8(it, &len);
  return std::string(s, len);
}
OptStrings GetList(const bson_iter_t* it) {
  if (bson_iter_type(it) == BSON_TYPE_NULL) return std::nullopt;
  std::vector<std::string> out;
  bson_iter_t c;
  bson_iter_recurse(it, &c);
  while (bson_iter_next(&c)) out.push_back(GetStr(&c));
  return out;
}
OptStringMap GetMap(const bson_iter_t* it) {
  std::map<std::string, std::string> out;
  bson_iter_t c;
  bson_iter_recurse(it, &c);
  while (bson_iter_next(&c)) out[bson_iter_key(&c)] = GetStr(&c);
  return out;
}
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
    default: return Any();
  }
}
Time GetTime(const bson_iter_t* it) { return Time::FromUnixMillis(bson_iter_date_time(it)); }

// A typical hand-written reader: one strcmp chain per key.
void HandDecode(const bson_t* doc, Device* v) {
  *v = Device{};
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) {
    const char* k = bson_iter_key(&it);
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

const Device& Sample() {
  static const Device d = [] {
    Device d = fixtures::FullDevice();
    // Both encoders must produce the very same bytes.
    Bson a, b;
    if (EncodeBson(Device::Info(), &d, a.get()) || (HandEncode(d, b.get()), a.get()->len != b.get()->len) ||
        memcmp(bson_get_data(a.get()), bson_get_data(b.get()), a.get()->len) != 0) {
      std::fprintf(stderr, "hand-coded and table documents differ\n");
      std::abort();
    }
    return d;
  }();
  return d;
}

void BM_EncodeTable(benchmark::State& state) {
  const Device& d = Sample();
  for (auto _ : state) {
    Bson doc;
    fendal::Error err = EncodeBson(Device::Info(), &d, doc.get());
    benchmark::DoNotOptimize(doc.get()->len);
  }
}
void BM_EncodeHand(benchmark::State& state) {
  const Device& d = Sample();
  for (auto _ : state) {
    Bson doc;
    HandEncode(d, doc.get());
    benchmark::DoNotOptimize(doc.get()->len);
  }
}
void BM_DecodeTable(benchmark::State& state) {
  Bson doc;
  HandEncode(Sample(), doc.get());
  for (auto _ : state) {
    Device out;
    fendal::Error err = DecodeBson(Device::Info(), doc.get(), &out);
    benchmark::DoNotOptimize(out.ID.data());
  }
}
void BM_DecodeHand(benchmark::State& state) {
  Bson doc;
  HandEncode(Sample(), doc.get());
  for (auto _ : state) {
    Device out;
    HandDecode(doc.get(), &out);
    benchmark::DoNotOptimize(out.ID.data());
  }
}

}  // namespace

BENCHMARK(BM_EncodeTable);
BENCHMARK(BM_EncodeHand);
BENCHMARK(BM_DecodeTable);
BENCHMARK(BM_DecodeHand);
BENCHMARK_MAIN();
