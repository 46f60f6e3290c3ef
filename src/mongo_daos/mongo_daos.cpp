/*
 * Expands the kinds list into one step per kind: a Mongo kind's store is built and moved into its
 * member, a Redis kind adds nothing, and the first error returns, destroying the stores already
 * built.
 */
#include "mongo_daos/mongo_daos.h"

#include "model/model.h"
#include "mongo_daos/constructors.h"

namespace fendal::mongo {

Result<dao::OwnedStores> NewMongoStores(const Context& ctx, const Pool& db) {
  dao::OwnedStores s;
#define FENDAL_BUILD_Mongo(Stores, stores)            \
  if (auto built = New##Stores##DAO(ctx, db); built) \
    s.stores##_dao = std::move(built).value();       \
  else                                                \
    return built.error();
#define FENDAL_BUILD_Redis(Stores, stores)
#define FENDAL_BUILD(Type, name, Stores, stores, Keeper) FENDAL_BUILD_##Keeper(Stores, stores)
  FENDAL_RECORD_KINDS(FENDAL_BUILD)
#undef FENDAL_BUILD
#undef FENDAL_BUILD_Redis
#undef FENDAL_BUILD_Mongo
  return s;
}

}  // namespace fendal::mongo
