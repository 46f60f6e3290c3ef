#include "mongo/daos/mongo_daos.h"

#include "model/model.h"
#include "mongo/daos/constructors.h"

namespace fendal::mongo {

Error AttachmentProbe(const Context& ctx, const Pool& db, const std::string& id) {
  return NewTagsDAO(ctx, db)->FindByID(ctx, id).error();
}

// One line per kind, in the order of building. A kind whose object exists
// has its line here; the blocks are kept apart by their comment lines.
MongoDAOs NewMongoDAOs(const Context& ctx, const Pool& db) {
  MongoDAOs d;
  // --- catalogue
  d.tags = NewTagsDAO(ctx, db);
  d.roles = NewRolesDAO(ctx, db);
  d.templates = NewTemplatesDAO(ctx, db);
  d.hat_types = NewHatTypesDAO(ctx, db);
  d.chassis_types = NewChassisTypesDAO(ctx, db);
  d.device_types = NewDeviceTypesDAO(ctx, db);

  // --- devices, HATs, configurations, Redfish records, chassis, facilities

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

  return d;
}

}  // namespace fendal::mongo
