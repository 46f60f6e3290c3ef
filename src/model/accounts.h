/*
 * Declares plain value records that refer to one another by ID strings, so following a link needs
 * a lookup; LinkedAccount is the one that embeds another record from here. Info() is static, so a
 * record type's description can be had without an object. Assign and Equals are declared for only
 * some of the records, so code that treats all of them alike can rely on Info() alone.
 */
#pragma once
// Records of accounts, teams and access, and of services, plans, instances,
// endpoints, subscriptions and checkout sessions.
#include <optional>
#include <string>
#include <vector>

#include "model/field_table.h"
#include "model/types.h"

namespace fendal::model {

struct User {
  std::string ID;
  std::string Email;
  // Plain bool and integer fields in these records have initializers, because a
  // default-constructed record would otherwise hold indeterminate values in them.
  bool EmailConfirmed = false;
  std::string First;
  std::string Last;
  OptStrings LinkedAccountIDs;
  // Sits beside the profile fields, so copying a User copies this as well.
  OptBytes Password;
  OptStrings RoleIDs;
  OptStrings ServiceInstanceIDs;
  OptStrings TeamIDs;
  std::string Username;
  Time CreatedAt;
  std::optional<Time> DeletedAt;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  // Separate from the implicit copy assignment, which the struct still has and which copies every
  // field; one should not be swapped for the other unexamined.
  void Assign(const User& other);
  // Takes a pointer where Assign takes a reference, so a caller may have no record to compare
  // with.
  bool Equals(const User* other) const;
  // "First Last <email>", or "First Last username" without an e-mail address.
  std::string DisplayName() const;
};

struct Team {
  std::string ID;
  OptStrings ChassisIDs;
  std::string Description;
  OptStrings DeviceIDs;
  OptStrings FacilityIDs;
  OptStrings LambdaIDs;
  OptStrings LambdaTriggerTypeIDs;
  // Membership can be recorded from both ends, here and in User::TeamIDs; setting one does not
  // change the other.
  OptStrings MemberUserIDs;
  std::string Name;
  std::string OwnerUserID;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Team& other);
  bool Equals(const Team* other) const;
};

// The link runs from User::RoleIDs to this record; a role holds no list of its users.
struct Role {
  std::string ID;
  std::string Name;
  std::string DisplayName;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Role& other);
  bool Equals(const Role* other) const;
};

// Addressed by e-mail rather than by user ID, so the recipient need not have a User record. It has
// no UpdatedAt or UpdatedByUserID.
struct Invite {
  std::string ID;
  std::string Description;
  std::string RecipientEmail;
  std::string TeamID;
  std::string Type;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;

  static const RecordInfo& Info();
};

// Hash covers neither UpdatedByUserID nor DeletedByUserID, so two keys that differ only in those
// give the same hash.
struct ApiKey {
  std::string ID;
  std::string Description;
  std::string Key;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const ApiKey& other);
  bool Equals(const ApiKey* other) const;
  // MD5 over ID, Key, Description, CreatedByUserID and the binary forms of
  // CreatedAt, UpdatedAt and (when present) DeletedAt.
  Bytes Hash() const;
};

struct SshKey {
  std::string ID;
  // Stored as text of its own, so replacing PublicKey leaves the old value here until this is set
  // too.
  std::string Fingerprint;
  std::string Name;
  std::string PublicKey;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const SshKey& other);
  bool Equals(const SshKey* other) const;
};

// Has no ID or timestamps of its own; it is held by value in LinkedAccount and is copied with it.
struct LinkedAccountIdentity {
  std::string Email;
  bool EmailVerified = false;
  std::string PreferredUsername;
  std::string UserID;
  std::string UserName;

  static const RecordInfo& Info();
};

struct LinkedAccount {
  std::string ID;
  LinkedAccountIdentity Identity;
  std::string IdentityProvider;
  // A different field from Identity.UserID; setting either leaves the other as it was.
  std::string UserID;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const LinkedAccount& other);
};

struct Service {
  std::string ID;
  std::string Description;
  std::string DisplayName;
  std::string ImageFileInfoID;
  std::string ImageUrl;
  OptStrings LambdaIDs;
  std::string LongDescription;
  OptStringMap Metadata;
  std::string Name;
  bool PlanUpdateable = false;
  OptStrings Tags;
  bool Visible = false;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Service& other);
  bool Equals(const Service* other) const;
};

struct Plan {
  std::string ID;
  std::string Description;
  std::string DisplayName;
  bool Free = false;
  // Free-form values rather than the strings of Service::Metadata, since GetBullets needs an entry
  // that is a list.
  OptAnyMap Metadata;
  std::string Name;
  OptAnyMap PrivateMetadata;
  std::string ServiceID;
  bool Visible = false;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Plan& other);
  bool Equals(const Plan* other) const;
  // The texts of the "bullets" list of Metadata; empty when there is none.
  std::vector<std::string> GetBullets() const;
};

struct ServiceInstance {
  std::string ID;
  OptStrings AgentIDs;
  std::string DashboardURL;
  OptStrings DeviceIDs;
  OptStrings EndpointIDs;
  OptStringMap Metadata;
  // Plan also has a ServiceID, and nothing in these structs keeps it in step with the ServiceID
  // stored here.
  std::string PlanID;
  OptStringMap PrivateMetadata;
  std::string ServiceID;
  OptStrings SshKeyIDs;
  std::string StripeSubscriptionID;
  std::string UserID;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const ServiceInstance& other);
};

struct Endpoint {
  std::string ID;
  std::string Description;
  std::string DeviceID;
  std::string Name;
  std::string OwnerServiceInstanceID;
  std::string ServiceInstanceID;
  OptStrings SupportedProtocolSchemes;
  // Both ports are 0 until set. The type is wider than the 16 bits of a real port, so it does not
  // itself limit values to 65535.
  uint32_t TcpPort = 0;
  uint32_t UdpPort = 0;
  std::string UnixDomainSocketPath;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Endpoint& other);
  bool Equals(const Endpoint* other) const;
};

struct Subscription {
  std::string ID;
  // In milliseconds, 32 bits reach 4294967295, or about 49.7 days.
  uint32_t CaptureIntervalMillis = 0;
  std::string MetricFamilyRegex;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;
  std::string DeletedByUserID;
  Time UpdatedAt;
  std::string UpdatedByUserID;

  static const RecordInfo& Info();
  void Assign(const Subscription& other);
};

struct StripeCheckoutSession {
  // The record's own ID; StripeID is held separately, so a lookup must use the matching one.
  std::string ID;
  std::string AfterSuccessURL;
  std::string CancelURL;
  std::string ClientReferenceID;
  std::string ExistingServiceInstanceID;
  std::string PlanID;
  std::string StripeCustomerID;
  std::string StripeID;
  OptStrings StripePriceIDs;
  std::string StripeProductID;
  std::string StripeURL;
  std::string SuccessURL;
  Time CreatedAt;
  std::string CreatedByUserID;
  std::optional<Time> DeletedAt;

  static const RecordInfo& Info();
};

}  // namespace fendal::model
