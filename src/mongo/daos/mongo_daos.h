#pragma once
// Every MongoDB data-access object, built once at start-up (NewMongoDAOs) and
// owned here; the service object, the health check and the locators borrow
// them. A member stays null until its kind's constructor is called in
// mongo_daos.cpp.
#include <memory>
#include <string>

#include "dao/contracts.h"
#include "mongo/pool.h"
#include "util/context.h"

namespace fendal::mongo {

struct MongoDAOs {
  std::unique_ptr<dao::TagsDAO> tags;
  std::unique_ptr<dao::RolesDAO> roles;
  std::unique_ptr<dao::TemplatesDAO> templates;
  std::unique_ptr<dao::HatTypesDAO> hat_types;
  std::unique_ptr<dao::ChassisTypesDAO> chassis_types;
  std::unique_ptr<dao::DeviceTypesDAO> device_types;

  std::unique_ptr<dao::DevicesDAO> devices;
  std::unique_ptr<dao::HatsDAO> hats;
  std::unique_ptr<dao::ConfigsDAO> configs;
  std::unique_ptr<dao::RedfishComputerSystemsDAO> redfish_computer_systems;
  std::unique_ptr<dao::RedfishEthernetInterfacesDAO> redfish_ethernet_interfaces;
  std::unique_ptr<dao::ChassesDAO> chasses;
  std::unique_ptr<dao::FacilitiesDAO> facilities;

  std::unique_ptr<dao::FilesDAO> files;
  std::unique_ptr<dao::UsersDAO> users;
  std::unique_ptr<dao::TeamsDAO> teams;
  std::unique_ptr<dao::InvitesDAO> invites;
  std::unique_ptr<dao::ApiKeysDAO> api_keys;
  std::unique_ptr<dao::SshKeysDAO> ssh_keys;
  std::unique_ptr<dao::LinkedAccountsDAO> linked_accounts;

  std::unique_ptr<dao::ServicesDAO> services;
  std::unique_ptr<dao::PlansDAO> plans;
  std::unique_ptr<dao::SubscriptionsDAO> subscriptions;
  std::unique_ptr<dao::ServiceInstancesDAO> service_instances;
  std::unique_ptr<dao::EndpointsDAO> endpoints;
  std::unique_ptr<dao::ApplicationsDAO> applications;
  std::unique_ptr<dao::LambdasDAO> lambdas;
  std::unique_ptr<dao::LambdaTriggerTypesDAO> lambda_trigger_types;
  // Built so that their indexes are reconciled; nothing else holds them.
  std::unique_ptr<dao::ActionsDAO> actions;
  std::unique_ptr<dao::AgentActionsDAO> agent_actions;
  std::unique_ptr<dao::DataSourcesDAO> data_sources;
  std::unique_ptr<dao::FileGroupsDAO> file_groups;
};

// Builds every object in turn on `db` (which must outlive them); each
// reconciles its indexes with `ctx`, and a failure ends the process.
// `devices`, when given, is the devices object already built on `db`.
MongoDAOs NewMongoDAOs(const Context& ctx, const Pool& db, std::unique_ptr<dao::DevicesDAO> devices = nullptr);

// The look-up that proves a new database answers (mongo::ProbeLookUp, passed
// by std::ref): `id` through the devices object, built for it (and so
// reconciling its indexes) and kept for NewMongoDAOs, so that start-up builds
// it once.
class AttachmentProbe {
 public:
  Error operator()(const Context& ctx, const Pool& db, const std::string& id);
  std::unique_ptr<dao::DevicesDAO> TakeDevices() { return std::move(devices_); }

 private:
  std::unique_ptr<dao::DevicesDAO> devices_;
};

}  // namespace fendal::mongo
