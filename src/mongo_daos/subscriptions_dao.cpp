// Subscriptions: which metrics a device reports and how often. Lists show
// every subscription, softly deleted ones too; a delete records no deleter.
#include "model/accounts.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

// With lists_deleted set and no conditions, BuildQuery adds nothing to the query, so a list
// matches the whole collection whatever the filter holds.
constexpr KindSpec<model::Subscription, dao::SubscriptionFilter> kSubscriptions{
    .decode_failure = "Failed decoding subscription",
    .lists_deleted = true,
};

// Implements the contract directly, passing kSubscriptions to the shared operations of `shape`; it
// offers no update, and its delete takes no user.
class MongoSubscriptionsDAO : public dao::SubscriptionsDAO {
 public:
  explicit MongoSubscriptionsDAO(const Pool& db) : db_(db) {}

  Error Create(const Context& ctx, model::Subscription& subscription) override {
    return shape::Create(db_, kSubscriptions, ctx, subscription);
  }
  Error DeleteByID(const Context& ctx, const std::string& id) override {
    // The record is read first in the same transaction, so an id that cannot be found ends the
    // delete with that look-up's error. The empty string fills the deleter argument.
    return shape::DeleteSoftlyByID(db_, kSubscriptions, ctx, id, "");
  }
  Result<std::vector<model::Subscription>> FindAllWhere(const Context& ctx, const dao::SubscriptionFilter& filter,
                                                        const dao::Projection& projection) override {
    return shape::FindAllWhere(db_, kSubscriptions, ctx, filter, projection);
  }
  Result<model::Subscription> FindByID(const Context& ctx, const std::string& id) override {
    return shape::FindByID(db_, kSubscriptions, ctx, id);
  }

 private:
  // Not owned: the pool must outlive this object.
  const Pool& db_;
};

}  // namespace

Result<std::unique_ptr<dao::SubscriptionsDAO>> NewSubscriptionsDAO(const Context& ctx, const Pool& db) {
  // Neither index is unique, so they do not stop one user from having several subscriptions.
  const IndexModel indexes[] = {Index("createdBy"), Index("deletedAt")};
  if (Error err = EnsureKindIndexes(ctx, db, kSubscriptions.collection(), indexes, "subscription")) return err;
  return std::make_unique<MongoSubscriptionsDAO>(db);
}

}  // namespace fendal::mongo
