/*
 * Declares plain value records with public fields that name one another by ID strings rather than
 * pointers, so copying a record does not copy or follow the records it refers to. Parts such as
 * capabilities, or a facility's location, are held by value and travel with their owner. Info() is
 * static and returns a reference, so a record's description can be had without an instance. Where
 * a type offers Assign it takes the source by reference, while Equals takes a pointer, so a caller
 * can pass null. An std::optional field tells "no value" apart from zero or empty text, which a
 * plain field cannot do.
 */
#pragma once
// Records of the physical inventory: devices, chassis and their types, HATs and
// HAT types, facilities with their location, tags.
#include <optional>
#include <string>
#include <vector>

#include "model/field_table.h"
#include "model/types.h"

namespace fendal::model {

// The links to a chassis and to a HAT are strings held here, while Chassis has DeviceIDs and Hat
// has DeviceID for the opposite direction. Setting one side changes nothing on the other, so code
// that moves a device has to consider both records.
struct Device {
  std::string ID;
  std::string AgentID;
  OptStrings AncestorChassisIDs;
  OptStrings AncestorFacilityIDs;
  std::string AssetTag;
  std::string ChassisID;
  OptStrings CompatiblePlanIDs;
  std::string ConfigID;
  std::string DebHostArch;
  std::string Description;
  std::string DeviceTypeID;
  OptStrings EndpointIDs;
  std::string HatID;
  // Optional, unlike the other single strings of this record: an absent value and a present but
  // empty string are different states and compare unequal as optionals.
  std::optional<std::string> IdentScheme;
  OptStringMap Ipv4AddrByInterface;
  OptStringMap Ipv6AddrByInterface;
  std::string LastHostname;
  std::string LastIpAddr;
  OptStringMap MacAddrByInterface;
  OptStrings MacAddrs;
  std::string Manufacturer;
  std::string Model;
  std::string Name;
  std::string NetbootProfileID;
  OptAnyMap OEM;
  std::string OwnerTeamID;
  std::string OwnerUserID;
  std::string SerialNumber;
  OptStrings ServiceInstanceIDs;
  OptStrings TagIDs;
  // The initializer matters: without it a default-initialized Device would hold an indeterminate
  // bool.
  bool Tainted = false;
  std::string UUID;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  // Absent until a time is set. The two ReservedBy strings below are plain, so they can only be
  // empty, not absent.
  std::optional<Time> ReservedAt;
  std::string ReservedByServiceInstanceID;
  std::string ReservedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Device& other);
  bool Equals(const Device* other) const;
};

struct Chassis {
  std::string ID;
  OptStrings AncestorChassisIDs;
  OptStrings AncestorFacilityIDs;
  std::string AssetTag;
  std::string ChassisTypeID;
  OptStrings ChildChassisIDs;
  // The measurements of this record are optional floats, so a present 0.0 is a value and differs
  // from no value. Test for presence before dereferencing; reading an empty optional with * is
  // undefined.
  std::optional<float> DepthMM;
  std::string Description;
  OptStrings DeviceIDs;
  std::string EnvironmentalClass;
  std::string FacilityID;
  std::optional<float> HeightMM;
  // Three states: absent, false and true. Writing `if (HotPluggable)` tests presence only, so it
  // also succeeds for a present false; use value_or or dereference to get the answer itself.
  std::optional<bool> HotPluggable;
  std::string Manufacturer;
  std::optional<float> MinPowerWatts;
  std::string Model;
  std::string Name;
  OptAnyMap OEM;
  std::string OwnerTeamID;
  std::string OwnerUserID;
  std::string ParentChassisID;
  std::string PartNumber;
  std::optional<bool> Replaceable;
  std::string SerialNumber;
  std::string SKU;
  OptStrings TagIDs;
  bool Tainted = false;
  std::string ThermalDirection;
  std::optional<bool> ThermalManagedByParent;
  std::string Type;
  std::string UUID;
  std::string Version;
  std::optional<float> WeightKG;
  std::optional<float> WidthMM;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Chassis& other);
  bool Equals(const Chassis* other) const;
};

struct ChassisCapabilities {
  // Holds 0 to 255, and a larger number wraps when converted: 256 becomes 0 and 260 becomes 4.
  // Check the range before narrowing a wider integer into it.
  uint8_t DeviceCapacity = 0;
  bool HasNodeIdentLED = false;

  static const RecordInfo& Info();
  bool Equals(const ChassisCapabilities* other) const;
};

struct ChassisType {
  std::string ID;
  // Held by value, so a chassis type always has capabilities; when nothing has been set they read
  // as capacity 0 and no LED.
  ChassisCapabilities Capabilities;
  std::string ImageFileInfoID;
  std::string Manufacturer;
  std::string Model;
  std::string PartNumber;
  std::string Type;
  std::string URL;
  Time CreatedAt;
  std::string CreatedByUserID;
  // This record keeps a deletion time but has no DeletedByUserID, and DeviceType and HatType are
  // the same. Code shared with Device, Chassis, Hat, Facility or Tag cannot count on that field.
  std::optional<Time> DeletedAt;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const ChassisType& other);
  bool Equals(const ChassisType* other) const;
};

struct DeviceType {
  std::string ID;
  std::string ImageFileInfoID;
  std::string Manufacturer;
  std::string Model;
  std::string PartNumber;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const DeviceType& other);
  bool Equals(const DeviceType* other) const;
};

struct Hat {
  std::string ID;
  std::string DeviceID;
  std::string HatTypeID;
  std::string Description;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Hat& other);
  bool Equals(const Hat* other) const;
};

// No fields: stored as an empty embedded document.
struct HatCapabilities {
  static const RecordInfo& Info();
  // With no fields to compare, only null makes a difference. A field added here must also be
  // compared in this body, otherwise two differing values would still be equal.
  bool Equals(const HatCapabilities* other) const { return other != nullptr; }
  // Defaulted, so it yields true for any two values now and would take in an added field by
  // itself, unlike Equals above.
  bool operator==(const HatCapabilities&) const = default;
};

struct HatType {
  std::string ID;
  HatCapabilities Capabilities;
  std::string ImageFileInfoID;
  std::string Manufacturer;
  std::string Model;
  std::string PartNumber;
  std::string URL;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const HatType& other);
  bool Equals(const HatType* other) const;
};

// Has neither Assign nor Equals of its own; RedfishLocation copies its contacts through the
// vector's ordinary copy assignment.
struct RedfishLocationContact {
  std::string ContactName;
  std::string EmailAddress;
  std::string PhoneNumber;

  static const RecordInfo& Info();
};

struct RedfishLocationOem {
  std::string Pattern;

  static const RecordInfo& Info();
  // Whole-struct copy, so a field added later is carried over without a change here. Assigning a
  // value to itself is harmless.
  void Assign(const RedfishLocationOem& other) { *this = other; }
};

struct RedfishLocationPartLocation {
  int32_t LocationOrdinalValue = 0;
  std::string LocationType;
  std::string Orientation;
  std::string Reference;
  std::string ServiceLabel;

  static const RecordInfo& Info();
  void Assign(const RedfishLocationPartLocation& other) { *this = other; }
};

struct RedfishLocationPlacement {
  std::string AdditionalInfo;
  std::string Rack;
  // Limited to 0 to 255, with the unit in a separate string, so the number means little without
  // RackOffsetUnits. An offset of 0 looks the same as one that was not set; only the absence of
  // the whole Placement in RedfishLocation can be told apart.
  uint8_t RackOffset = 0;
  std::string RackOffsetUnits;
  std::string Row;

  static const RecordInfo& Info();
  void Assign(const RedfishLocationPlacement& other) { *this = other; }
};

struct RedfishLocationPostalAddress {
  std::string AdditionalCode;
  std::string AdditionalInfo;
  std::string Building;
  std::string City;
  std::string Community;
  std::string Country;
  std::string District;
  std::string Division;
  std::string Floor;
  // A number, so letters and leading zeros cannot be kept in it: "12B" has to be split into 12 and
  // a suffix of "B". Zero is also the starting value.
  uint32_t HouseNumber = 0;
  std::string HouseNumberSuffix;
  std::string Landmark;
  std::string LeadingStreetDirection;
  std::string Name;
  std::string Neighborhood;
  std::string PlaceType;
  std::string PoBox;
  std::string PostalCode;
  std::string Road;
  std::string RoadBranch;
  std::string RoadPostModifier;
  std::string RoadPreModifier;
  std::string RoadSection;
  std::string RoadSubBranch;
  std::string Room;
  std::string Seat;
  std::string Street;
  std::string StreetSuffix;
  std::string Territory;
  std::string TrailingStreetSuffix;
  std::string Unit;

  static const RecordInfo& Info();
  void Assign(const RedfishLocationPostalAddress& other) { *this = other; }
};

struct RedfishLocation {
  int32_t AltitudeMeters = 0;
  // An absent list and a present empty one are different states; check for presence before
  // iterating.
  std::optional<std::vector<RedfishLocationContact>> Contacts;
  std::string Description;
  OptStrings FacilityIDs;
  // Both coordinates start at 0, so a location at 0, 0 cannot be told from one whose coordinates
  // were not filled in.
  double Latitude = 0;
  double Longitude = 0;
  std::string Name;
  // This part and the three after it are stored inside the optional, not behind a pointer, so two
  // locations do not share one. Assigning from a location that lacks a part clears that part in
  // the target as well.
  std::optional<RedfishLocationOem> Oem;
  std::optional<RedfishLocationPartLocation> PartLocation;
  std::optional<RedfishLocationPlacement> Placement;
  std::optional<RedfishLocationPostalAddress> PostalAddress;

  static const RecordInfo& Info();
  // Copies every field; the four optional parts are fresh copies.
  void Assign(const RedfishLocation& other) { *this = other; }
  bool Equals(const RedfishLocation* other) const;
};

struct Facility {
  std::string ID;
  OptStrings ChassisIDs;
  OptStrings ChildFacilityIDs;
  std::string Description;
  // Not optional: every facility carries a location, possibly with nothing filled in, so presence
  // has to be judged from the location's own fields.
  RedfishLocation Location;
  std::string Name;
  std::string OwnerTeamID;
  std::string OwnerUserID;
  std::string ParentFacilityID;
  std::string Type;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Facility& other);
  bool Equals(const Facility* other) const;
};

struct Tag {
  std::string ID;
  std::string Description;
  // Plain text, and the type puts no limit on its form.
  std::string HtmlColor;
  std::string Name;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Tag& other);
  bool Equals(const Tag* other) const;
};

}  // namespace fendal::model
