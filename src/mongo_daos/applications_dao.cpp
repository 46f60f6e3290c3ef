// Applications. Lists show live applications.
#include "model/automation.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

// Without a creator in the filter the list is not narrowed; an empty creator text matches only
// records whose "createdBy" is empty.
constexpr Condition<dao::ApplicationFilter> kApplicationConditions[] = {
    Equals<&dao::ApplicationFilter::CreatedByUserID>("createdBy"),
};

// Leaves lists_deleted at its default, unlike kinds that set it to list softly deleted records as
// well.
constexpr KindSpec<model::Application, dao::ApplicationFilter> kApplications{
    .decode_failure = "Failed decoding application",
    .conditions = kApplicationConditions,
};

}  // namespace

Result<std::unique_ptr<dao::ApplicationsDAO>> NewApplicationsDAO(const Context& ctx, const Pool& db) {
  // The index is not unique, so it lets two applications share a name.
  const IndexModel indexes[] = {Index("name")};
  if (Error err = EnsureKindIndexes(ctx, db, kApplications.collection(), indexes, "application")) return err;
  return std::make_unique<StandardMongoDAO<dao::ApplicationsDAO>>(db, kApplications);
}

}  // namespace fendal::mongo
