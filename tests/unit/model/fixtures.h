/*
 * Builds one Device in code, with each string, list, map and time given a fixed value, so two
 * calls yield equal records. A test can take two, change one field and see whether the comparison
 * notices. Every time stamp comes from SampleTime, and each call returns a fresh value that the
 * caller may modify freely.
 */
#pragma once
// Fully populated records shared by the model tests.
#include "model/model.h"

namespace fendal::model::fixtures {

// 2021-03-04T05:06:07.123456789Z
inline Time SampleTime() { return Time::FromUnix(1614834367, 123456789); }

inline Device FullDevice() {
  Device d;
  d.ID = "dev1";
  d.AgentID = "agent1";
  d.AncestorChassisIDs = std::vector<std::string>{"c0", "c1"};
  // Present but empty, which is a different state from an absent list.
  d.AncestorFacilityIDs = std::vector<std::string>{};
  d.AssetTag = "AT-1";
  d.ChassisID = "c1";
  d.CompatiblePlanIDs = std::vector<std::string>{"p1"};
  d.ConfigID = "cfg1";
  d.DebHostArch = "arm64";
  d.Description = "rack unit";
  d.DeviceTypeID = "dt1";
  d.EndpointIDs = std::vector<std::string>{"e1", "e2"};
  d.HatID = "h1";
  d.IdentScheme = "Lit";
  d.Ipv4AddrByInterface = std::map<std::string, std::string>{{"eth0", "10.0.0.2"}};
  d.Ipv6AddrByInterface = std::map<std::string, std::string>{{"eth0", "fe80::1"}};
  d.LastHostname = "node-1";
  d.LastIpAddr = "10.0.0.2";
  d.MacAddrByInterface = std::map<std::string, std::string>{{"eth0", "aa:bb:cc:dd:ee:ff"}};
  d.MacAddrs = std::vector<std::string>{"aa:bb:cc:dd:ee:ff"};
  d.Manufacturer = "Raspberry";
  d.Model = "4B";
  d.Name = "node";
  d.NetbootProfileID = "nb1";
  // Mixes the forms a free-form value can take: int32, int64 (1 << 40 is 1099511627776), double,
  // text, bool, null, list and map. The Equals test spells out these same values in other number
  // forms, so change both together.
  d.OEM = AnyMap{{"i32", int32_t{7}}, {"i64", int64_t{1} << 40}, {"f", 1.5},
                 {"list", AnyList{Any("x"), Any(true), Any()}}, {"map", AnyMap{{"k", Any("v")}}}};
  d.OwnerTeamID = "t1";
  d.OwnerUserID = "";
  d.SerialNumber = "SN1";
  d.ServiceInstanceIDs = std::vector<std::string>{"si1"};
  d.TagIDs = std::vector<std::string>{"tag1", "tag2"};
  d.Tainted = true;
  d.UUID = "uuid-1";
  d.CreatedAt = SampleTime();
  d.CreatedByUserID = "u1";
  d.DeletedAt = SampleTime();
  d.DeletedByUserID = "u2";
  d.ReservedAt = SampleTime();
  d.ReservedByServiceInstanceID = "si1";
  d.ReservedByUserID = "u3";
  d.UpdatedAt = SampleTime();
  d.UpdatedByUserID = "u4";
  return d;
}

}  // namespace fendal::model::fixtures
