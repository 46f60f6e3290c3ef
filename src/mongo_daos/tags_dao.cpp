// Tags: named by chassis, devices and lambdas; the health check looks one up.
#include "model/inventory.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"

namespace fendal::mongo {
namespace {

constexpr Condition<dao::TagFilter> kTagConditions[] = {
    In<&dao::TagFilter::IDs>("_id"),
};

constexpr KindSpec<model::Tag, dao::TagFilter> kTags{
    .decode_failure = "Failed decoding tag",
    .conditions = kTagConditions,
};

}  // namespace

Result<std::unique_ptr<dao::TagsDAO>> NewTagsDAO(const Context&, const Pool& db) {
  return std::make_unique<StandardMongoDAO<dao::TagsDAO>>(db, kTags);
}

}  // namespace fendal::mongo
