#pragma once
// What the message conversions cannot read off the field tables and the message
// descriptors: for each resource, the record fields that do not follow the
// shared rules, and for each owner one-of, how it is sent.
//
// Every other field converts by the shared rules. A record field meets the
// message field named by its API name or, when it has none, by its own name in
// lower snake case with "user" said as "account" ("ReservedByUserID" meets
// `reserved_by_account_id`); the pair of C++ types decides the rule (plain
// value, value whose presence is kept, time, list, map, enum in its stored
// form, nested part, owner one-of member). The code generator of the uniform
// conversions (uniform_gen.cpp) binds every pair below, and every nested pair
// reached from them, and fails the build on a record field that meets no
// message field and is not listed here.
#include <span>
#include <string_view>

namespace fendal::serde::table {

enum class Treat : unsigned char {
  kByHand,   // converted by the resource's own code, both ways
  kIgnored,  // neither read nor written
  kInOnly,   // read from the message, never sent
  kOutOnly,  // sent, never read (the resource's own code fills it in)
  kRename,   // meets the message field `message_field` instead
};

struct FieldRule {
  std::string_view field;  // record field name
  Treat treat;
  std::string_view message_field = {};
};

struct Conversion {
  std::string_view record;   // record type name
  std::string_view message;  // message full name
  std::span<const FieldRule> rules;
};

using enum Treat;

// ---------------------------------------------------------------- identity

inline constexpr FieldRule kAccountRules[] = {
    {"UpdatedByUserID", kIgnored},  // the message has no updated_by_account_id
};
inline constexpr FieldRule kInviteRules[] = {
    {"DeletedByUserID", kIgnored},
};
inline constexpr FieldRule kRoleRules[] = {
    {"DeletedByUserID", kIgnored},
};
inline constexpr FieldRule kTeamRules[] = {
    {"LambdaTriggerTypeIDs", kRename, "lambda_trigger_ids"},
};

// ---------------------------------------------------------------- services and automation

inline constexpr FieldRule kApplicationRules[] = {
    {"CreatedByUserID", kIgnored},
    {"DeletedByUserID", kIgnored},
    {"UpdatedByUserID", kInOnly},
};
inline constexpr FieldRule kDataSourceRules[] = {
    {"DeletedByUserID", kIgnored},
};
inline constexpr FieldRule kEndpointRules[] = {
    {"TcpPort", kByHand},  // the `type` one-of: tcp, udp or uds
    {"UdpPort", kByHand},
    {"UnixDomainSocketPath", kByHand},
    {"DeletedByUserID", kIgnored},
};
inline constexpr FieldRule kLambdaRules[] = {
    {"RunAtAllDevices", kByHand},  // the `run_at` one-of
    {"RunAtDeviceID", kByHand},
    {"RunAtDevicesWithTagIDs", kByHand},
};
inline constexpr FieldRule kLambdaTriggerTypeRules[] = {
    {"DeletedByUserID", kIgnored},
};
inline constexpr FieldRule kPlanRules[] = {
    {"Metadata", kByHand},  // JSON text
    {"PrivateMetadata", kByHand},
    {"DeletedByUserID", kIgnored},
};
inline constexpr FieldRule kServiceRules[] = {
    {"LambdaIDs", kIgnored},
    {"DeletedByUserID", kIgnored},
};
inline constexpr FieldRule kServiceInstanceRules[] = {
    {"AgentIDs", kIgnored},
    {"UserID", kRename, "owner_account_id"},
};
inline constexpr FieldRule kStripeCheckoutSessionRules[] = {
    {"CancelURL", kByHand},  // the `stripe_info` sub-message, flattened
    {"ClientReferenceID", kByHand},
    {"StripeCustomerID", kByHand},
    {"StripeID", kByHand},
    {"StripePriceIDs", kByHand},
    {"StripeProductID", kByHand},
    {"StripeURL", kByHand},
    {"SuccessURL", kByHand},
    {"DeletedAt", kIgnored},
};
inline constexpr FieldRule kSubscriptionRules[] = {
    {"DeletedByUserID", kIgnored},
};

// ---------------------------------------------------------------- hardware types and HATs

inline constexpr FieldRule kHatRules[] = {
    {"UpdatedByUserID", kInOnly},
};
inline constexpr FieldRule kHatTypeRules[] = {
    {"Capabilities", kIgnored},
};

// ---------------------------------------------------------------- chassis and devices

inline constexpr FieldRule kChassisRules[] = {
    {"OEM", kByHand},  // JSON bytes
};
inline constexpr FieldRule kDeviceRules[] = {
    {"IdentScheme", kRename, "indicator_led"},
    {"OEM", kByHand},  // JSON text
};

// ---------------------------------------------------------------- device configurations

inline constexpr FieldRule kConfigRules[] = {
    {"Endpoints", kIgnored},
    {"Hash", kIgnored},
    {"SubscriptionIDs", kByHand},  // the ids of the `subscriptions` entries
    {"CreatedAt", kIgnored},
    {"DeletedAt", kIgnored},
};

// ---------------------------------------------------------------- facilities

// The facility fills these from its own name, description and children.
inline constexpr FieldRule kRedfishLocationRules[] = {
    {"Contacts", kIgnored},
    {"Description", kOutOnly},
    {"FacilityIDs", kOutOnly},
    {"Name", kOutOnly},
    {"Oem", kIgnored},
};

// ---------------------------------------------------------------- Redfish

inline constexpr FieldRule kRedfishComputerSystemRules[] = {
    {"ID", kIgnored},
    {"LastResetTime", kByHand},  // RFC 3339 text
    {"MemorySummary", kRename, "redfish_memory_summary"},
    {"OEM", kByHand},
    {"ProcessorSummary", kRename, "redfish_processor_summary"},
    {"UpdatedAt", kIgnored},
};
inline constexpr FieldRule kRedfishEthernetInterfaceRules[] = {
    {"EthernetInterfaceType", kByHand},  // full name, or the decimal digits of an undeclared number
};

#define FENDAL_CONVERSION(record, message, rules) {record, "fendal.store.v1." message, rules}
inline constexpr Conversion kConversions[] = {
    FENDAL_CONVERSION("User", "Account", kAccountRules),
    FENDAL_CONVERSION("ApiKey", "ApiKey", {}),
    FENDAL_CONVERSION("Invite", "Invite", kInviteRules),
    FENDAL_CONVERSION("LinkedAccount", "LinkedAccount", {}),
    FENDAL_CONVERSION("Role", "Role", kRoleRules),
    FENDAL_CONVERSION("SshKey", "SshKey", {}),
    FENDAL_CONVERSION("Team", "Team", kTeamRules),
    FENDAL_CONVERSION("Application", "Application", kApplicationRules),
    FENDAL_CONVERSION("DataSource", "DataSource", kDataSourceRules),
    FENDAL_CONVERSION("Endpoint", "Endpoint", kEndpointRules),
    FENDAL_CONVERSION("FileGroup", "FileGroup", {}),
    FENDAL_CONVERSION("FileInfo", "FileInfo", {}),
    FENDAL_CONVERSION("Lambda", "Lambda", kLambdaRules),
    FENDAL_CONVERSION("LambdaTriggerType", "LambdaTriggerType", kLambdaTriggerTypeRules),
    FENDAL_CONVERSION("Plan", "Plan", kPlanRules),
    FENDAL_CONVERSION("Service", "Service", kServiceRules),
    FENDAL_CONVERSION("ServiceInstance", "ServiceInstance", kServiceInstanceRules),
    FENDAL_CONVERSION("StripeCheckoutSession", "StripeCheckoutSession", kStripeCheckoutSessionRules),
    FENDAL_CONVERSION("Subscription", "Subscription", kSubscriptionRules),
    FENDAL_CONVERSION("Tag", "Tag", {}),
    FENDAL_CONVERSION("Template", "Template", {}),
    FENDAL_CONVERSION("ChassisType", "ChassisType", {}),
    FENDAL_CONVERSION("DeviceType", "DeviceType", {}),
    FENDAL_CONVERSION("Hat", "Hat", kHatRules),
    FENDAL_CONVERSION("HatType", "HatType", kHatTypeRules),
    FENDAL_CONVERSION("Chassis", "Chassis", kChassisRules),
    FENDAL_CONVERSION("Device", "Device", kDeviceRules),
    FENDAL_CONVERSION("Config", "DeviceConfig", kConfigRules),
    FENDAL_CONVERSION("Facility", "Facility", {}),
    FENDAL_CONVERSION("RedfishLocation", "RedfishLocation", kRedfishLocationRules),
    FENDAL_CONVERSION("RedfishComputerSystem", "RedfishComputerSystem", kRedfishComputerSystemRules),
    FENDAL_CONVERSION("RedfishEthernetInterface", "RedfishEthernetInterface", kRedfishEthernetInterfaceRules),
};
#undef FENDAL_CONVERSION

// The owner one-ofs. In, each member fills its record field (a member the
// one-of does not hold gives empty text, and an empty team counts as no
// team). Out, the first member in declaration order whose record field is not
// empty is set; when none is, the last member is set with empty text if
// `always_send_last` and nothing is set otherwise.
struct OwnerRule {
  std::string_view message;
  bool always_send_last;
};
inline constexpr OwnerRule kOwnerRules[] = {
    {"fendal.store.v1.Chassis", false},
    {"fendal.store.v1.Lambda", false},
    {"fendal.store.v1.LambdaTriggerType", false},
    {"fendal.store.v1.Endpoint", false},
    {"fendal.store.v1.DataSource", true},
    {"fendal.store.v1.Device", true},
    {"fendal.store.v1.Facility", true},
    {"fendal.store.v1.Team", true},
    {"fendal.store.v1.ServiceInstance", true},
};

}  // namespace fendal::serde::table
