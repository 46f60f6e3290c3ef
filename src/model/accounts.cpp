/*
 * Describes users, teams, services and related records to generic code and gives them their copy,
 * comparison and text helpers. Each record has a constant table that ties its members to their
 * names and relations; MakeRecordInfo wraps the table, and the record's Info() hands out that
 * constant. Assign and Equals rely on AssignExcept and EqualsExcept, which take the names of
 * members to hold back, and some records then treat those members by rules of their own. A
 * member's name thus appears both in its table and in those exception lists, and the two must
 * agree.
 */
#include "model/accounts.h"

#include "model/audit_fields.h"
#include "model/field_ops.h"
#include "model/record_ops.h"
#include "model/util_maps.h"
#include "util/md5.h"

namespace fendal::model {

namespace {

// An entry gives the member's own name, which the exception lists use, then a second name, then
// the API name. Rel refers to other records by second names: "hasMany=linkedAccount,inverse=user"
// means the record named "linkedAccount" below and its field "user", whose own Rel points back
// with "inverse=linkedAccounts". Renaming one side therefore means changing the other as well.
constexpr FieldInfo kUserFields[] = {
    F<&User::ID>("ID", "_id").Api("id"),
    F<&User::Email>("Email", "email").Api("email"),
    F<&User::EmailConfirmed>("EmailConfirmed", "emailConfirmed").Omit().Api("email_confirmed"),
    F<&User::First>("First", "first").Api("first"),
    F<&User::Last>("Last", "last").Api("last"),
    F<&User::LinkedAccountIDs>("LinkedAccountIDs", "linkedAccounts").Omit().Api("linked_account_ids").Rel("hasMany=linkedAccount,inverse=user"),
    F<&User::Password>("Password", "password").Api("hashed_password"),
    F<&User::RoleIDs>("RoleIDs", "roles").Omit().Api("role_ids").Rel("hasMany=role"),
    F<&User::ServiceInstanceIDs>("ServiceInstanceIDs", "serviceInstances").Omit().Api("service_instance_ids").Rel("hasMany=serviceInstance,inverse=user"),
    F<&User::TeamIDs>("TeamIDs", "teams").Omit().Api("team_ids").Rel("hasMany=team,inverse=members"),
    F<&User::Username>("Username", "username").Api("username"),
    FENDAL_CREATED_AT(User),
    FENDAL_DELETED_AT(User),
    FENDAL_UPDATED_AT(User),
    FENDAL_UPDATED_BY(User),
};

// The relations whose inverse is "ownerTeam" also name "ownerUser" through AccountOwner; "members"
// and "owner", which lead to users, do not. Membership is recorded on both sides, as User::TeamIDs
// names "members" as its inverse, while "owner" names no inverse and has no matching list in the
// User table.
constexpr FieldInfo kTeamFields[] = {
    F<&Team::ID>("ID", "_id").Omit().Api("id"),
    F<&Team::ChassisIDs>("ChassisIDs", "chasses").Omit().Api("chassis_ids").Rel("hasMany=chassis,inverse=ownerTeam").AccountOwner("ownerUser"),
    F<&Team::Description>("Description", "description").Omit().Api("description"),
    F<&Team::DeviceIDs>("DeviceIDs", "devices").Omit().Api("device_ids").Rel("hasMany=device,inverse=ownerTeam").AccountOwner("ownerUser"),
    F<&Team::FacilityIDs>("FacilityIDs", "facilities").Omit().Api("facility_ids").Rel("hasMany=facility,inverse=ownerTeam").AccountOwner("ownerUser"),
    F<&Team::LambdaIDs>("LambdaIDs", "lambdas").Omit().Api("lambda_ids").Rel("hasMany=lambda,inverse=ownerTeam").AccountOwner("ownerUser"),
    F<&Team::LambdaTriggerTypeIDs>("LambdaTriggerTypeIDs", "lambdaTriggerTypes").Omit().Api("lambda_trigger_type_ids").Rel("hasMany=lambdaTriggerType,inverse=ownerTeam").AccountOwner("ownerUser"),
    F<&Team::MemberUserIDs>("MemberUserIDs", "members").Omit().Api("member_account_ids").Rel("hasMany=user,inverse=teams"),
    F<&Team::Name>("Name", "name").Api("name"),
    F<&Team::OwnerUserID>("OwnerUserID", "owner").Omit().Api("owner_account_id").Rel("belongsTo=user"),
    FENDAL_AUDIT_FULL(Team),
};

// A role does not list its users; among these tables, only User::RoleIDs records that link.
constexpr FieldInfo kRoleFields[] = {
    F<&Role::ID>("ID", "_id").Omit().Api("id"),
    F<&Role::Name>("Name", "name").Api("name"),
    F<&Role::DisplayName>("DisplayName", "displayName").Api("display_name"),
    FENDAL_AUDIT_FULL(Role),
};

// An invite has entries for its creation and deletion but none for an update. Its link to the team
// is one-sided, as the Team table has no list of invites.
constexpr FieldInfo kInviteFields[] = {
    F<&Invite::ID>("ID", "_id").Omit().Api("id"),
    F<&Invite::Description>("Description", "description").Omit().Api("description"),
    F<&Invite::RecipientEmail>("RecipientEmail", "recipientEmail").Omit().Api("recipient_email"),
    F<&Invite::TeamID>("TeamID", "team").Omit().Api("team_id").Rel("belongsTo=team"),
    F<&Invite::Type>("Type", "type").Api("type"),
    FENDAL_CREATED_AT(Invite),
    FENDAL_CREATED_BY(Invite),
    FENDAL_DELETED_AT(Invite),
    FENDAL_DELETED_BY(Invite),
};

// The API name of Key is "private_key", so code that matches by API name will not find it as
// "key". Hash() reads the members directly and not through this table, so a field added here does
// not enter the digest by itself.
constexpr FieldInfo kApiKeyFields[] = {
    F<&ApiKey::ID>("ID", "_id").Api("id"),
    F<&ApiKey::Description>("Description", "description").Omit().Api("description"),
    F<&ApiKey::Key>("Key", "key").Api("private_key"),
    FENDAL_AUDIT_FULL(ApiKey),
};

// ServiceInstance::SshKeyIDs leads here without an inverse, so a key's own record does not tell
// which service instances use it.
constexpr FieldInfo kSshKeyFields[] = {
    F<&SshKey::ID>("ID", "_id").Api("id"),
    F<&SshKey::Fingerprint>("Fingerprint", "fingerprint").Api("fingerprint"),
    F<&SshKey::Name>("Name", "name").Api("name"),
    F<&SshKey::PublicKey>("PublicKey", "publicKey").Api("public_key"),
    FENDAL_AUDIT_FULL(SshKey),
};

// The one table here with neither an ID nor audit entries. Its names are easily confused: UserID
// is "account_id" in the API, while UserName is "user_name" there but has "username" as its second
// name.
constexpr FieldInfo kLinkedAccountIdentityFields[] = {
    F<&LinkedAccountIdentity::Email>("Email", "email").Omit().Api("email"),
    F<&LinkedAccountIdentity::EmailVerified>("EmailVerified", "emailVerified").Api("email_verified"),
    F<&LinkedAccountIdentity::PreferredUsername>("PreferredUsername", "preferredUsername").Omit().Api("preferred_username"),
    F<&LinkedAccountIdentity::UserID>("UserID", "userId").Omit().Api("account_id"),
    F<&LinkedAccountIdentity::UserName>("UserName", "username").Omit().Api("user_name"),
};

// UserID and User::LinkedAccountIDs are two sides of one relation, each naming the other as its
// inverse.
constexpr FieldInfo kLinkedAccountFields[] = {
    F<&LinkedAccount::ID>("ID", "_id").Omit().Api("id"),
    F<&LinkedAccount::Identity>("Identity", "identity").Omit().Api("identity"),
    F<&LinkedAccount::IdentityProvider>("IdentityProvider", "idp").Api("identity_provider"),
    F<&LinkedAccount::UserID>("UserID", "user").Api("account_id").Rel("belongsTo=user,inverse=linkedAccounts"),
    FENDAL_AUDIT_FULL(LinkedAccount),
};

// Three entries are named again further down: Equals compares Metadata and Tags by its own rules,
// and Assign leaves LambdaIDs alone. Renaming one of them means renaming it there too. Of the two
// image members only ImageFileInfoID is a relation; ImageUrl is a plain value.
constexpr FieldInfo kServiceFields[] = {
    F<&Service::ID>("ID", "_id").Api("id"),
    F<&Service::Description>("Description", "description").Omit().Api("description"),
    F<&Service::DisplayName>("DisplayName", "displayName").Omit().Api("display_name"),
    F<&Service::ImageFileInfoID>("ImageFileInfoID", "imageFileInfo").Omit().Api("image_file_info_id").Rel("belongsTo=fileInfo"),
    F<&Service::ImageUrl>("ImageUrl", "imageUrl").Omit().Api("image_url"),
    F<&Service::LambdaIDs>("LambdaIDs", "lambdas").Omit().Api("lambda_ids").Rel("hasMany=lambda,inverse=service"),
    F<&Service::LongDescription>("LongDescription", "longDescription").Api("long_description"),
    F<&Service::Metadata>("Metadata", "metadata").Api("metadata"),
    F<&Service::Name>("Name", "name").Api("name"),
    F<&Service::PlanUpdateable>("PlanUpdateable", "planUpdateable").Api("plan_updateable"),
    F<&Service::Tags>("Tags", "tags").Omit().Api("tags"),
    F<&Service::Visible>("Visible", "visible").Api("visible"),
    FENDAL_AUDIT_FULL(Service),
};

// Metadata and PrivateMetadata have no API name, unlike the members of the same names in
// ServiceInstance. GetBullets reads its list from Metadata. A plan names its service, but the
// Service table has no list of plans.
constexpr FieldInfo kPlanFields[] = {
    F<&Plan::ID>("ID", "_id").Api("id"),
    F<&Plan::Description>("Description", "description").Api("description"),
    F<&Plan::DisplayName>("DisplayName", "displayName").Api("display_name"),
    F<&Plan::Free>("Free", "free").Api("free"),
    F<&Plan::Metadata>("Metadata", "metadata"),
    F<&Plan::Name>("Name", "name").Api("name"),
    F<&Plan::PrivateMetadata>("PrivateMetadata", "privateMetadata"),
    F<&Plan::ServiceID>("ServiceID", "service").Api("service_id").Rel("belongsTo=service"),
    F<&Plan::Visible>("Visible", "visible").Api("visible"),
    FENDAL_AUDIT_FULL(Plan),
};

// The links to devices, endpoints and the user name an inverse; those to agents, plan, service and
// SSH keys do not. StripeSubscriptionID is a plain value without a relation. UserID is the member
// that Assign treats specially.
constexpr FieldInfo kServiceInstanceFields[] = {
    F<&ServiceInstance::ID>("ID", "_id").Api("id"),
    F<&ServiceInstance::AgentIDs>("AgentIDs", "agents").Omit().Api("agent_ids").Rel("hasMany=agent"),
    F<&ServiceInstance::DashboardURL>("DashboardURL", "dashboardUrl").Api("dashboard_url"),
    F<&ServiceInstance::DeviceIDs>("DeviceIDs", "devices").Omit().Api("device_ids").Rel("hasMany=device,inverse=serviceInstances"),
    F<&ServiceInstance::EndpointIDs>("EndpointIDs", "endpoints").Omit().Api("endpoint_ids").Rel("hasMany=endpoint,inverse=serviceInstance"),
    F<&ServiceInstance::Metadata>("Metadata", "metadata").Api("metadata"),
    F<&ServiceInstance::PlanID>("PlanID", "plan").Api("plan_id").Rel("belongsTo=plan"),
    F<&ServiceInstance::PrivateMetadata>("PrivateMetadata", "privateMetadata").Api("private_metadata"),
    F<&ServiceInstance::ServiceID>("ServiceID", "service").Api("service_id").Rel("belongsTo=service"),
    F<&ServiceInstance::SshKeyIDs>("SshKeyIDs", "sshKeys").Omit().Api("ssh_key_ids").Rel("hasMany=sshKey"),
    F<&ServiceInstance::StripeSubscriptionID>("StripeSubscriptionID", "stripeSubscription").Omit().Api("stripe_subscription_id"),
    F<&ServiceInstance::UserID>("UserID", "user").Api("account_id").Rel("belongsTo=user,inverse=serviceInstances"),
    FENDAL_AUDIT_FULL(ServiceInstance),
};

// Two members refer to a service instance. ServiceInstanceID is a relation, paired with
// ServiceInstance::EndpointIDs; OwnerServiceInstanceID has no Rel and is the one that Assign holds
// back.
constexpr FieldInfo kEndpointFields[] = {
    F<&Endpoint::ID>("ID", "_id").Omit().Api("id"),
    F<&Endpoint::Description>("Description", "description").Omit().Api("description"),
    F<&Endpoint::DeviceID>("DeviceID", "device").Omit().Api("device_id").Rel("belongsTo=device,inverse=endpoints"),
    F<&Endpoint::Name>("Name", "name").Api("name"),
    F<&Endpoint::OwnerServiceInstanceID>("OwnerServiceInstanceID", "ownerServiceInstance").Omit().Api("owner_service_instance_id"),
    F<&Endpoint::ServiceInstanceID>("ServiceInstanceID", "serviceInstance").Omit().Api("service_instance_id").Rel("belongsTo=serviceInstance,inverse=endpoints"),
    F<&Endpoint::SupportedProtocolSchemes>("SupportedProtocolSchemes", "supportedProtocolSchemes").Omit().Api("supported_protocol_schemes"),
    F<&Endpoint::TcpPort>("TcpPort", "tcpPort").Omit().Api("tcp_port"),
    F<&Endpoint::UdpPort>("UdpPort", "udpPort").Omit().Api("udp_port"),
    F<&Endpoint::UnixDomainSocketPath>("UnixDomainSocketPath", "uds").Omit().Api("uds_path"),
    FENDAL_AUDIT_FULL(Endpoint),
};

// The unit of the capture interval shows only in the member and API names, not in the second name
// "captureInterval". The second name of MetricFamilyRegex starts with a capital and has to be
// matched exactly so.
constexpr FieldInfo kSubscriptionFields[] = {
    F<&Subscription::ID>("ID", "_id").Omit().Api("id"),
    F<&Subscription::CaptureIntervalMillis>("CaptureIntervalMillis", "captureInterval").Api("capture_interval_millis"),
    F<&Subscription::MetricFamilyRegex>("MetricFamilyRegex", "MetricFamilyRegex").Api("metric_family_regex"),
    FENDAL_AUDIT_FULL(Subscription),
};

// No entry written out here has a Rel, so PlanID and ExistingServiceInstanceID are described as
// plain identifiers even though other tables declare relations to the same kinds of record.
constexpr FieldInfo kStripeCheckoutSessionFields[] = {
    F<&StripeCheckoutSession::ID>("ID", "_id").Omit().Api("id"),
    F<&StripeCheckoutSession::AfterSuccessURL>("AfterSuccessURL", "afterSuccessUrl").Api("after_success_url"),
    F<&StripeCheckoutSession::CancelURL>("CancelURL", "cancelUrl").Api("cancel_url"),
    F<&StripeCheckoutSession::ClientReferenceID>("ClientReferenceID", "clientReference").Api("client_reference_id"),
    F<&StripeCheckoutSession::ExistingServiceInstanceID>("ExistingServiceInstanceID", "existingServiceInstance").Omit().Api("existing_service_instance_id"),
    F<&StripeCheckoutSession::PlanID>("PlanID", "plan").Api("plan_id"),
    F<&StripeCheckoutSession::StripeCustomerID>("StripeCustomerID", "stripeCustomer").Api("stripe_customer_id"),
    F<&StripeCheckoutSession::StripeID>("StripeID", "stripeId").Api("stripe_id"),
    F<&StripeCheckoutSession::StripePriceIDs>("StripePriceIDs", "stripePrices").Api("stripe_price_ids"),
    F<&StripeCheckoutSession::StripeProductID>("StripeProductID", "stripeProduct").Api("stripe_product_id"),
    F<&StripeCheckoutSession::StripeURL>("StripeURL", "stripeUrl").Api("stripe_url"),
    F<&StripeCheckoutSession::SuccessURL>("SuccessURL", "successUrl").Api("success_url"),
    FENDAL_CREATED_AT(StripeCheckoutSession),
    FENDAL_CREATED_BY(StripeCheckoutSession),
    FENDAL_DELETED_AT(StripeCheckoutSession),
};

// The field table is a template argument, so it has to be a constant with static storage, declared
// above this point. Because these objects are constexpr, they are ready before any dynamic
// initialisation, and the constructor of another static object may already call Info(). The second
// string is the name that Rel texts use: "hasMany=team" matches the "team" given for Team.
constexpr RecordInfo kUserInfo = MakeRecordInfo<User, kUserFields>("User", "user");
constexpr RecordInfo kTeamInfo = MakeRecordInfo<Team, kTeamFields>("Team", "team");
constexpr RecordInfo kRoleInfo = MakeRecordInfo<Role, kRoleFields>("Role", "role");
constexpr RecordInfo kInviteInfo = MakeRecordInfo<Invite, kInviteFields>("Invite", "invite");
constexpr RecordInfo kApiKeyInfo = MakeRecordInfo<ApiKey, kApiKeyFields>("ApiKey", "apiKey");
constexpr RecordInfo kSshKeyInfo = MakeRecordInfo<SshKey, kSshKeyFields>("SshKey", "sshKey");
constexpr RecordInfo kLinkedAccountIdentityInfo = MakeRecordInfo<LinkedAccountIdentity, kLinkedAccountIdentityFields>("LinkedAccountIdentity", "linkedAccountIdentity");
constexpr RecordInfo kLinkedAccountInfo =
    MakeRecordInfo<LinkedAccount, kLinkedAccountFields>("LinkedAccount", "linkedAccount");
constexpr RecordInfo kServiceInfo = MakeRecordInfo<Service, kServiceFields>("Service", "service");
constexpr RecordInfo kPlanInfo = MakeRecordInfo<Plan, kPlanFields>("Plan", "plan");
constexpr RecordInfo kServiceInstanceInfo =
    MakeRecordInfo<ServiceInstance, kServiceInstanceFields>("ServiceInstance", "serviceInstance");
constexpr RecordInfo kEndpointInfo = MakeRecordInfo<Endpoint, kEndpointFields>("Endpoint", "endpoint");
constexpr RecordInfo kSubscriptionInfo = MakeRecordInfo<Subscription, kSubscriptionFields>("Subscription", "subscription");
constexpr RecordInfo kStripeCheckoutSessionInfo = MakeRecordInfo<StripeCheckoutSession, kStripeCheckoutSessionFields>("StripeCheckoutSession", "stripeCheckoutSession");

// The 15-byte binary form of an instant in UTC: version 1, seconds since
// 0001-01-01 (big-endian int64), nanoseconds (big-endian int32), zone offset
// -1 (UTC).
void AppendBinaryTime(const Time& t, std::string* out) {
  // Time::kZeroSeconds itself gives 0. An instant one second later with 5 nanoseconds is written
  // as 01, then seven 00 and a 01, then 00 00 00 05, then FF FF: 1 + 8 + 4 + 2 = 15 bytes.
  const int64_t secs = t.seconds - Time::kZeroSeconds;
  out->push_back(1);
  // Counting down from 7 writes the highest byte first. The cast to unsigned comes before the
  // shift, so that a negative count, for a time before year 1, is shifted as its plain bit
  // pattern.
  for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>((static_cast<uint64_t>(secs) >> (8 * i)) & 0xFF));
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>((static_cast<uint32_t>(t.nanos) >> (8 * i)) & 0xFF));
  // -1 as a 16-bit number is FF FF, hence the same byte twice.
  out->push_back(static_cast<char>(0xFF));
  out->push_back(static_cast<char>(0xFF));
}

}  // namespace

// The reference stays valid for the whole run, and repeated calls return the same object. Nothing
// writes to it, so threads can share it without a lock.
const RecordInfo& User::Info() { return kUserInfo; }
const RecordInfo& Team::Info() { return kTeamInfo; }
const RecordInfo& Role::Info() { return kRoleInfo; }
const RecordInfo& Invite::Info() { return kInviteInfo; }
const RecordInfo& ApiKey::Info() { return kApiKeyInfo; }
const RecordInfo& SshKey::Info() { return kSshKeyInfo; }
const RecordInfo& LinkedAccountIdentity::Info() { return kLinkedAccountIdentityInfo; }
const RecordInfo& LinkedAccount::Info() { return kLinkedAccountInfo; }
const RecordInfo& Service::Info() { return kServiceInfo; }
const RecordInfo& Plan::Info() { return kPlanInfo; }
const RecordInfo& ServiceInstance::Info() { return kServiceInstanceInfo; }
const RecordInfo& Endpoint::Info() { return kEndpointInfo; }
const RecordInfo& Subscription::Info() { return kSubscriptionInfo; }
const RecordInfo& StripeCheckoutSession::Info() { return kStripeCheckoutSessionInfo; }

// ---------------------------------------------------------------- Assign

void User::Assign(const User& o) { AssignExcept(*this, o, {}); }
// An empty exception list holds no member back; the records below that must keep one of their own
// values pass its table name instead.
void Team::Assign(const Team& o) { AssignExcept(*this, o, {}); }
void Role::Assign(const Role& o) { AssignExcept(*this, o, {}); }
void ApiKey::Assign(const ApiKey& o) { AssignExcept(*this, o, {}); }
void SshKey::Assign(const SshKey& o) { AssignExcept(*this, o, {}); }
void LinkedAccount::Assign(const LinkedAccount& o) { AssignExcept(*this, o, {}); }
// LambdaIDs keeps this object's value whatever `o` holds. Equals does not exempt it, so two
// services can still differ after an Assign.
void Service::Assign(const Service& o) { AssignExcept(*this, o, {"LambdaIDs"}); }
void Plan::Assign(const Plan& o) { AssignExcept(*this, o, {}); }
void ServiceInstance::Assign(const ServiceInstance& o) {
  // The user is held back from the general copy and taken over only when `o` names one, so an
  // update without a user does not detach the instance. With UserID "u1" here, an empty one in `o`
  // leaves "u1", and "u2" replaces it.
  AssignExcept(*this, o, {"UserID"});
  if (!o.UserID.empty()) UserID = o.UserID;
}
// The owning instance stays as it is here, even when `o` names another. Equals has no such
// exception, so endpoints with different owners remain unequal after an Assign.
void Endpoint::Assign(const Endpoint& o) { AssignExcept(*this, o, {"OwnerServiceInstanceID"}); }
void Subscription::Assign(const Subscription& o) { AssignExcept(*this, o, {}); }

// ---------------------------------------------------------------- Equals

bool User::Equals(const User* o) const { return o && EqualsExcept(*this, *o, {}); }
// The pointer is tested first, so a null argument compares as unequal and is never dereferenced.
bool Team::Equals(const Team* o) const { return o && EqualsExcept(*this, *o, {}); }
bool Role::Equals(const Role* o) const { return o && EqualsExcept(*this, *o, {}); }
bool ApiKey::Equals(const ApiKey* o) const { return o && EqualsExcept(*this, *o, {}); }
bool SshKey::Equals(const SshKey* o) const { return o && EqualsExcept(*this, *o, {}); }
bool Plan::Equals(const Plan* o) const { return o && EqualsExcept(*this, *o, {}); }
bool Endpoint::Equals(const Endpoint* o) const { return o && EqualsExcept(*this, *o, {}); }

bool Service::Equals(const Service* o) const {
  // Metadata and Tags are held back from the general comparison because for these two an absent
  // value has to equal an empty one; the steps below compare them on those terms.
  if (!o || !EqualsExcept(*this, *o, {"Metadata", "Tags"})) return false;
  // Metadata as the text-map comparison sees it, but absent equals empty.
  static const OptStringMap kNoMetadata{std::in_place};
  // kNoMetadata is an optional that does hold a map, an empty one. Putting it in place of an
  // absent side means the comparison sees two present maps, so absent against empty is equal and
  // absent against one entry is not.
  if (!util::MapOfStringToStringEquals(Metadata ? Metadata : kNoMetadata, o->Metadata ? o->Metadata : kNoMetadata))
    return false;
  // Tags: absent equals empty, then position by position.
  const size_t ta = Tags ? Tags->size() : 0, tb = o->Tags ? o->Tags->size() : 0;
  // Equal sizes make the indexing below valid on both sides, and the loop body runs only when both
  // lists are present and non-empty. Order counts: "a", "b" differs from "b", "a".
  if (ta != tb) return false;
  for (size_t i = 0; i < ta; ++i)
    if ((*Tags)[i] != (*o->Tags)[i]) return false;
  return true;
}

// ---------------------------------------------------------------- others

Bytes ApiKey::Hash() const {
  // The digest depends on the exact sequence of these bytes, so reordering the parts or adding one
  // changes the hash of every key. Of the audit values only the creator and the times enter it.
  std::string buf = ID + Key + Description + CreatedByUserID;
  AppendBinaryTime(CreatedAt, &buf);
  AppendBinaryTime(UpdatedAt, &buf);
  // A deletion time is appended only when there is one: the times take 30 bytes for a live key and
  // 45 for a deleted one, so deleting a key changes its hash.
  if (DeletedAt) AppendBinaryTime(*DeletedAt, &buf);
  return MD5Digest(buf);
}

// Absent metadata, a missing "bullets" key and an empty list all give an empty result, so callers
// cannot tell them apart. The elements keep their order, and each is turned into text whatever its
// kind.
std::vector<std::string> Plan::GetBullets() const {
  std::vector<std::string> out;
  if (!Metadata) return out;
  auto it = Metadata->find("bullets");
  if (it == Metadata->end()) return out;
  // Anything but a list gives no bullets.
  if (const AnyList* list = it->second.Get<AnyList>())
    for (const Any& v : *list) out.push_back(v.ToText());
  return out;
}

std::string User::DisplayName() const {
  // The email address, in angle brackets, is preferred, and the user name stands in when there is
  // none: "Ann", "Lee" and the user name "alee" without an email give "Ann Lee alee". Both blanks
  // are written even when the names are empty, so the result then begins with two blanks.
  std::string third = Email.empty() ? Username : "<" + Email + ">";
  return First + " " + Last + " " + third;
}

}  // namespace fendal::model
