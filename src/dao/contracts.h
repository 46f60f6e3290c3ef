#pragma once
// The data-access contracts: one abstract class per record kind (plus the
// live-state, token, checkout-session and metrics stores). The MongoDB objects
// implement the record contracts, the Redis wrappers and stores the others;
// handlers, locators and the wiring hold only these types.
//
// Every operation takes the request context first and returns an Error (or a
// Result) last. `Create` and `Update` change the record they are given (id,
// timestamps, dropped references) so that the caller holds what was stored.
// A list result is empty, not an error, when nothing matches. `FindByID`
// finds soft-deleted records too and answers ErrNotFound when none has the id.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/context.h"
#include "dao/errors.h"
#include "dao/filters.h"
#include "dao/metrics_dao.h"
#include "model/kinds.h"
#include "model/types.h"
#include "util/error.h"

namespace fendal::model {
#define FENDAL_DECLARE_KIND(Type, ...) struct Type;
FENDAL_RECORD_KINDS(FENDAL_DECLARE_KIND)
#undef FENDAL_DECLARE_KIND
}  // namespace fendal::model

namespace fendal::dao {

// The operations most record contracts share, over record T and filter F.
template <class T, class F>
class StandardDAO {
 public:
  using Record = T;
  using Filter = F;
  virtual ~StandardDAO() = default;
  // Stores a new record; it carries its id (a new one when it had none) and
  // its creation time afterwards.
  virtual Error Create(const Context& ctx, T& record) = 0;
  // Marks the record deleted by that account; ErrNotFound when none has the id.
  virtual Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) = 0;
  virtual Result<std::vector<T>> FindAllWhere(const Context& ctx, const F& filter, const Projection& projection) = 0;
  virtual Result<T> FindByID(const Context& ctx, const std::string& id) = 0;
  // Stores the record under its ID; ErrNotFound when none has it.
  virtual Error Update(const Context& ctx, T& record) = 0;
};

class ApiKeysDAO : public StandardDAO<model::ApiKey, ApiKeyFilter> {
 public:
  virtual Result<model::ApiKey> FindByKey(const Context& ctx, const std::string& key) = 0;
};

class ApplicationsDAO : public StandardDAO<model::Application, ApplicationFilter> {};

class ChassesDAO : public StandardDAO<model::Chassis, ChassisFilter> {
 public:
  // The chain of parents from the root down to `id`: root first, `id` last.
  virtual Result<std::vector<std::string>> FindAncestry(const Context& ctx, const std::string& id) = 0;
};

class ChassisTypesDAO : public StandardDAO<model::ChassisType, ChassisTypeFilter> {};
class DataSourcesDAO : public StandardDAO<model::DataSource, DataSourceFilter> {};
class DeviceTypesDAO : public StandardDAO<model::DeviceType, DeviceTypeFilter> {};

class DevicesDAO : public StandardDAO<model::Device, DeviceFilter> {
 public:
  virtual Result<model::Device> FindByAgentID(const Context& ctx, const std::string& agent_id) = 0;
  // A live device that holds any of these MAC addresses.
  virtual Result<model::Device> FindByMacAddr(const Context& ctx, const std::vector<std::string>& one_of_mac_addrs) = 0;
  // Reserves, in one step, a free device compatible with the plan for that account.
  virtual Result<model::Device> FindByPlanIDAndReserve(const Context& ctx, const std::string& plan_id,
                                                       const std::string& user_id) = 0;
  virtual Result<model::Device> FindBySerialNumber(const Context& ctx, const std::string& serial_number) = 0;
  // Clears the device's reservation and returns the device.
  virtual Result<model::Device> Unreserve(const Context& ctx, const std::string& device_id) = 0;
  // Points the device at that configuration and stamps its update time;
  // nothing else of the stored device changes, so a concurrent update or
  // reservation is kept. ErrNotFound when no device has the id.
  virtual Error UpdateConfigID(const Context& ctx, const std::string& device_id, const std::string& config_id) = 0;
};

class EndpointsDAO : public StandardDAO<model::Endpoint, EndpointFilter> {};

class FacilitiesDAO : public StandardDAO<model::Facility, FacilityFilter> {
 public:
  virtual Result<std::vector<std::string>> FindAncestry(const Context& ctx, const std::string& id) = 0;
};

class FileGroupsDAO : public StandardDAO<model::FileGroup, FileGroupFilter> {};
class HatTypesDAO : public StandardDAO<model::HatType, HatTypeFilter> {};
class HatsDAO : public StandardDAO<model::Hat, HatFilter> {};
class LambdaTriggerTypesDAO : public StandardDAO<model::LambdaTriggerType, LambdaTriggerTypeFilter> {};
class LambdasDAO : public StandardDAO<model::Lambda, LambdaFilter> {};
class LinkedAccountsDAO : public StandardDAO<model::LinkedAccount, LinkedAccountFilter> {};
class PlansDAO : public StandardDAO<model::Plan, PlanFilter> {};
class RolesDAO : public StandardDAO<model::Role, RoleFilter> {};
class ServiceInstancesDAO : public StandardDAO<model::ServiceInstance, ServiceInstanceFilter> {};
class ServicesDAO : public StandardDAO<model::Service, ServiceFilter> {};

class SshKeysDAO : public StandardDAO<model::SshKey, SshKeyFilter> {
 public:
  virtual Result<model::SshKey> FindByFingerprint(const Context& ctx, const std::string& fingerprint) = 0;
};

class TagsDAO : public StandardDAO<model::Tag, TagFilter> {};
class TeamsDAO : public StandardDAO<model::Team, TeamFilter> {};
class TemplatesDAO : public StandardDAO<model::Template, TemplateFilter> {};

class UsersDAO : public StandardDAO<model::User, UserFilter> {
 public:
  // Removes the account for good.
  virtual Error DeleteByID(const Context& ctx, const std::string& id) = 0;
  virtual Result<model::User> FindByEmail(const Context& ctx, const std::string& email) = 0;
  virtual Result<model::User> FindByUsername(const Context& ctx, const std::string& username) = 0;
};

class InvitesDAO {
 public:
  virtual ~InvitesDAO() = default;
  virtual Error Create(const Context& ctx, model::Invite& invite) = 0;
  virtual Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) = 0;
  virtual Result<std::vector<model::Invite>> FindAllWhere(const Context& ctx, const InviteFilter& filter,
                                                          const Projection& projection) = 0;
  virtual Result<model::Invite> FindByID(const Context& ctx, const std::string& id) = 0;
};

class SubscriptionsDAO {
 public:
  virtual ~SubscriptionsDAO() = default;
  virtual Error Create(const Context& ctx, model::Subscription& subscription) = 0;
  // A soft delete that records no deleter.
  virtual Error DeleteByID(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<model::Subscription>> FindAllWhere(const Context& ctx, const SubscriptionFilter& filter,
                                                                const Projection& projection) = 0;
  virtual Result<model::Subscription> FindByID(const Context& ctx, const std::string& id) = 0;
};

class ConfigsDAO {
 public:
  virtual ~ConfigsDAO() = default;
  virtual Error Create(const Context& ctx, model::Config& config) = 0;
  virtual Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) = 0;
  // The configuration whose stored hash ("hash") equals these bytes.
  virtual Result<model::Config> FindByHash(const Context& ctx, const model::Bytes& hash) = 0;
  virtual Result<model::Config> FindByID(const Context& ctx, const std::string& id) = 0;
};

class ActionsDAO {
 public:
  virtual ~ActionsDAO() = default;
  virtual Error Create(const Context& ctx, model::Action& action) = 0;
  virtual Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) = 0;
  // The filter is an action record (its set fields are the conditions), or
  // nullptr for every action.
  virtual Result<std::vector<model::Action>> FindAllWhere(const Context& ctx, const model::Action* filter) = 0;
  virtual Result<model::Action> FindByID(const Context& ctx, const std::string& id) = 0;
};

class AgentActionsDAO {
 public:
  virtual ~AgentActionsDAO() = default;
  virtual Error Create(const Context& ctx, model::AgentAction& agent_action) = 0;
  // Creates each record in turn; the first failure ends it.
  virtual Error CreateMultiple(const Context& ctx, std::vector<model::AgentAction>& agent_actions) = 0;
  // Removes the record.
  virtual Error DeleteByID(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<model::AgentAction>> FindAllWhere(const Context& ctx,
                                                               const AgentActionFilter& filter) = 0;
  virtual Result<model::AgentAction> FindByID(const Context& ctx, const std::string& id) = 0;
  virtual Error Update(const Context& ctx, model::AgentAction& agent_action) = 0;
};

// One upload in progress: its contents go to the store as they arrive and are
// digested on the way; the file exists only once committed. Destroyed
// uncommitted (the upload failed, was cancelled, or matched a stored file),
// it removes what it wrote.
class FileUpload {
 public:
  virtual ~FileUpload() = default;
  // Appends to the contents.
  virtual Error Write(const Context& ctx, std::span<const uint8_t> data) = 0;
  // The MD5 digest of the contents; nothing may be written after it.
  virtual const model::Bytes& Digest() = 0;
  // Stores the file with its description; the record carries the id (a new
  // one when it had none) and the size afterwards. It ends with the context
  // like any write; a commit cut short counts as failed, and what it wrote is
  // removed with the rest.
  virtual Error Commit(const Context& ctx, model::FileInfo& file_info) = 0;
};

// One download in progress: the contents as they are asked for, in the
// store's own pieces, holding no more than a few of them.
class FileDownload {
 public:
  virtual ~FileDownload() = default;
  // The next piece of the contents, in order; empty once all is read.
  virtual Result<model::Bytes> Next(const Context& ctx) = 0;
};

class FilesDAO {
 public:
  virtual ~FilesDAO() = default;
  // Stores the file and its description; the record carries the id and size afterwards.
  virtual Error Create(const Context& ctx, model::FileInfo& file_info, const model::Bytes& contents) = 0;
  // The same for contents that arrive in pieces.
  virtual Result<std::unique_ptr<FileUpload>> StartUpload(const Context& ctx) = 0;
  virtual Error DeleteByID(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<model::FileInfo>> FindAllWhere(const Context& ctx, const FileInfoFilter& filter) = 0;
  virtual Result<model::FileInfo> FindByID(const Context& ctx, const std::string& id) = 0;
  // The contents of the file with that id, to be read piece by piece; the
  // store's own file-not-found error when there is none.
  virtual Result<std::unique_ptr<FileDownload>> StartDownload(const Context& ctx, const std::string& id) = 0;
};

// The record's ID is the id of the device it describes.
class RedfishComputerSystemsDAO {
 public:
  virtual ~RedfishComputerSystemsDAO() = default;
  virtual Result<model::RedfishComputerSystem> FindByID(const Context& ctx, const std::string& id) = 0;
  // Creates or replaces the one record of that device.
  virtual Error Upsert(const Context& ctx, model::RedfishComputerSystem& redfish_computer_system) = 0;
};

class RedfishEthernetInterfacesDAO {
 public:
  virtual ~RedfishEthernetInterfacesDAO() = default;
  virtual Result<model::RedfishEthernetInterfaces> FindByID(const Context& ctx, const std::string& id) = 0;
  virtual Error Upsert(const Context& ctx, model::RedfishEthernetInterfaces& redfish_ethernet_interfaces) = 0;
};

class StripeCheckoutSessionsDAO {
 public:
  virtual ~StripeCheckoutSessionsDAO() = default;
  virtual Error Create(const Context& ctx, model::StripeCheckoutSession& stripe_checkout_session) = 0;
  virtual Result<model::StripeCheckoutSession> FindByID(const Context& ctx,
                                                        const std::string& stripe_checkout_session_id) = 0;
  virtual Error DeleteByID(const Context& ctx, const std::string& stripe_checkout_session_id) = 0;
};

// Live activity shared with other services.
class StateDAO {
 public:
  virtual ~StateDAO() = default;
  virtual Error TrackActiveAccount(const Context& ctx, const std::string& account_id) = 0;
  virtual Error TrackActiveDevice(const Context& ctx, const std::string& connection_id, const std::string& device_id,
                                  uint32_t ttl_secs) = 0;
  virtual Error TrackActiveTeamMember(const Context& ctx, const std::string& account_id,
                                      const std::vector<std::string>& team_ids) = 0;
};

// Login-token markers.
class TokensDAO {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~TokensDAO() = default;
  virtual Error CreateTokenAndRefreshToken(const Context& ctx, const std::string& token,
                                           const std::string& refresh_token, Duration token_ttl,
                                           Duration refresh_token_ttl) = 0;
  virtual Result<bool> RefreshTokenExists(const Context& ctx, const std::string& refresh_token) = 0;
  virtual Result<bool> TokenExists(const Context& ctx, const std::string& bearer_token) = 0;
};

}  // namespace fendal::dao
