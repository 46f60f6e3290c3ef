#pragma once
// What the service object is built from: the two locators, the Redis client
// and the data-access contracts, as one aggregate of named members. The
// wiring fills what it has; a member left null makes the handlers that need
// it answer UNIMPLEMENTED "not implemented yet" (the Redis client and the
// metrics store are absent by design when not configured, and the handlers
// that use them answer UNAVAILABLE then). None of it is owned.
#include "dao/contracts.h"
#include "dao/metrics_dao.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/status_code.h"

namespace fendal::locator {
class ChassisLocator;
class DeviceLocator;
}  // namespace fendal::locator

namespace fendal::redis {
class RedisClient;
}  // namespace fendal::redis

namespace fendal::service {

// The failure of a call, or a step of one, whose store is not wired.
inline constexpr const char* kNotWiredText = "not implemented yet";
inline Error NotWired() { return Error::Status(code::kUnimplemented, kNotWiredText); }

struct StoreDeps {
  locator::ChassisLocator* chassis_locator = nullptr;
  locator::DeviceLocator* device_locator = nullptr;
  redis::RedisClient* redis_client = nullptr;
  dao::ApiKeysDAO* api_keys_dao = nullptr;
  dao::ApplicationsDAO* applications_dao = nullptr;
  dao::ChassesDAO* chasses_dao = nullptr;
  dao::ChassisTypesDAO* chassis_types_dao = nullptr;
  dao::ConfigsDAO* configs_dao = nullptr;
  dao::DataSourcesDAO* data_sources_dao = nullptr;
  dao::DevicesDAO* devices_dao = nullptr;
  dao::DeviceTypesDAO* device_types_dao = nullptr;
  dao::EndpointsDAO* endpoints_dao = nullptr;
  dao::FacilitiesDAO* facilities_dao = nullptr;
  dao::FileGroupsDAO* file_groups_dao = nullptr;
  dao::FilesDAO* files_dao = nullptr;
  dao::HatsDAO* hats_dao = nullptr;
  dao::HatTypesDAO* hat_types_dao = nullptr;
  dao::InvitesDAO* invites_dao = nullptr;
  dao::LambdasDAO* lambdas_dao = nullptr;
  dao::LambdaTriggerTypesDAO* lambda_trigger_types_dao = nullptr;
  dao::LinkedAccountsDAO* linked_accounts_dao = nullptr;
  dao::MetricsDAO* metrics_dao = nullptr;
  dao::PlansDAO* plans_dao = nullptr;
  dao::RedfishComputerSystemsDAO* redfish_computer_systems_dao = nullptr;
  dao::RedfishEthernetInterfacesDAO* redfish_ethernet_interfaces_dao = nullptr;
  dao::RolesDAO* roles_dao = nullptr;
  dao::ServiceInstancesDAO* service_instances_dao = nullptr;
  dao::ServicesDAO* services_dao = nullptr;
  dao::SshKeysDAO* ssh_keys_dao = nullptr;
  dao::StateDAO* state_dao = nullptr;
  dao::StripeCheckoutSessionsDAO* stripe_checkout_sessions_dao = nullptr;
  dao::SubscriptionsDAO* subscriptions_dao = nullptr;
  dao::TagsDAO* tags_dao = nullptr;
  dao::TeamsDAO* teams_dao = nullptr;
  dao::TemplatesDAO* templates_dao = nullptr;
  dao::TokensDAO* tokens_dao = nullptr;
  dao::UsersDAO* users_dao = nullptr;
  // Where the related records of a chassis or device are loaded, apart from
  // the threads that serve calls.
  Executor* related_records_executor = nullptr;
};

}  // namespace fendal::service
