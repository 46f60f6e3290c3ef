// Roles: listed by accounts; a list takes no condition.
#include "model/accounts.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"

namespace fendal::mongo {
namespace {

constexpr KindSpec<model::Role, dao::RoleFilter> kRoles{
    .decode_failure = "Failed decoding role",
};

}  // namespace

Result<std::unique_ptr<dao::RolesDAO>> NewRolesDAO(const Context&, const Pool& db) {
  return std::make_unique<StandardMongoDAO<dao::RolesDAO>>(db, kRoles);
}

}  // namespace fendal::mongo
