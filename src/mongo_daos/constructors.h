#pragma once
// The constructor of every MongoDB data-access object, each defined in its
// kind's file (tags_dao.cpp, devices_dao.cpp, ...). Each binds its collection
// in the database of `db` and reconciles the kind's indexes with `ctx`; a
// failed reconciliation comes back as "Failed ensuring <kind> indexes exist".
#include <memory>

#include "dao/contracts.h"
#include "mongo/pool.h"
#include "util/context.h"

namespace fendal::mongo {

// Catalogue.
Result<std::unique_ptr<dao::TagsDAO>> NewTagsDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::RolesDAO>> NewRolesDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::TemplatesDAO>> NewTemplatesDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::HatTypesDAO>> NewHatTypesDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::ChassisTypesDAO>> NewChassisTypesDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::DeviceTypesDAO>> NewDeviceTypesDAO(const Context& ctx, const Pool& db);

// Devices, HATs, configurations, Redfish records, chassis and facilities.
Result<std::unique_ptr<dao::DevicesDAO>> NewDevicesDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::HatsDAO>> NewHatsDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::ConfigsDAO>> NewConfigsDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::RedfishComputerSystemsDAO>> NewRedfishComputerSystemsDAO(const Context& ctx,
                                                                                     const Pool& db);
Result<std::unique_ptr<dao::RedfishEthernetInterfacesDAO>> NewRedfishEthernetInterfacesDAO(const Context& ctx,
                                                                                           const Pool& db);
Result<std::unique_ptr<dao::ChassesDAO>> NewChassesDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::FacilitiesDAO>> NewFacilitiesDAO(const Context& ctx, const Pool& db);

// Stored files, accounts, teams, invites and credentials.
Result<std::unique_ptr<dao::FilesDAO>> NewFilesDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::UsersDAO>> NewUsersDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::TeamsDAO>> NewTeamsDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::InvitesDAO>> NewInvitesDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::ApiKeysDAO>> NewApiKeysDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::SshKeysDAO>> NewSshKeysDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::LinkedAccountsDAO>> NewLinkedAccountsDAO(const Context& ctx, const Pool& db);

// Services, plans, subscriptions, instances, endpoints, applications,
// lambdas, actions, data sources and file groups.
Result<std::unique_ptr<dao::ServicesDAO>> NewServicesDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::PlansDAO>> NewPlansDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::SubscriptionsDAO>> NewSubscriptionsDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::ServiceInstancesDAO>> NewServiceInstancesDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::EndpointsDAO>> NewEndpointsDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::ApplicationsDAO>> NewApplicationsDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::LambdasDAO>> NewLambdasDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::LambdaTriggerTypesDAO>> NewLambdaTriggerTypesDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::ActionsDAO>> NewActionsDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::AgentActionsDAO>> NewAgentActionsDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::DataSourcesDAO>> NewDataSourcesDAO(const Context& ctx, const Pool& db);
Result<std::unique_ptr<dao::FileGroupsDAO>> NewFileGroupsDAO(const Context& ctx, const Pool& db);

}  // namespace fendal::mongo
