#include "mongo/daos/mongo_daos.h"

#include "model/model.h"
#include "mongo/daos/constructors.h"

namespace fendal::mongo {

Error AttachmentProbe::operator()(const Context& ctx, const Pool& db, const std::string& id) {
  if (!devices_) devices_ = NewDevicesDAO(ctx, db);
  return devices_->FindByID(ctx, id).error();
}

// One line per kind, in the order of building. A kind whose object exists
// has its line here; the blocks are kept apart by their comment lines.
MongoDAOs NewMongoDAOs(const Context& ctx, const Pool& db, std::unique_ptr<dao::DevicesDAO> devices) {
  MongoDAOs d;
  // --- catalogue
  d.tags = NewTagsDAO(ctx, db);
  d.roles = NewRolesDAO(ctx, db);
  d.templates = NewTemplatesDAO(ctx, db);
  d.hat_types = NewHatTypesDAO(ctx, db);
  d.chassis_types = NewChassisTypesDAO(ctx, db);
  d.device_types = NewDeviceTypesDAO(ctx, db);

  // --- devices, HATs, configurations, Redfish records, chassis, facilities
  d.devices = devices ? std::move(devices) : NewDevicesDAO(ctx, db);
  d.hats = NewHatsDAO(ctx, db);
  d.configs = NewConfigsDAO(ctx, db);
  d.redfish_computer_systems = NewRedfishComputerSystemsDAO(ctx, db);
  d.redfish_ethernet_interfaces = NewRedfishEthernetInterfacesDAO(ctx, db);
  d.chasses = NewChassesDAO(ctx, db);
  d.facilities = NewFacilitiesDAO(ctx, db);

  // --- stored files, accounts, teams, invites, credentials
  d.files = NewFilesDAO(ctx, db);
  d.users = NewUsersDAO(ctx, db);
  d.teams = NewTeamsDAO(ctx, db);
  d.invites = NewInvitesDAO(ctx, db);
  d.api_keys = NewApiKeysDAO(ctx, db);
  d.ssh_keys = NewSshKeysDAO(ctx, db);
  d.linked_accounts = NewLinkedAccountsDAO(ctx, db);

  // --- services, plans, subscriptions, instances, endpoints, applications,
  //     lambdas, actions, data sources, file groups
  d.services = NewServicesDAO(ctx, db);
  d.plans = NewPlansDAO(ctx, db);
  d.subscriptions = NewSubscriptionsDAO(ctx, db);
  d.service_instances = NewServiceInstancesDAO(ctx, db);
  d.endpoints = NewEndpointsDAO(ctx, db);
  d.applications = NewApplicationsDAO(ctx, db);
  d.lambdas = NewLambdasDAO(ctx, db);
  d.lambda_trigger_types = NewLambdaTriggerTypesDAO(ctx, db);
  d.actions = NewActionsDAO(ctx, db);
  d.agent_actions = NewAgentActionsDAO(ctx, db);
  d.data_sources = NewDataSourcesDAO(ctx, db);
  d.file_groups = NewFileGroupsDAO(ctx, db);

  return d;
}

}  // namespace fendal::mongo
