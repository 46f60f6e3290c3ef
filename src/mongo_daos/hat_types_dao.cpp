// HAT types: named by HATs; a list shows every stored one, deleted included.
#include "model/inventory.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"

namespace fendal::mongo {
namespace {

constexpr KindSpec<model::HatType, dao::HatTypeFilter> kHatTypes{
    .decode_failure = "Failed decoding hat type",
    .lists_deleted = true,
};

}  // namespace

Result<std::unique_ptr<dao::HatTypesDAO>> NewHatTypesDAO(const Context&, const Pool& db) {
  return std::make_unique<StandardMongoDAO<dao::HatTypesDAO>>(db, kHatTypes);
}

}  // namespace fendal::mongo
