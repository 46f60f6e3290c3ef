// Links between an account and an identity at an outside provider: one link
// per account and provider, softly deleted links included.
#include "model/accounts.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

constexpr Condition<dao::LinkedAccountFilter> kLinkedAccountConditions[] = {
    Equals<&dao::LinkedAccountFilter::CreatedByUserID>("createdBy"),
    Equals<&dao::LinkedAccountFilter::IdentityProvider>("idp"),
    Equals<&dao::LinkedAccountFilter::UserID>("user"),
};

constexpr KindSpec<model::LinkedAccount, dao::LinkedAccountFilter> kLinkedAccounts{
    .decode_failure = "Failed decoding linked account",
    .conditions = kLinkedAccountConditions,
};

}  // namespace

Result<std::unique_ptr<dao::LinkedAccountsDAO>> NewLinkedAccountsDAO(const Context& ctx, const Pool& db) {
  static const IndexModel kIndexes[] = {
      Index("createdBy"), Index("deletedAt"), Index("idp"), Index("user"),
      // Named apart from "user_1", which the single key already holds.
      IndexModel{{"user", "idp"}, "user_2", true, {}},
  };
  if (Error err = EnsureKindIndexes(ctx, db, kLinkedAccounts.collection(), kIndexes, "linked account")) return err;
  return std::make_unique<StandardMongoDAO<dao::LinkedAccountsDAO>>(db, kLinkedAccounts);
}

}  // namespace fendal::mongo
