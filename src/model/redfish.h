/*
 * Holds what a device reports over Redfish as plain structs whose members are mostly optional, so
 * a value that was not reported stays distinct from zero, false or empty text. Two of them are
 * stored records with an ID and an update time; the rest are values nested inside those two. Each
 * struct's static Info() returns the field table through which generic code copies, compares and
 * writes it. A new member therefore needs a row in that table as well as its declaration here.
 */
#pragma once
// Redfish data reported by a device: its computer system and its Ethernet
// interfaces, one record of each per device (the id is the device's).
#include <optional>
#include <string>
#include <vector>

#include "model/field_table.h"
#include "model/types.h"

namespace fendal::model {

// An action is identified by Name, which is a plain string and so is present even if empty.
struct RedfishComputerSystemAction {
  OptStrings AllowableValues;
  std::string Name;

  static const RecordInfo& Info();
};

struct RedfishMemorySummary {
  // Absent means no size was reported, which is not the same as a reported 0.
  std::optional<uint32_t> TotalSystemMemoryGib;
  std::optional<uint32_t> TotalSystemPersistentMemoryGib;

  static const RecordInfo& Info();
};

struct RedfishProcessorSummary {
  std::optional<uint32_t> CoreCount;
  std::optional<uint32_t> Count;
  std::optional<uint32_t> LogicalProcessorCount;

  static const RecordInfo& Info();
};

struct RedfishComputerSystem {
  std::string ID;
  // The outer optional tells an unreported list from an empty one, and the inner one lets a single
  // entry be null. Absent, [] and [null, action] are thus three different values, and a reader
  // must check both levels.
  std::optional<std::vector<std::optional<RedfishComputerSystemAction>>> Actions;
  std::optional<std::string> BiosVersion;
  std::optional<std::string> HostName;
  // This is the instant only; the offset it was reported with is kept apart in
  // LastResetTimeOffset.
  std::optional<Time> LastResetTime;
  std::optional<std::string> Manufacturer;
  std::optional<RedfishMemorySummary> MemorySummary;
  std::optional<std::string> Model;
  // Free-form content without a struct of its own. AssignFieldsExcept treats this type specially,
  // passing the old and new maps to KeepStoredForms before replacing the old one.
  OptAnyMap OEM;
  std::optional<std::string> PartNumber;
  std::optional<RedfishProcessorSummary> ProcessorSummary;
  std::optional<std::string> SerialNumber;
  std::optional<std::string> SKU;
  std::optional<std::string> SubModel;
  std::optional<std::string> UUID;
  // Not optional, unlike LastResetTime, so a record always holds some value here.
  Time UpdatedAt;
  // The offset from UTC (seconds east) LastResetTime was reported with. Held
  // in memory only, outside the field table: the store keeps the instant, so
  // a record read back carries 0, UTC.
  int32_t LastResetTimeOffset = 0;

  static const RecordInfo& Info();
};

struct RedfishEthernetInterfaceDHCPv4 {
  // Three states: absent when not reported, otherwise true or false. Testing the optional itself
  // only asks whether it was reported; the setting is the value inside.
  std::optional<bool> DhcpEnabled;
  std::optional<std::string> FallbackAddress;
  std::optional<bool> UseDnsServers;
  std::optional<bool> UseDomainName;
  std::optional<bool> UseGateway;
  std::optional<bool> UseNtpServers;
  std::optional<bool> UseStaticRoutes;

  static const RecordInfo& Info();
};

struct RedfishEthernetInterfaceDHCPv6 {
  std::optional<std::string> OperatingMode;
  std::optional<bool> UseDnsServers;
  std::optional<bool> UseDomainName;
  std::optional<bool> UseNtpServers;
  std::optional<bool> UseRapidCommit;

  static const RecordInfo& Info();
};

struct RedfishIPv4Address {
  std::optional<std::string> Address;
  std::optional<std::string> AddressOrigin;
  std::optional<std::string> Gateway;
  std::optional<std::string> SubnetMask;

  static const RecordInfo& Info();
};

struct RedfishIPv6Address {
  std::optional<std::string> Address;
  std::optional<std::string> AddressOrigin;
  std::optional<std::string> AddressState;
  std::optional<uint32_t> PrefixLength;

  static const RecordInfo& Info();
};

struct RedfishIPv6AddressPolicy {
  std::optional<std::string> Label;
  std::optional<uint32_t> Precedence;
  std::optional<std::string> Prefix;

  static const RecordInfo& Info();
};

// Has neither origin nor state, unlike RedfishIPv6Address, and its prefix length starts at 0, so
// an unset length cannot be told from a real 0.
struct RedfishIPv6StaticAddress {
  std::string Address;
  uint32_t PrefixLength = 0;

  static const RecordInfo& Info();
};

struct RedfishIPv6GatewayStaticAddress {
  std::string Address;
  // Optional here, so a gateway without a prefix length differs from one with length 0.
  std::optional<uint32_t> PrefixLength;

  static const RecordInfo& Info();
};

struct RedfishEthernetInterfaceStatelessAddressAutoConfig {
  std::optional<bool> Ipv4AutoConfigEnabled;
  std::optional<bool> Ipv6AutoConfigEnabled;

  static const RecordInfo& Info();
};

struct GetRedfishEthernetInterfacesResponse_VLAN {
  std::optional<bool> Tagged;
  std::optional<bool> VlanEnable;
  std::optional<uint32_t> VlanId;
  std::optional<uint32_t> VlanPriority;

  static const RecordInfo& Info();
};

struct RedfishEthernetInterface {
  std::optional<bool> AutoNeg;
  std::optional<RedfishEthernetInterfaceDHCPv4> DhcpV4;
  std::optional<RedfishEthernetInterfaceDHCPv6> DhcpV6;
  // The only member of an interface that cannot be absent; when nothing sets it, it is an empty
  // string.
  std::string EthernetInterfaceType;
  std::optional<std::string> Fqdn;
  std::optional<bool> FullDuplex;
  std::optional<std::string> HostName;
  std::optional<std::vector<std::optional<RedfishIPv4Address>>> Ipv4Addresses;
  // Uses the same element type as Ipv4Addresses, whereas the IPv6 static lists below have types of
  // their own.
  std::optional<std::vector<std::optional<RedfishIPv4Address>>> Ipv4StaticAddresses;
  std::optional<std::vector<std::optional<RedfishIPv6Address>>> Ipv6Addresses;
  std::optional<std::vector<std::optional<RedfishIPv6AddressPolicy>>> Ipv6AddressPolicyTable;
  std::optional<std::string> Ipv6DefaultGateway;
  std::optional<std::vector<std::optional<RedfishIPv6StaticAddress>>> Ipv6StaticAddresses;
  std::optional<std::vector<std::optional<RedfishIPv6GatewayStaticAddress>>> Ipv6StaticDefaultGateways;
  std::optional<std::string> LinkStatus;
  std::optional<std::string> MacAddress;
  std::optional<uint32_t> MaxIpv6StaticAddresses;
  std::optional<uint32_t> MtuSize;
  OptStrings NameServers;
  std::optional<std::string> PermanentMacAddress;
  // 64 bits wide, unlike the other counts and sizes here, so it must not be narrowed to uint32_t
  // when passed on.
  std::optional<uint64_t> SpeedMbps;
  std::optional<RedfishEthernetInterfaceStatelessAddressAutoConfig> StatelessAddressAutoConfig;
  OptStrings StaticNameServers;
  std::optional<std::string> TeamMode;
  std::optional<std::string> UefiDevicePath;
  std::optional<GetRedfishEthernetInterfacesResponse_VLAN> Vlan;

  static const RecordInfo& Info();
  // Replaces the whole value, nested lists included. A member absent in other becomes absent here
  // too, so this is not a merge.
  void Assign(const RedfishEthernetInterface& other) { *this = other; }
};

struct RedfishEthernetInterfaces {
  std::string ID;
  // Follows the same two-level rule as Actions: the list may be absent, and so may each entry.
  std::optional<std::vector<std::optional<RedfishEthernetInterface>>> Interfaces;
  Time UpdatedAt;

  static const RecordInfo& Info();
};

}  // namespace fendal::model
