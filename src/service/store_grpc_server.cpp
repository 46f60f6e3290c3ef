#include "service/store_grpc_server.h"

namespace fendal::service {

const log::Logger& ServerLogger() {
  static const log::Logger logger = log::Component("StoreGrpcServer");
  return logger;
}

::grpc::Status NotImplementedYet() { return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }

void LogEntry(std::string_view method) {
  const log::Logger& logger = ServerLogger();
  if (!logger.Enabled(log::Level::Trace)) return;
  logger.Trace(std::string(method) + "()");
}

void LogEntry(std::string_view method, const ::google::protobuf::Message& req) {
  const log::Logger& logger = ServerLogger();
  if (!logger.Enabled(log::Level::Trace)) return;
  logger.WithField("req", req.ShortDebugString()).Trace(std::string(method) + "()");
}

StoreGrpcServer::StoreGrpcServer(
    locator::ChassisLocator* chassis_locator, locator::DeviceLocator* device_locator, redis::RedisClient* redis_client,
    dao::ApiKeysDAO* api_keys_dao, dao::ApplicationsDAO* applications_dao, dao::ChassesDAO* chasses_dao,
    dao::ChassisTypesDAO* chassis_types_dao, dao::ConfigsDAO* configs_dao, dao::DataSourcesDAO* data_sources_dao,
    dao::DevicesDAO* devices_dao, dao::DeviceTypesDAO* device_types_dao, dao::EndpointsDAO* endpoints_dao,
    dao::FacilitiesDAO* facilities_dao, dao::FileGroupsDAO* file_groups_dao, dao::FilesDAO* files_dao,
    dao::HatsDAO* hats_dao, dao::HatTypesDAO* hat_types_dao, dao::InvitesDAO* invites_dao, dao::LambdasDAO* lambdas_dao,
    dao::LambdaTriggerTypesDAO* lambda_trigger_types_dao, dao::LinkedAccountsDAO* linked_accounts_dao,
    dao::MetricsDAO* metrics_dao, dao::PlansDAO* plans_dao, dao::RedfishComputerSystemsDAO* redfish_computer_systems_dao,
    dao::RedfishEthernetInterfacesDAO* redfish_ethernet_interfaces_dao, dao::RolesDAO* roles_dao,
    dao::ServiceInstancesDAO* service_instances_dao, dao::ServicesDAO* services_dao, dao::SshKeysDAO* ssh_keys_dao,
    dao::StateDAO* state_dao, dao::StripeCheckoutSessionsDAO* stripe_checkout_sessions_dao,
    dao::SubscriptionsDAO* subscriptions_dao, dao::TagsDAO* tags_dao, dao::TeamsDAO* teams_dao,
    dao::TemplatesDAO* templates_dao, dao::TokensDAO* tokens_dao, dao::UsersDAO* users_dao)
    : chassis_locator_(chassis_locator),
      device_locator_(device_locator),
      redis_client_(redis_client),
      api_keys_dao_(api_keys_dao),
      applications_dao_(applications_dao),
      chasses_dao_(chasses_dao),
      chassis_types_dao_(chassis_types_dao),
      configs_dao_(configs_dao),
      data_sources_dao_(data_sources_dao),
      devices_dao_(devices_dao),
      device_types_dao_(device_types_dao),
      endpoints_dao_(endpoints_dao),
      facilities_dao_(facilities_dao),
      file_groups_dao_(file_groups_dao),
      files_dao_(files_dao),
      hats_dao_(hats_dao),
      hat_types_dao_(hat_types_dao),
      invites_dao_(invites_dao),
      lambdas_dao_(lambdas_dao),
      lambda_trigger_types_dao_(lambda_trigger_types_dao),
      linked_accounts_dao_(linked_accounts_dao),
      metrics_dao_(metrics_dao),
      plans_dao_(plans_dao),
      redfish_computer_systems_dao_(redfish_computer_systems_dao),
      redfish_ethernet_interfaces_dao_(redfish_ethernet_interfaces_dao),
      roles_dao_(roles_dao),
      service_instances_dao_(service_instances_dao),
      services_dao_(services_dao),
      ssh_keys_dao_(ssh_keys_dao),
      state_dao_(state_dao),
      stripe_checkout_sessions_dao_(stripe_checkout_sessions_dao),
      subscriptions_dao_(subscriptions_dao),
      tags_dao_(tags_dao),
      teams_dao_(teams_dao),
      templates_dao_(templates_dao),
      tokens_dao_(tokens_dao),
      users_dao_(users_dao) {}

::grpc::Status StoreGrpcServer::Noop(::grpc::ServerContext*, const pb::NoopRequest* req, pb::NoopResponse*) {
  LogEntry("Noop", *req);
  return ::grpc::Status::OK;
}

void StoreGrpcServer::Shutdown(::grpc::ServerContext*) { LogEntry("Shutdown"); }

}  // namespace fendal::service
