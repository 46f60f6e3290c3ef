// File groups: named sets of stored files. Lists show live ones.
#include "model/automation.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

constexpr Condition<dao::FileGroupFilter> kFileGroupConditions[] = {
    Equals<&dao::FileGroupFilter::CreatedByUserID>("createdBy"),
};

// With lists_deleted left unset, a soft-deleted group drops out of lists; the creator is the one
// condition a caller can narrow them by.
constexpr KindSpec<model::FileGroup, dao::FileGroupFilter> kFileGroups{
    .decode_failure = "Failed decoding file group",
    .conditions = kFileGroupConditions,
};

}  // namespace

Result<std::unique_ptr<dao::FileGroupsDAO>> NewFileGroupsDAO(const Context& ctx, const Pool& db) {
  // A local array is enough, since the indexes are used just for the call below.
  const IndexModel indexes[] = {Index("createdBy"), Index("deletedAt"), Index("fileInfos")};
  if (Error err = EnsureKindIndexes(ctx, db, kFileGroups.collection(), indexes, "file group")) return err;
  // File groups need no behaviour beyond the standard DAO, so the spec alone sets them apart.
  return std::make_unique<StandardMongoDAO<dao::FileGroupsDAO>>(db, kFileGroups);
}

}  // namespace fendal::mongo
