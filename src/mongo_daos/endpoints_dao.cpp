// Endpoints: the network services that instances and devices expose. Lists
// show live endpoints; each condition takes "{{nil}}" for a missing key.
#include "model/accounts.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

constexpr Condition<dao::EndpointFilter> kEndpointConditions[] = {
    EqualsOrNil<&dao::EndpointFilter::DeviceID>("device"),
    EqualsOrNil<&dao::EndpointFilter::Name>("name"),
    EqualsOrNil<&dao::EndpointFilter::OwnerServiceInstanceID>("ownerServiceInstance"),
    EqualsOrNil<&dao::EndpointFilter::ServiceInstanceID>("serviceInstance"),
};

constexpr KindSpec<model::Endpoint, dao::EndpointFilter> kEndpoints{
    .decode_failure = "Failed decoding endpoint",
    .conditions = kEndpointConditions,
};

}  // namespace

Result<std::unique_ptr<dao::EndpointsDAO>> NewEndpointsDAO(const Context& ctx, const Pool& db) {
  const IndexModel indexes[] = {Index("createdBy"), Index("deletedAt")};
  if (Error err = EnsureKindIndexes(ctx, db, kEndpoints.collection(), indexes, "endpoint")) return err;
  return std::make_unique<StandardMongoDAO<dao::EndpointsDAO>>(db, kEndpoints);
}

}  // namespace fendal::mongo
