// Data sources: where lambdas read from. Lists show live ones; each condition
// takes "{{nil}}" for a missing key.
#include "model/automation.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

constexpr Condition<dao::DataSourceFilter> kDataSourceConditions[] = {
    EqualsOrNil<&dao::DataSourceFilter::Name>("name"),
    EqualsOrNil<&dao::DataSourceFilter::OwnerTeamID>("ownerTeam"),
    EqualsOrNil<&dao::DataSourceFilter::OwnerUserID>("ownerUser"),
};

constexpr KindSpec<model::DataSource, dao::DataSourceFilter> kDataSources{
    .decode_failure = "Failed decoding data source",
    .conditions = kDataSourceConditions,
};

}  // namespace

Result<std::unique_ptr<dao::DataSourcesDAO>> NewDataSourcesDAO(const Context& ctx, const Pool& db) {
  const IndexModel indexes[] = {Index("createdBy"), Index("deletedAt"), Index("type")};
  if (Error err = EnsureKindIndexes(ctx, db, kDataSources.collection(), indexes, "data source")) return err;
  return std::make_unique<StandardMongoDAO<dao::DataSourcesDAO>>(db, kDataSources);
}

}  // namespace fendal::mongo
