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
    locator::ChassisLocator* chassisLocator, locator::DeviceLocator* deviceLocator, redis::RedisClient* redisClient,
    dao::ApiKeysDAO* apiKeysDAO, dao::ApplicationsDAO* applicationsDAO, dao::ChassesDAO* chassesDAO,
    dao::ChassisTypesDAO* chassisTypesDAO, dao::ConfigsDAO* configsDAO, dao::DataSourcesDAO* dataSourcesDAO,
    dao::DevicesDAO* devicesDAO, dao::DeviceTypesDAO* deviceTypesDAO, dao::EndpointsDAO* endpointsDAO,
    dao::FacilitiesDAO* facilitiesDAO, dao::FileGroupsDAO* fileGroupsDAO, dao::FilesDAO* filesDAO,
    dao::HatsDAO* hatsDAO, dao::HatTypesDAO* hatTypesDAO, dao::InvitesDAO* invitesDAO, dao::LambdasDAO* lambdasDAO,
    dao::LambdaTriggerTypesDAO* lambdaTriggerTypesDAO, dao::LinkedAccountsDAO* linkedAccountsDAO,
    dao::MetricsDAO* metricsDAO, dao::PlansDAO* plansDAO, dao::RedfishComputerSystemsDAO* redfishComputerSystemsDAO,
    dao::RedfishEthernetInterfacesDAO* redfishEthernetInterfacesDAO, dao::RolesDAO* rolesDAO,
    dao::ServiceInstancesDAO* serviceInstancesDAO, dao::ServicesDAO* servicesDAO, dao::SshKeysDAO* sshKeysDAO,
    dao::StateDAO* stateDAO, dao::StripeCheckoutSessionsDAO* stripeCheckoutSessionsDAO,
    dao::SubscriptionsDAO* subscriptionsDAO, dao::TagsDAO* tagsDAO, dao::TeamsDAO* teamsDAO,
    dao::TemplatesDAO* templatesDAO, dao::TokensDAO* tokensDAO, dao::UsersDAO* usersDAO)
    : chassisLocator_(chassisLocator),
      deviceLocator_(deviceLocator),
      redisClient_(redisClient),
      apiKeysDAO_(apiKeysDAO),
      applicationsDAO_(applicationsDAO),
      chassesDAO_(chassesDAO),
      chassisTypesDAO_(chassisTypesDAO),
      configsDAO_(configsDAO),
      dataSourcesDAO_(dataSourcesDAO),
      devicesDAO_(devicesDAO),
      deviceTypesDAO_(deviceTypesDAO),
      endpointsDAO_(endpointsDAO),
      facilitiesDAO_(facilitiesDAO),
      fileGroupsDAO_(fileGroupsDAO),
      filesDAO_(filesDAO),
      hatsDAO_(hatsDAO),
      hatTypesDAO_(hatTypesDAO),
      invitesDAO_(invitesDAO),
      lambdasDAO_(lambdasDAO),
      lambdaTriggerTypesDAO_(lambdaTriggerTypesDAO),
      linkedAccountsDAO_(linkedAccountsDAO),
      metricsDAO_(metricsDAO),
      plansDAO_(plansDAO),
      redfishComputerSystemsDAO_(redfishComputerSystemsDAO),
      redfishEthernetInterfacesDAO_(redfishEthernetInterfacesDAO),
      rolesDAO_(rolesDAO),
      serviceInstancesDAO_(serviceInstancesDAO),
      servicesDAO_(servicesDAO),
      sshKeysDAO_(sshKeysDAO),
      stateDAO_(stateDAO),
      stripeCheckoutSessionsDAO_(stripeCheckoutSessionsDAO),
      subscriptionsDAO_(subscriptionsDAO),
      tagsDAO_(tagsDAO),
      teamsDAO_(teamsDAO),
      templatesDAO_(templatesDAO),
      tokensDAO_(tokensDAO),
      usersDAO_(usersDAO) {}

::grpc::Status StoreGrpcServer::Noop(::grpc::ServerContext*, const pb::NoopRequest* req, pb::NoopResponse*) {
  LogEntry("Noop", *req);
  return ::grpc::Status::OK;
}

void StoreGrpcServer::Shutdown(::grpc::ServerContext*) { LogEntry("Shutdown"); }

}  // namespace fendal::service
