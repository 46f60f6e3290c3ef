#pragma once
// The constructor of every MongoDB data-access object, declared from the
// kinds list (model/kinds.h) and each defined in its kind's file
// (tags_dao.cpp, devices_dao.cpp, ...). Each binds its collection
// in the database of `db` and reconciles the kind's indexes with `ctx`; a
// failed reconciliation comes back as "Failed ensuring <kind> indexes exist".
#include <memory>

#include "dao/contracts.h"
#include "model/kinds.h"
#include "mongo/pool.h"
#include "util/context.h"

namespace fendal::mongo {

// Result<std::unique_ptr<dao::TagsDAO>> NewTagsDAO(const Context& ctx, const Pool& db);
// and so on for every kind kept in MongoDB.
#define FENDAL_DECLARE_NEW_Mongo(Stores) \
  Result<std::unique_ptr<dao::Stores##DAO>> New##Stores##DAO(const Context& ctx, const Pool& db);
#define FENDAL_DECLARE_NEW_Redis(Stores)
#define FENDAL_DECLARE_NEW(Type, name, Stores, stores, Keeper) FENDAL_DECLARE_NEW_##Keeper(Stores)
FENDAL_RECORD_KINDS(FENDAL_DECLARE_NEW)
#undef FENDAL_DECLARE_NEW
#undef FENDAL_DECLARE_NEW_Redis
#undef FENDAL_DECLARE_NEW_Mongo

}  // namespace fendal::mongo
