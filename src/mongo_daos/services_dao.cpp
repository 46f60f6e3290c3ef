// Services: the catalogue of what can be run for an account. Lists show
// softly deleted services too; only visible ones unless asked otherwise.
#include "model/accounts.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"

namespace fendal::mongo {
namespace {

Error OnlyVisible(const dao::ServiceFilter& f, const Condition<dao::ServiceFilter>&, const model::RecordInfo&,
                  Query& q) {
  if (!f.IncludeNonVisible) q.Bool("visible", true);
  return {};
}

constexpr Condition<dao::ServiceFilter> kServiceConditions[] = {
    // A list holding the tag matches; "{{nil}}" is a tag like any other.
    Equals<&dao::ServiceFilter::Tag>("tags"),
    Custom<dao::ServiceFilter>(&OnlyVisible),
};

constexpr KindSpec<model::Service, dao::ServiceFilter> kServices{
    .decode_failure = "Failed decoding service",
    .lists_deleted = true,
    .conditions = kServiceConditions,
};

}  // namespace

Result<std::unique_ptr<dao::ServicesDAO>> NewServicesDAO(const Context&, const Pool& db) {
  return std::make_unique<StandardMongoDAO<dao::ServicesDAO>>(db, kServices);
}

}  // namespace fendal::mongo
