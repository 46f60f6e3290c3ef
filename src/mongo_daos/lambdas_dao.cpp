// Lambdas: scripts run on devices or for a service. Lists show live lambdas;
// each text condition takes "{{nil}}" for a missing key.
#include "model/automation.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

// With OwnerTeamID set to "{{nil}}", for example, the list keeps lambdas that have no "ownerTeam"
// key. OwnerPair is given no key name, unlike the entries before it, because its filter field
// covers a user or one of several teams.
constexpr Condition<dao::LambdaFilter> kLambdaConditions[] = {
    EqualsOrNil<&dao::LambdaFilter::Name>("name"),
    EqualsOrNil<&dao::LambdaFilter::RunAtDeviceID>("runAtDevice"),
    EqualsOrNil<&dao::LambdaFilter::ServiceID>("service"),
    EqualsOrNil<&dao::LambdaFilter::TriggerTypeID>("triggerType"),
    EqualsOrNil<&dao::LambdaFilter::OwnerTeamID>("ownerTeam"),
    EqualsOrNil<&dao::LambdaFilter::OwnerUserID>("ownerUser"),
    OwnerPair<&dao::LambdaFilter::OwnerUserIDOrOneOfOwnerTeamIDs>(),
};

constexpr KindSpec<model::Lambda, dao::LambdaFilter> kLambdas{
    .decode_failure = "Failed decoding lambda",
    .conditions = kLambdaConditions,
};

}  // namespace

Result<std::unique_ptr<dao::LambdasDAO>> NewLambdasDAO(const Context& ctx, const Pool& db) {
  // "createdBy" and "deletedAt" are indexed although neither is a condition above.
  const IndexModel indexes[] = {Index("createdBy"), Index("deletedAt"), Index("runAtDevice"), Index("service"),
                                Index("triggerType")};
  // Runs before the store is made, so a caller never receives a lambdas store whose index step
  // reported an error.
  if (Error err = EnsureKindIndexes(ctx, db, kLambdas.collection(), indexes, "lambda")) return err;
  return std::make_unique<StandardMongoDAO<dao::LambdasDAO>>(db, kLambdas);
}

}  // namespace fendal::mongo
