/*
 * Describes the inventory records (devices, chassis, hats, facilities, tags and their nested value
 * records) as compile-time tables, and builds their assignment and comparison on those tables.
 * Each field array is bound to its C++ type in a RecordInfo constant, which the type's Info()
 * hands out to generic code. Assign and Equals pass the record pair to shared helpers together
 * with the names of fields to leave out, so a new table entry takes part in both unless it is
 * named there. The tables also refer to each other by text: a relation names its target's model
 * name and, where the link is two-sided, a stored key in the target's table.
 */
#include "model/inventory.h"

#include "model/audit_fields.h"
#include "model/field_ops.h"
#include "model/record_ops.h"

namespace fendal::model {

namespace {

// Entry order is the order in which fields are encoded. The audit entries are written one by one
// here, since the reservation fields sit between the deletion and update entries. Entries without
// Api, such as IdentScheme, OEM and the reservation fields, cannot be found by API name. The three
// names of a field may differ: OwnerUserID is stored as "ownerUser" but its API name is
// "owner_account_id", so GetBsonNameByGrpcName turns "owner_account_id" into "ownerUser". Renaming
// a stored key makes the field decode as blank from documents written under the old key.
constexpr FieldInfo kDeviceFields[] = {
    F<&Device::ID>("ID", "_id").Omit().Api("id"),
    F<&Device::AgentID>("AgentID", "agent").Omit().Api("agent_id"),
    F<&Device::AncestorChassisIDs>("AncestorChassisIDs", "ancestorChasses").Api("ancestor_chassis_ids"),
    F<&Device::AncestorFacilityIDs>("AncestorFacilityIDs", "ancestorFacilities").Api("ancestor_facility_ids"),
    F<&Device::AssetTag>("AssetTag", "assetTag").Omit().Api("asset_tag"),
    F<&Device::ChassisID>("ChassisID", "chassis").Omit().Api("chassis_id").Rel("belongsTo=chassis,inverse=devices"),
    F<&Device::CompatiblePlanIDs>("CompatiblePlanIDs", "compatiblePlans").Omit().Api("compatible_plan_ids").Rel("hasMany=plan"),
    F<&Device::ConfigID>("ConfigID", "config").Omit().Api("config_id").Rel("belongsTo=config"),
    F<&Device::DebHostArch>("DebHostArch", "debHostArch").Api("deb_host_arch"),
    F<&Device::Description>("Description", "description").Omit().Api("description"),
    F<&Device::DeviceTypeID>("DeviceTypeID", "deviceType").Omit().Api("device_type_id").Rel("belongsTo=deviceType"),
    F<&Device::EndpointIDs>("EndpointIDs", "endpoints").Omit().Api("endpoint_ids").Rel("hasMany=endpoint,inverse=device"),
    F<&Device::HatID>("HatID", "hat").Omit().Api("hat_id").Rel("belongsTo=hat,inverse=device"),
    F<&Device::IdentScheme>("IdentScheme", "identScheme").Omit(),
    F<&Device::Ipv4AddrByInterface>("Ipv4AddrByInterface", "ipv4AddrByInterface").Omit().Api("ipv4_addr_by_interface"),
    F<&Device::Ipv6AddrByInterface>("Ipv6AddrByInterface", "ipv6AddrByInterface").Omit().Api("ipv6_addr_by_interface"),
    F<&Device::LastHostname>("LastHostname", "lastHostname").Api("last_hostname"),
    F<&Device::LastIpAddr>("LastIpAddr", "lastIpAddr").Api("last_ip_addr"),
    F<&Device::MacAddrByInterface>("MacAddrByInterface", "macAddrByInterface").Omit().Api("mac_addr_by_interface"),
    F<&Device::MacAddrs>("MacAddrs", "macAddrs").Omit().Api("mac_addrs"),
    F<&Device::Manufacturer>("Manufacturer", "manufacturer").Omit().Api("manufacturer"),
    F<&Device::Model>("Model", "model").Omit().Api("model"),
    F<&Device::Name>("Name", "name").Omit().Api("name"),
    F<&Device::NetbootProfileID>("NetbootProfileID", "netbootProfile").Omit().Api("netboot_profile_id").Rel("belongsTo=netbootProfile"),
    F<&Device::OEM>("OEM", "oem").Omit(),
    F<&Device::OwnerTeamID>("OwnerTeamID", "ownerTeam").Omit().Api("owner_team_id").Rel("belongsTo=team,inverse=devices"),
    F<&Device::OwnerUserID>("OwnerUserID", "ownerUser").Omit().Api("owner_account_id").Rel("belongsTo=user"),
    F<&Device::SerialNumber>("SerialNumber", "serialNumber").Omit().Api("serial_number"),
    F<&Device::ServiceInstanceIDs>("ServiceInstanceIDs", "serviceInstances").Omit().Api("service_instance_ids").Rel("hasMany=serviceInstance,inverse=devices"),
    F<&Device::TagIDs>("TagIDs", "tags").Omit().Api("tag_ids").Rel("hasMany=tag"),
    F<&Device::Tainted>("Tainted", "tainted").Omit().Api("tainted"),
    F<&Device::UUID>("UUID", "uuid").Omit().Api("uuid"),
    FENDAL_CREATED_AT(Device),
    FENDAL_CREATED_BY(Device),
    FENDAL_DELETED_AT(Device),
    FENDAL_DELETED_BY(Device),
    F<&Device::ReservedAt>("ReservedAt", "reservedAt").Omit(),
    F<&Device::ReservedByServiceInstanceID>("ReservedByServiceInstanceID", "reservedByServiceInstance").Omit(),
    F<&Device::ReservedByUserID>("ReservedByUserID", "reservedBy").Omit(),
    FENDAL_UPDATED_AT(Device),
    FENDAL_UPDATED_BY(Device),
};

// Both ends of a two-sided relation must agree on stored keys. ParentChassisID is stored as
// "parent" with inverse "children", and ChildChassisIDs is stored as "children" with inverse
// "parent", so the chassis tree links back to this same table. DeviceIDs pairs in the same way
// with the device's "chassis" key. Units appear in the field and API names but not in the stored
// keys: DepthMM is "depth_mm" in a field mask and "depth" in the document. Name, Type and the two
// ancestor lists carry no omission mark, so they are encoded even when empty.
constexpr FieldInfo kChassisFields[] = {
    F<&Chassis::ID>("ID", "_id").Omit().Api("id"),
    F<&Chassis::AncestorChassisIDs>("AncestorChassisIDs", "ancestorChasses").Api("ancestor_chassis_ids"),
    F<&Chassis::AncestorFacilityIDs>("AncestorFacilityIDs", "ancestorFacilities").Api("ancestor_facility_ids"),
    F<&Chassis::AssetTag>("AssetTag", "assetTag").Omit().Api("asset_tag"),
    F<&Chassis::ChassisTypeID>("ChassisTypeID", "chassisType").Omit().Api("chassis_type_id").Rel("belongsTo=chassisType"),
    F<&Chassis::ChildChassisIDs>("ChildChassisIDs", "children").Omit().Api("child_chassis_ids").Rel("hasMany=chassis,inverse=parent"),
    F<&Chassis::DepthMM>("DepthMM", "depth").Omit().Api("depth_mm"),
    F<&Chassis::Description>("Description", "description").Omit().Api("description"),
    F<&Chassis::DeviceIDs>("DeviceIDs", "devices").Omit().Api("device_ids").Rel("hasMany=device,inverse=chassis"),
    F<&Chassis::EnvironmentalClass>("EnvironmentalClass", "environmentalClass").Omit().Api("environmental_class"),
    F<&Chassis::FacilityID>("FacilityID", "facility").Omit().Api("facility_id").Rel("belongsTo=facility,inverse=chasses"),
    F<&Chassis::HeightMM>("HeightMM", "height").Omit().Api("height_mm"),
    F<&Chassis::HotPluggable>("HotPluggable", "hotPluggable").Omit().Api("hot_pluggable"),
    F<&Chassis::Manufacturer>("Manufacturer", "manufacturer").Omit().Api("manufacturer"),
    F<&Chassis::MinPowerWatts>("MinPowerWatts", "minPower").Omit().Api("min_power_watts"),
    F<&Chassis::Model>("Model", "model").Omit().Api("model"),
    F<&Chassis::Name>("Name", "name").Api("name"),
    F<&Chassis::OEM>("OEM", "oem").Omit(),
    F<&Chassis::OwnerTeamID>("OwnerTeamID", "ownerTeam").Omit().Api("owner_team_id").Rel("belongsTo=team,inverse=chasses"),
    F<&Chassis::OwnerUserID>("OwnerUserID", "ownerUser").Omit().Api("owner_account_id").Rel("belongsTo=user"),
    F<&Chassis::ParentChassisID>("ParentChassisID", "parent").Omit().Api("parent_chassis_id").Rel("belongsTo=chassis,inverse=children"),
    F<&Chassis::PartNumber>("PartNumber", "partNumber").Omit().Api("part_number"),
    F<&Chassis::Replaceable>("Replaceable", "replaceable").Omit().Api("replaceable"),
    F<&Chassis::SerialNumber>("SerialNumber", "serialNumber").Omit().Api("serial_number"),
    F<&Chassis::SKU>("SKU", "sku").Omit().Api("sku"),
    F<&Chassis::TagIDs>("TagIDs", "tags").Omit().Api("tag_ids").Rel("hasMany=tag"),
    F<&Chassis::Tainted>("Tainted", "tainted").Omit().Api("tainted"),
    F<&Chassis::ThermalDirection>("ThermalDirection", "thermalDirection").Omit().Api("thermal_direction"),
    F<&Chassis::ThermalManagedByParent>("ThermalManagedByParent", "thermalManagedByParent").Omit().Api("thermal_managed_by_parent"),
    F<&Chassis::Type>("Type", "type").Api("type"),
    F<&Chassis::UUID>("UUID", "uuid").Omit().Api("uuid"),
    F<&Chassis::Version>("Version", "version").Omit().Api("version"),
    F<&Chassis::WeightKG>("WeightKG", "weight").Omit().Api("weight_kg"),
    F<&Chassis::WidthMM>("WidthMM", "width").Omit().Api("width_mm"),
    FENDAL_AUDIT_FULL(Chassis),
};

// A nested value record has no id or audit entries. Neither field has the omission mark, so blank
// values are written out too.
constexpr FieldInfo kChassisCapabilitiesFields[] = {
    F<&ChassisCapabilities::DeviceCapacity>("DeviceCapacity", "deviceCapacity").Api("device_capacity"),
    F<&ChassisCapabilities::HasNodeIdentLED>("HasNodeIdentLED", "hasNodeIdentLED").Api("has_node_ident_led"),
};

// Capabilities is a nested record whose own table is the one above. Its entry has no omission
// mark, and neither do Manufacturer, Model and Type, so these keys are present in an encoded
// document even when blank. The image relation is one-sided: with no inverse given, nothing in the
// target is named as pointing back.
constexpr FieldInfo kChassisTypeFields[] = {
    F<&ChassisType::ID>("ID", "_id").Omit().Api("id"),
    F<&ChassisType::Capabilities>("Capabilities", "capabilities").Api("capabilities"),
    F<&ChassisType::ImageFileInfoID>("ImageFileInfoID", "imageFileInfo").Omit().Api("image_file_info_id").Rel("belongsTo=fileInfo"),
    F<&ChassisType::Manufacturer>("Manufacturer", "manufacturer").Api("manufacturer"),
    F<&ChassisType::Model>("Model", "model").Api("model"),
    F<&ChassisType::PartNumber>("PartNumber", "partNumber").Omit().Api("part_number"),
    F<&ChassisType::Type>("Type", "type").Api("type"),
    F<&ChassisType::URL>("URL", "url").Omit().Api("url"),
    FENDAL_AUDIT_NO_DELETED_BY(ChassisType),
};

// Devices refer to this kind through the target "deviceType", which has to equal the model name
// given to its RecordInfo below. That relation names no inverse, so this table holds no list of
// the devices using a type.
constexpr FieldInfo kDeviceTypeFields[] = {
    F<&DeviceType::ID>("ID", "_id").Omit().Api("id"),
    F<&DeviceType::ImageFileInfoID>("ImageFileInfoID", "imageFileInfo").Omit().Api("image_file_info_id").Rel("belongsTo=fileInfo"),
    F<&DeviceType::Manufacturer>("Manufacturer", "manufacturer").Api("manufacturer"),
    F<&DeviceType::Model>("Model", "model").Api("model"),
    F<&DeviceType::PartNumber>("PartNumber", "partNumber").Omit().Api("part_number"),
    FENDAL_AUDIT_NO_DELETED_BY(DeviceType),
};

// A hat and a device refer to each other by a single id on both sides: DeviceID is stored as
// "device" with inverse "hat", and the device's HatID is stored as "hat" with inverse "device".
// Renaming either key means changing the inverse text in the other table as well.
constexpr FieldInfo kHatFields[] = {
    F<&Hat::ID>("ID", "_id").Omit().Api("id"),
    F<&Hat::DeviceID>("DeviceID", "device").Omit().Api("device_id").Rel("belongsTo=device,inverse=hat"),
    F<&Hat::HatTypeID>("HatTypeID", "hatType").Omit().Api("hat_type_id").Rel("belongsTo=hatType"),
    F<&Hat::Description>("Description", "description").Omit().Api("description"),
    FENDAL_AUDIT_FULL(Hat),
};

// Capabilities is encoded even when empty, yet Assign and Equals of this kind both pass it over.
constexpr FieldInfo kHatTypeFields[] = {
    F<&HatType::ID>("ID", "_id").Omit().Api("id"),
    F<&HatType::Capabilities>("Capabilities", "capabilities").Api("capabilities"),
    F<&HatType::ImageFileInfoID>("ImageFileInfoID", "imageFileInfo").Omit().Api("image_file_info_id").Rel("belongsTo=fileInfo"),
    F<&HatType::Manufacturer>("Manufacturer", "manufacturer").Api("manufacturer"),
    F<&HatType::Model>("Model", "model").Api("model"),
    F<&HatType::PartNumber>("PartNumber", "partNumber").Omit().Api("part_number"),
    F<&HatType::URL>("URL", "url").Omit().Api("url"),
    FENDAL_AUDIT_NO_DELETED_BY(HatType),
};

// None of the location value records below, nor the location itself, has API names, so
// FieldByApiName finds nothing in their tables. Facility's "location" is the name by which a field
// mask reaches the whole group.
constexpr FieldInfo kRedfishLocationContactFields[] = {
    F<&RedfishLocationContact::ContactName>("ContactName", "contactName").Omit(),
    F<&RedfishLocationContact::EmailAddress>("EmailAddress", "emailAddress").Omit(),
    F<&RedfishLocationContact::PhoneNumber>("PhoneNumber", "phoneNumber").Omit(),
};

// Pattern has no omission mark, so once this record is encoded its "pattern" key is there even
// when the text is empty.
constexpr FieldInfo kRedfishLocationOemFields[] = {
    F<&RedfishLocationOem::Pattern>("Pattern", "pattern"),
};

// Each entry is omitted when empty, so a part location with only a service label set is stored
// with just the "serviceLabel" key.
constexpr FieldInfo kRedfishLocationPartLocationFields[] = {
    F<&RedfishLocationPartLocation::LocationOrdinalValue>("LocationOrdinalValue", "locationOrdinalValue").Omit(),
    F<&RedfishLocationPartLocation::LocationType>("LocationType", "locationType").Omit(),
    F<&RedfishLocationPartLocation::Orientation>("Orientation", "orientation").Omit(),
    F<&RedfishLocationPartLocation::Reference>("Reference", "reference").Omit(),
    F<&RedfishLocationPartLocation::ServiceLabel>("ServiceLabel", "serviceLabel").Omit(),
};

// The rack offset and its units are separate entries, each omitted on its own; a document can
// therefore hold one without the other.
constexpr FieldInfo kRedfishLocationPlacementFields[] = {
    F<&RedfishLocationPlacement::AdditionalInfo>("AdditionalInfo", "additionalInfo").Omit(),
    F<&RedfishLocationPlacement::Rack>("Rack", "rack").Omit(),
    F<&RedfishLocationPlacement::RackOffset>("RackOffset", "rackOffset").Omit(),
    F<&RedfishLocationPlacement::RackOffsetUnits>("RackOffsetUnits", "rackOffsetUnits").Omit(),
    F<&RedfishLocationPlacement::Row>("Row", "row").Omit(),
};

// Builds the member pointer and the field name from the same token, so the two cannot drift apart;
// only the stored key is typed separately. PA(City, "city") becomes
// F<&RedfishLocationPostalAddress::City>("City", "city").Omit(). The omission mark is built in, so
// a field that must be stored when empty cannot use this macro. It is undefined right after the
// table to keep its short name from leaking further.
#define PA(Field, key) F<&RedfishLocationPostalAddress::Field>(#Field, key).Omit()
// With every entry marked for omission, a sparse address stores only the parts that are filled in.
constexpr FieldInfo kRedfishLocationPostalAddressFields[] = {
    PA(AdditionalCode, "additionalCode"), PA(AdditionalInfo, "additionalInfo"), PA(Building, "building"),
    PA(City, "city"), PA(Community, "community"), PA(Country, "country"), PA(District, "district"),
    PA(Division, "division"), PA(Floor, "floor"), PA(HouseNumber, "houseNumber"),
    PA(HouseNumberSuffix, "houseNumberSuffix"), PA(Landmark, "landmark"),
    PA(LeadingStreetDirection, "leadingStreetDirection"), PA(Name, "name"), PA(Neighborhood, "neighborhood"),
    PA(PlaceType, "placeType"), PA(PoBox, "poBox"), PA(PostalCode, "postalCode"), PA(Road, "road"),
    PA(RoadBranch, "roadBranch"), PA(RoadPostModifier, "roadPostModifier"), PA(RoadPreModifier, "roadPreModifier"),
    PA(RoadSection, "roadSection"), PA(RoadSubBranch, "roadSubBranch"), PA(Room, "room"), PA(Seat, "seat"),
    PA(Street, "street"), PA(StreetSuffix, "streetSuffix"), PA(Territory, "territory"),
    PA(TrailingStreetSuffix, "trailingStreetSuffix"), PA(Unit, "unit"),
};
#undef PA

// Contacts, Oem, PartLocation, Placement and PostalAddress have value types with tables of their
// own above. FacilityIDs puts a relation inside a value record: it targets "facility" with no
// inverse, so it is one-sided. That keeps it apart from the links between facilities, which use
// the "parent" and "children" keys of the facility table. Name is the one entry here that is
// encoded even when empty.
constexpr FieldInfo kRedfishLocationFields[] = {
    F<&RedfishLocation::AltitudeMeters>("AltitudeMeters", "altitudeMeters").Omit(),
    F<&RedfishLocation::Contacts>("Contacts", "contacts").Omit(),
    F<&RedfishLocation::Description>("Description", "description").Omit(),
    F<&RedfishLocation::FacilityIDs>("FacilityIDs", "facilities").Omit().Rel("hasMany=facility"),
    F<&RedfishLocation::Latitude>("Latitude", "latitude").Omit(),
    F<&RedfishLocation::Longitude>("Longitude", "longitude").Omit(),
    F<&RedfishLocation::Name>("Name", "name"),
    F<&RedfishLocation::Oem>("Oem", "oem").Omit(),
    F<&RedfishLocation::PartLocation>("PartLocation", "partLocation").Omit(),
    F<&RedfishLocation::Placement>("Placement", "placement").Omit(),
    F<&RedfishLocation::PostalAddress>("PostalAddress", "postalAddress").Omit(),
};

// The facility tree uses the same "parent" and "children" pair as the chassis tree, with
// "facility" as the target on both ends. ChassisIDs is stored as "chasses", the exact spelling
// that the chassis table gives as the inverse of its FacilityID; correcting it on one side alone
// would break the pair. Unlike a chassis Type, a facility Type is left out of the document when
// empty.
constexpr FieldInfo kFacilityFields[] = {
    F<&Facility::ID>("ID", "_id").Omit().Api("id"),
    F<&Facility::ChassisIDs>("ChassisIDs", "chasses").Omit().Api("chassis_ids").Rel("hasMany=chassis,inverse=facility"),
    F<&Facility::ChildFacilityIDs>("ChildFacilityIDs", "children").Omit().Api("child_facility_ids").Rel("hasMany=facility,inverse=parent"),
    F<&Facility::Description>("Description", "description").Omit().Api("description"),
    F<&Facility::Location>("Location", "location").Omit().Api("location"),
    F<&Facility::Name>("Name", "name").Api("name"),
    F<&Facility::OwnerTeamID>("OwnerTeamID", "ownerTeam").Omit().Api("owner_team_id").Rel("belongsTo=team,inverse=facilities"),
    F<&Facility::OwnerUserID>("OwnerUserID", "ownerUser").Omit().Api("owner_account_id").Rel("belongsTo=user"),
    F<&Facility::ParentFacilityID>("ParentFacilityID", "parent").Omit().Api("parent_facility_id").Rel("belongsTo=facility,inverse=children"),
    F<&Facility::Type>("Type", "type").Omit().Api("type"),
    FENDAL_AUDIT_FULL(Facility),
};

// Devices and chassis point here with "hasMany=tag" and no inverse, so a tag carries no list of
// its users. Finding those means searching the "tags" key of the other kinds.
constexpr FieldInfo kTagFields[] = {
    F<&Tag::ID>("ID", "_id").Omit().Api("id"),
    F<&Tag::Description>("Description", "description").Omit().Api("description"),
    F<&Tag::HtmlColor>("HtmlColor", "htmlColor").Omit().Api("html_color"),
    F<&Tag::Name>("Name", "name").Api("name"),
    FENDAL_AUDIT_FULL(Tag),
};

// Each array is passed as a template argument, which needs an object with static storage, and this
// lets the builder work on the table at compile time. The second text is the model name that
// relation tags use as a target: "belongsTo=device" in the hat table means this kind. Changing it
// therefore means changing the tags that name it. The type argument must be the record whose
// members the array points to, since the info creates, copies and destroys records of that type.
constexpr RecordInfo kDeviceInfo = MakeRecordInfo<Device, kDeviceFields>("Device", "device");
constexpr RecordInfo kChassisInfo = MakeRecordInfo<Chassis, kChassisFields>("Chassis", "chassis");
// Value records get a RecordInfo as well, because a nested field reaches its element's table
// through a RecordInfo.
constexpr RecordInfo kChassisCapabilitiesInfo =
    MakeRecordInfo<ChassisCapabilities, kChassisCapabilitiesFields>("ChassisCapabilities", "chassisCapabilities");
constexpr RecordInfo kChassisTypeInfo = MakeRecordInfo<ChassisType, kChassisTypeFields>("ChassisType", "chassisType");
constexpr RecordInfo kDeviceTypeInfo = MakeRecordInfo<DeviceType, kDeviceTypeFields>("DeviceType", "deviceType");
constexpr RecordInfo kHatInfo = MakeRecordInfo<Hat, kHatFields>("Hat", "hat");
// HatCapabilities has no fields, and standard C++ does not allow an array of length zero, so it
// takes a separate builder instead of an empty table. Once it gains a field, it needs an array and
// MakeRecordInfo like its neighbours.
constexpr RecordInfo kHatCapabilitiesInfo = MakeEmptyRecordInfo<HatCapabilities>("HatCapabilities", "hatCapabilities");
constexpr RecordInfo kHatTypeInfo = MakeRecordInfo<HatType, kHatTypeFields>("HatType", "hatType");
constexpr RecordInfo kRedfishLocationContactInfo = MakeRecordInfo<RedfishLocationContact, kRedfishLocationContactFields>("RedfishLocationContact", "redfishLocationContact");
constexpr RecordInfo kRedfishLocationOemInfo =
    MakeRecordInfo<RedfishLocationOem, kRedfishLocationOemFields>("RedfishLocationOem", "redfishLocationOem");
constexpr RecordInfo kRedfishLocationPartLocationInfo = MakeRecordInfo<RedfishLocationPartLocation, kRedfishLocationPartLocationFields>("RedfishLocationPartLocation", "redfishLocationPartLocation");
constexpr RecordInfo kRedfishLocationPlacementInfo = MakeRecordInfo<RedfishLocationPlacement, kRedfishLocationPlacementFields>("RedfishLocationPlacement", "redfishLocationPlacement");
constexpr RecordInfo kRedfishLocationPostalAddressInfo = MakeRecordInfo<RedfishLocationPostalAddress, kRedfishLocationPostalAddressFields>("RedfishLocationPostalAddress", "redfishLocationPostalAddress");
// The parts of a location are defined above it for reading order; a FieldInfo holds a function
// that returns the nested info, not the info itself.
constexpr RecordInfo kRedfishLocationInfo =
    MakeRecordInfo<RedfishLocation, kRedfishLocationFields>("RedfishLocation", "redfishLocation");
// "facility" is the target named by the chassis table, by the location's facility list and by the
// facility table's own tree links.
constexpr RecordInfo kFacilityInfo = MakeRecordInfo<Facility, kFacilityFields>("Facility", "facility");
constexpr RecordInfo kTagInfo = MakeRecordInfo<Tag, kTagFields>("Tag", "tag");

}  // namespace

// Must return the same object on each call: RecordPtr::As tells record types apart by comparing
// the address of this info, and RecordPtr keeps that address for as long as it lives. The
// constants have static storage, so the references stay valid. Returning another kind's info would
// let As cast a record to the wrong type.
const RecordInfo& Device::Info() { return kDeviceInfo; }
const RecordInfo& Chassis::Info() { return kChassisInfo; }
const RecordInfo& ChassisCapabilities::Info() { return kChassisCapabilitiesInfo; }
const RecordInfo& ChassisType::Info() { return kChassisTypeInfo; }
const RecordInfo& DeviceType::Info() { return kDeviceTypeInfo; }
const RecordInfo& Hat::Info() { return kHatInfo; }
// Needed even though the record has no fields, since the Capabilities entry of the hat type refers
// to this type.
const RecordInfo& HatCapabilities::Info() { return kHatCapabilitiesInfo; }
const RecordInfo& HatType::Info() { return kHatTypeInfo; }
const RecordInfo& RedfishLocationContact::Info() { return kRedfishLocationContactInfo; }
const RecordInfo& RedfishLocationOem::Info() { return kRedfishLocationOemInfo; }
const RecordInfo& RedfishLocationPartLocation::Info() { return kRedfishLocationPartLocationInfo; }
const RecordInfo& RedfishLocationPlacement::Info() { return kRedfishLocationPlacementInfo; }
const RecordInfo& RedfishLocationPostalAddress::Info() { return kRedfishLocationPostalAddressInfo; }
const RecordInfo& RedfishLocation::Info() { return kRedfishLocationInfo; }
const RecordInfo& Facility::Info() { return kFacilityInfo; }
const RecordInfo& Tag::Info() { return kTagInfo; }

// ---------------------------------------------------------------- Assign

void Device::Assign(const Device& o) {
  // The texts are field names as given first in the table, not stored keys: "AgentID", not
  // "agent". DebHostArch and the two reservation fields listed keep the values this device already
  // has. AgentID and ConfigID are held back only because the next two lines treat them
  // differently.
  AssignExcept(*this, o, {"DebHostArch", "ReservedAt", "ReservedByUserID", "AgentID", "ConfigID"});
  // An empty id in the source means "leave as is" for these two. With AgentID "a1" here, a source
  // holding "" keeps "a1" and a source holding "a2" gives "a2". So Assign cannot clear an agent or
  // config; a caller who wants that has to set the member directly.
  if (!o.AgentID.empty()) AgentID = o.AgentID;
  if (!o.ConfigID.empty()) ConfigID = o.ConfigID;
}
// An empty list names no exceptions. The ancestor lists are thus not held back here, although
// Equals below leaves them out.
void Chassis::Assign(const Chassis& o) { AssignExcept(*this, o, {}); }
void ChassisType::Assign(const ChassisType& o) { AssignExcept(*this, o, {}); }
void DeviceType::Assign(const DeviceType& o) { AssignExcept(*this, o, {}); }
void Hat::Assign(const Hat& o) { AssignExcept(*this, o, {}); }
// The target keeps its own Capabilities. The same name is left out in Equals, so a difference
// there neither shows up in a comparison nor is carried over.
void HatType::Assign(const HatType& o) { AssignExcept(*this, o, {"Capabilities"}); }
void Facility::Assign(const Facility& o) { AssignExcept(*this, o, {}); }
void Tag::Assign(const Tag& o) { AssignExcept(*this, o, {}); }

// ---------------------------------------------------------------- Equals

bool Device::Equals(const Device* o) const {
  // A null argument compares as unequal, and && stops before the dereference. Ancestor lists and
  // reservation state do not count: two devices that differ only in ReservedAt, or only in the
  // chassis listed as ancestors, are equal. A caller that uses Equals to detect changes will not
  // notice changes in those fields.
  return o && EqualsExcept(*this, *o,
                           {"AncestorChassisIDs", "AncestorFacilityIDs", "ReservedAt", "ReservedByServiceInstanceID",
                            "ReservedByUserID"});
}
// The ancestor lists are left out as for a device, but the direct links still count: a different
// ParentChassisID or FacilityID makes two chassis unequal.
bool Chassis::Equals(const Chassis* o) const {
  return o && EqualsExcept(*this, *o, {"AncestorChassisIDs", "AncestorFacilityIDs"});
}
// The parameter is a pointer to the concrete type, so null is a valid argument and gives false,
// even when this record is blank.
bool ChassisCapabilities::Equals(const ChassisCapabilities* o) const { return o && EqualsExcept(*this, *o, {}); }
bool ChassisType::Equals(const ChassisType* o) const { return o && EqualsExcept(*this, *o, {}); }
bool DeviceType::Equals(const DeviceType* o) const { return o && EqualsExcept(*this, *o, {}); }
bool Hat::Equals(const Hat* o) const { return o && EqualsExcept(*this, *o, {}); }
// Must stay in step with the exception list in HatType::Assign. If Capabilities were compared here
// but still not assigned, two records could remain unequal after Assign.
bool HatType::Equals(const HatType* o) const { return o && EqualsExcept(*this, *o, {"Capabilities"}); }
// No exceptions, so the nested address, placement and contacts count along with the location's own
// values. This record has a comparison but no Assign in this group.
bool RedfishLocation::Equals(const RedfishLocation* o) const { return o && EqualsExcept(*this, *o, {}); }
// Location takes part as a field like the others, so a change deep inside it, such as a new postal
// code, makes two facilities unequal.
bool Facility::Equals(const Facility* o) const { return o && EqualsExcept(*this, *o, {}); }
bool Tag::Equals(const Tag* o) const { return o && EqualsExcept(*this, *o, {}); }

}  // namespace fendal::model
