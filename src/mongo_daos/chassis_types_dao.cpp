// Chassis types: named by chassis; lists show deleted ones too.
#include "model/inventory.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"

namespace fendal::mongo {
namespace {

// An empty IDs list adds no condition, so it selects types of any id rather than none. When both
// fields are set, a type must satisfy both.
constexpr Condition<dao::ChassisTypeFilter> kChassisTypeConditions[] = {
    In<&dao::ChassisTypeFilter::IDs>("_id"),
    Equals<&dao::ChassisTypeFilter::Type>("type"),
};

constexpr KindSpec<model::ChassisType, dao::ChassisTypeFilter> kChassisTypes{
    .decode_failure = "Failed decoding chassis type",
    .lists_deleted = true,
    .conditions = kChassisTypeConditions,
};

}  // namespace

// No index is requested here, so the context stays unused and construction has no index error to
// return.
Result<std::unique_ptr<dao::ChassisTypesDAO>> NewChassisTypesDAO(const Context&, const Pool& db) {
  return std::make_unique<StandardMongoDAO<dao::ChassisTypesDAO>>(db, kChassisTypes);
}

}  // namespace fendal::mongo
