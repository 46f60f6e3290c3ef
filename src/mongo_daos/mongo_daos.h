#pragma once
// Every MongoDB data-access object, built once at start-up into the
// application's aggregate of stores; the service object, the health check
// and the locators borrow them.
#include "dao/stores.h"
#include "mongo/pool.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::mongo {

// Builds the store of every kind kept in MongoDB on `db` (which must outlive
// them), in the order of the kinds list; each reconciles its indexes with
// `ctx`, and the first failure is the result ("Failed ensuring <kind>
// indexes exist"). The other members stay empty.
Result<dao::OwnedStores> NewMongoStores(const Context& ctx, const Pool& db);

}  // namespace fendal::mongo
