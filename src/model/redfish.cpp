/*
 * Describes the Redfish structs to the table-driven code, tying each listed member to its key
 * while compiling. The rows form one constant array per struct, each array is wrapped in a
 * RecordInfo, and the struct's Info() hands that out by reference. Generic code such as copying,
 * comparing and JSON writing then works from these rows, so a member without a row is invisible to
 * it. The two stored kinds also carry a model name, while the nested value records have an empty
 * one.
 */
#include "model/redfish.h"

#include "model/field_ops.h"

namespace fendal::model {

namespace {

// Every Redfish value is left out when absent or empty, unless marked Keep.
#define RF(T, Field, key) F<&T::Field>(#Field, key).Omit()
// The member's name is also turned into text: RF_KEEP(T, Name, "name") becomes F<&T::Name>("Name",
// "name"). Without Omit() the key is written even when the value is empty.
#define RF_KEEP(T, Field, key) F<&T::Field>(#Field, key)

// Name is kept, so an action always shows its name key, while an absent AllowableValues leaves no
// key.
constexpr FieldInfo kActionFields[] = {
    RF(RedfishComputerSystemAction, AllowableValues, "allowableValues"),
    RF_KEEP(RedfishComputerSystemAction, Name, "name"),
};
// Both sizes are optional in the struct, so a summary may carry one, both or neither.
constexpr FieldInfo kMemoryFields[] = {
    RF(RedfishMemorySummary, TotalSystemMemoryGib, "totalSystemMemoryGib"),
    RF(RedfishMemorySummary, TotalSystemPersistentMemoryGib, "totalSystemPersistentMemoryGib"),
};
// CoreCount, Count and LogicalProcessorCount are independent values; nothing here derives one from
// another.
constexpr FieldInfo kProcessorFields[] = {
    RF(RedfishProcessorSummary, CoreCount, "coreCount"),
    RF(RedfishProcessorSummary, Count, "count"),
    RF(RedfishProcessorSummary, LogicalProcessorCount, "logicalProcessorCount"),
};
// The ID must stay under "_id", or CheckFieldTables fails for this kind. LastResetTimeOffset has
// no row, so RecordEqualsAll finds two systems equal when they differ only in that offset, and a
// copy made through the table does not carry it over.
constexpr FieldInfo kComputerSystemFields[] = {
    RF(RedfishComputerSystem, ID, "_id"),
    RF(RedfishComputerSystem, Actions, "actions"),
    RF(RedfishComputerSystem, BiosVersion, "biosVersion"),
    RF(RedfishComputerSystem, HostName, "hostName"),
    RF(RedfishComputerSystem, LastResetTime, "lastResetTime"),
    RF(RedfishComputerSystem, Manufacturer, "manufacturer"),
    RF(RedfishComputerSystem, MemorySummary, "memorySummary"),
    RF(RedfishComputerSystem, Model, "model"),
    RF(RedfishComputerSystem, OEM, "oem"),
    RF(RedfishComputerSystem, PartNumber, "partNumber"),
    RF(RedfishComputerSystem, ProcessorSummary, "processorSummary"),
    RF(RedfishComputerSystem, SerialNumber, "serialNumber"),
    RF(RedfishComputerSystem, SKU, "sku"),
    RF(RedfishComputerSystem, SubModel, "subModel"),
    RF(RedfishComputerSystem, UUID, "uuid"),
    RF(RedfishComputerSystem, UpdatedAt, "updatedAt"),
};
// Shares four member names with the DHCPv6 table below, but each row is bound to its own struct,
// so a setting added to one must be added to the other separately.
constexpr FieldInfo kDhcpV4Fields[] = {
    RF(RedfishEthernetInterfaceDHCPv4, DhcpEnabled, "dhcpEnabled"),
    RF(RedfishEthernetInterfaceDHCPv4, FallbackAddress, "fallbackAddress"),
    RF(RedfishEthernetInterfaceDHCPv4, UseDnsServers, "useDnsServers"),
    RF(RedfishEthernetInterfaceDHCPv4, UseDomainName, "useDomainName"),
    RF(RedfishEthernetInterfaceDHCPv4, UseGateway, "useGateway"),
    RF(RedfishEthernetInterfaceDHCPv4, UseNtpServers, "useNtpServers"),
    RF(RedfishEthernetInterfaceDHCPv4, UseStaticRoutes, "useStaticRoutes"),
};
constexpr FieldInfo kDhcpV6Fields[] = {
    RF(RedfishEthernetInterfaceDHCPv6, OperatingMode, "operatingMode"),
    RF(RedfishEthernetInterfaceDHCPv6, UseDnsServers, "useDnsServers"),
    RF(RedfishEthernetInterfaceDHCPv6, UseDomainName, "useDomainName"),
    RF(RedfishEthernetInterfaceDHCPv6, UseNtpServers, "useNtpServers"),
    RF(RedfishEthernetInterfaceDHCPv6, UseRapidCommit, "useRapidCommit"),
};
// Serves both the Ipv4Addresses and the Ipv4StaticAddresses of an interface, so a change to a row
// here affects both lists.
constexpr FieldInfo kIPv4Fields[] = {
    RF(RedfishIPv4Address, Address, "address"),
    RF(RedfishIPv4Address, AddressOrigin, "addressOrigin"),
    RF(RedfishIPv4Address, Gateway, "gateway"),
    RF(RedfishIPv4Address, SubnetMask, "subnetMask"),
};
constexpr FieldInfo kIPv6Fields[] = {
    RF(RedfishIPv6Address, Address, "address"),
    RF(RedfishIPv6Address, AddressOrigin, "addressOrigin"),
    RF(RedfishIPv6Address, AddressState, "addressState"),
    RF(RedfishIPv6Address, PrefixLength, "prefixLength"),
};
constexpr FieldInfo kIPv6PolicyFields[] = {
    RF(RedfishIPv6AddressPolicy, Label, "label"),
    RF(RedfishIPv6AddressPolicy, Precedence, "precedence"),
    RF(RedfishIPv6AddressPolicy, Prefix, "prefix"),
};
// Both members are plain values that cannot be absent, so only emptiness can make Omit() leave
// them out.
constexpr FieldInfo kIPv6StaticFields[] = {
    RF(RedfishIPv6StaticAddress, Address, "address"),
    RF(RedfishIPv6StaticAddress, PrefixLength, "prefixLength"),
};
// Unlike the static address table above, the address is kept even when empty, and only the prefix
// length can be left out.
constexpr FieldInfo kIPv6GatewayFields[] = {
    RF_KEEP(RedfishIPv6GatewayStaticAddress, Address, "address"),
    RF(RedfishIPv6GatewayStaticAddress, PrefixLength, "prefixLength"),
};
constexpr FieldInfo kSlaacFields[] = {
    RF(RedfishEthernetInterfaceStatelessAddressAutoConfig, Ipv4AutoConfigEnabled, "ipv4AutoConfigEnabled"),
    RF(RedfishEthernetInterfaceStatelessAddressAutoConfig, Ipv6AutoConfigEnabled, "ipv6AutoConfigEnabled"),
};
constexpr FieldInfo kVlanFields[] = {
    RF(GetRedfishEthernetInterfacesResponse_VLAN, Tagged, "tagged"),
    RF(GetRedfishEthernetInterfacesResponse_VLAN, VlanEnable, "vlanEnable"),
    RF(GetRedfishEthernetInterfacesResponse_VLAN, VlanId, "vlanId"),
    RF(GetRedfishEthernetInterfacesResponse_VLAN, VlanPriority, "vlanPriority"),
};
// The keys are part of the data, so they must stay as spelled, including
// "ipv6AddressPolicy_table", which departs from the camel case of its neighbours. Renaming a C++
// member changes the field name given to the table but not its key.
constexpr FieldInfo kInterfaceFields[] = {
    RF(RedfishEthernetInterface, AutoNeg, "autoNeg"),
    RF(RedfishEthernetInterface, DhcpV4, "dhcpv4"),
    RF(RedfishEthernetInterface, DhcpV6, "dhcpv6"),
    RF(RedfishEthernetInterface, EthernetInterfaceType, "ethernetInterfaceType"),
    RF(RedfishEthernetInterface, Fqdn, "fqdn"),
    RF(RedfishEthernetInterface, FullDuplex, "fullDuplex"),
    RF(RedfishEthernetInterface, HostName, "hostName"),
    RF(RedfishEthernetInterface, Ipv4Addresses, "ipv4Addresses"),
    RF(RedfishEthernetInterface, Ipv4StaticAddresses, "ipv4StaticAddresses"),
    RF(RedfishEthernetInterface, Ipv6Addresses, "ipv6Addresses"),
    RF(RedfishEthernetInterface, Ipv6AddressPolicyTable, "ipv6AddressPolicy_table"),
    RF(RedfishEthernetInterface, Ipv6DefaultGateway, "ipv6DefaultGateway"),
    RF(RedfishEthernetInterface, Ipv6StaticAddresses, "ipv6StaticAddresses"),
    RF(RedfishEthernetInterface, Ipv6StaticDefaultGateways, "ipv6StaticDefaultGateways"),
    RF(RedfishEthernetInterface, LinkStatus, "linkStatus"),
    RF(RedfishEthernetInterface, MacAddress, "macAddress"),
    RF(RedfishEthernetInterface, MaxIpv6StaticAddresses, "maxIpv6StaticAddresses"),
    RF(RedfishEthernetInterface, MtuSize, "mtuSize"),
    RF(RedfishEthernetInterface, NameServers, "nameServers"),
    RF(RedfishEthernetInterface, PermanentMacAddress, "permanentMacAddress"),
    RF(RedfishEthernetInterface, SpeedMbps, "speedMbps"),
    RF(RedfishEthernetInterface, StatelessAddressAutoConfig, "statelessAddressAutoConfig"),
    RF(RedfishEthernetInterface, StaticNameServers, "staticNameServers"),
    RF(RedfishEthernetInterface, TeamMode, "teamMode"),
    RF(RedfishEthernetInterface, UefiDevicePath, "uefiDevicePath"),
    RF(RedfishEthernetInterface, Vlan, "vlan"),
};
// All interfaces of a device sit in one list inside this record; a single interface has no "_id"
// row of its own.
constexpr FieldInfo kInterfacesFields[] = {
    RF(RedfishEthernetInterfaces, ID, "_id"),
    RF(RedfishEthernetInterfaces, Interfaces, "interfaces"),
    RF(RedfishEthernetInterfaces, UpdatedAt, "updatedAt"),
};

#undef RF
#undef RF_KEEP

// Pastes the type into the constant's name, which DEFINE_INFO later relies on:
// INFO(RedfishIPv4Address, kIPv4Fields) defines kRedfishIPv4AddressInfo with the type name
// "RedfishIPv4Address". The empty model name suits value records, which are not kinds of their
// own.
#define INFO(T, table) constexpr RecordInfo k##T##Info = MakeRecordInfo<T, table>(#T, "")
INFO(RedfishComputerSystemAction, kActionFields);
INFO(RedfishMemorySummary, kMemoryFields);
INFO(RedfishProcessorSummary, kProcessorFields);
// Written out because INFO can only give an empty model name. CollectionName makes the
// collection's name from this text, so changing it would point the kind at another collection.
constexpr RecordInfo kRedfishComputerSystemInfo =
    MakeRecordInfo<RedfishComputerSystem, kComputerSystemFields>("RedfishComputerSystem", "redfishComputerSystem");
INFO(RedfishEthernetInterfaceDHCPv4, kDhcpV4Fields);
INFO(RedfishEthernetInterfaceDHCPv6, kDhcpV6Fields);
INFO(RedfishIPv4Address, kIPv4Fields);
INFO(RedfishIPv6Address, kIPv6Fields);
INFO(RedfishIPv6AddressPolicy, kIPv6PolicyFields);
INFO(RedfishIPv6StaticAddress, kIPv6StaticFields);
INFO(RedfishIPv6GatewayStaticAddress, kIPv6GatewayFields);
INFO(RedfishEthernetInterfaceStatelessAddressAutoConfig, kSlaacFields);
INFO(GetRedfishEthernetInterfacesResponse_VLAN, kVlanFields);
INFO(RedfishEthernetInterface, kInterfaceFields);
// The model name is already plural here, and it still goes through the pluralizer when the
// collection name is made.
constexpr RecordInfo kRedfishEthernetInterfacesInfo = MakeRecordInfo<RedfishEthernetInterfaces, kInterfacesFields>("RedfishEthernetInterfaces", "redfishEthernetInterfaces");
#undef INFO

}  // namespace

// The constants are local to this source file, so Info() is the way to reach them from elsewhere.
// Each call returns the same object, which lives as long as the process, so the registry can keep
// its address.
#define DEFINE_INFO(T) \
  const RecordInfo& T::Info() { return k##T##Info; }
// Every struct in the header that declares Info() needs its line here; without it, a use of that
// Info() fails to link.
DEFINE_INFO(RedfishComputerSystemAction)
DEFINE_INFO(RedfishMemorySummary)
DEFINE_INFO(RedfishProcessorSummary)
DEFINE_INFO(RedfishComputerSystem)
DEFINE_INFO(RedfishEthernetInterfaceDHCPv4)
DEFINE_INFO(RedfishEthernetInterfaceDHCPv6)
DEFINE_INFO(RedfishIPv4Address)
DEFINE_INFO(RedfishIPv6Address)
DEFINE_INFO(RedfishIPv6AddressPolicy)
DEFINE_INFO(RedfishIPv6StaticAddress)
DEFINE_INFO(RedfishIPv6GatewayStaticAddress)
DEFINE_INFO(RedfishEthernetInterfaceStatelessAddressAutoConfig)
DEFINE_INFO(GetRedfishEthernetInterfacesResponse_VLAN)
DEFINE_INFO(RedfishEthernetInterface)
DEFINE_INFO(RedfishEthernetInterfaces)
#undef DEFINE_INFO

}  // namespace fendal::model
