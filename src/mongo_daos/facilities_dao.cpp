// Facilities: sites that may sit inside a parent facility and hold chassis.
#include "model/inventory.h"
#include "mongo_daos/ancestry.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

using F = dao::FacilityFilter;
// "createdBy" is matched with Equals, while the single owner keys use EqualsOrNil, so a caller can
// pass "{{nil}}" to find facilities with no owner team or user.
constexpr Condition<F> kFacilityConditions[] = {
    Equals<&F::CreatedByUserID>("createdBy"),
    In<&F::IDs>("_id"),
    EqualsOrNil<&F::OwnerTeamID>("ownerTeam"),
    EqualsOrNil<&F::OwnerUserID>("ownerUser"),
    OwnerPair<&F::OwnerUserIDOrOneOfOwnerTeamIDs>(),
};

// lists_deleted keeps its default, so lists leave out soft-deleted facilities, unlike those of
// device types.
constexpr KindSpec<model::Facility, F> kFacilityKind{
    .decode_failure = "Failed decoding facility",
    .conditions = kFacilityConditions,
};

class MongoFacilitiesDAO final : public StandardMongoDAO<dao::FacilitiesDAO> {
 public:
  explicit MongoFacilitiesDAO(const Pool& db) : StandardMongoDAO(db, kFacilityKind) {}

  Result<std::vector<std::string>> FindAncestry(const Context& ctx, const std::string& id) override {
    // The mongo:: prefix is needed: inside this method the bare name finds the member itself,
    // which hides the shared function and takes only two arguments.
    return mongo::FindAncestry(ctx, db_, model::CollectionOf<model::Facility>(), id,
                               "Failed running aggregation pipeline to find a facility hierarchy");
  }
};

}  // namespace

Result<std::unique_ptr<dao::FacilitiesDAO>> NewFacilitiesDAO(const Context& ctx, const Pool& db) {
  // Built on the first call and reused by later ones.
  static const std::vector<IndexModel> indexes = {Index("createdBy"), Index("deletedAt"), Index("name")};
  // Runs before the DAO is made, so a failure here leaves the caller with an error and no DAO.
  if (Error err = EnsureKindIndexes(ctx, db, model::CollectionOf<model::Facility>(), indexes, "facility")) return err;
  return std::make_unique<MongoFacilitiesDAO>(db);
}

}  // namespace fendal::mongo
