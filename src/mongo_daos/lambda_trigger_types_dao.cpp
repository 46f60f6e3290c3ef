// Lambda trigger types: what makes a lambda run. Lists show live ones. Its
// writes run in a transaction like every other kind's, so a failure half-way
// (say, while listing the new type under its team) leaves nothing behind.
#include "model/automation.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

constexpr Condition<dao::LambdaTriggerTypeFilter> kLambdaTriggerTypeConditions[] = {
    Equals<&dao::LambdaTriggerTypeFilter::CreatedByUserID>("createdBy"),
    EqualsOrNil<&dao::LambdaTriggerTypeFilter::OwnerTeamID>("ownerTeam"),
    EqualsOrNil<&dao::LambdaTriggerTypeFilter::OwnerUserID>("ownerUser"),
    OwnerPair<&dao::LambdaTriggerTypeFilter::OwnerUserIDOrOneOfOwnerTeamIDs>(),
    // Keys that other writers store; records written here carry neither.
    Equals<&dao::LambdaTriggerTypeFilter::RunsAtControlPlane>("runsAtControlPlane"),
    Equals<&dao::LambdaTriggerTypeFilter::RunsAtDevices>("runsAtDevices"),
};

constexpr KindSpec<model::LambdaTriggerType, dao::LambdaTriggerTypeFilter> kLambdaTriggerTypes{
    .decode_failure = "Failed decoding lambda trigger",
    .conditions = kLambdaTriggerTypeConditions,
};

}  // namespace

Result<std::unique_ptr<dao::LambdaTriggerTypesDAO>> NewLambdaTriggerTypesDAO(const Context& ctx, const Pool& db) {
  const IndexModel indexes[] = {Index("deletedAt"), Index("runsAtControlPlane"), Index("runsAtDevices")};
  if (Error err = EnsureKindIndexes(ctx, db, kLambdaTriggerTypes.collection(), indexes, "lambda trigger")) return err;
  return std::make_unique<StandardMongoDAO<dao::LambdaTriggerTypesDAO>>(db, kLambdaTriggerTypes);
}

}  // namespace fendal::mongo
