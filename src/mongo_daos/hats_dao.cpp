// HATs: the add-on boards fitted to devices, in the common shape.
#include "model/inventory.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

// The one filter a hat list takes: CreatedByUserID is compared with the stored key "createdBy".
constexpr Condition<dao::HatFilter> kHatConditions[] = {
    Equals<&dao::HatFilter::CreatedByUserID>("createdBy"),
};

constexpr KindSpec<model::Hat, dao::HatFilter> kHatKind{
    .decode_failure = "Failed decoding hat",
    .conditions = kHatConditions,
};

}  // namespace

Result<std::unique_ptr<dao::HatsDAO>> NewHatsDAO(const Context& ctx, const Pool& db) {
  // Built on the first call and kept for later ones. Only "createdBy" also serves a condition
  // above.
  static const std::vector<IndexModel> indexes = {Index("createdBy"), Index("deletedAt"), Index("device"),
                                                  Index("hatType")};
  // Indexes come before the store, so a failure here returns the error and no store is made.
  if (Error err = EnsureKindIndexes(ctx, db, kHatKind.collection(), indexes, "hat")) return err;
  return std::make_unique<StandardMongoDAO<dao::HatsDAO>>(db, kHatKind);
}

}  // namespace fendal::mongo
