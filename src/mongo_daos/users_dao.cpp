// Accounts: unique e-mail addresses and user names, the look-ups by either,
// and the one hard delete of the store.
#include "model/accounts.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/find_one_by.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

constexpr Condition<dao::UserFilter> kUserConditions[] = {
    EqualsOrNil<&dao::UserFilter::Email>("email"),
    Equals<&dao::UserFilter::Username>("username"),
};

constexpr KindSpec<model::User, dao::UserFilter> kUsers{
    .decode_failure = "Failed decoding user",
    .conditions = kUserConditions,
};

class MongoUsersDAO final : public StandardMongoDAO<dao::UsersDAO> {
 public:
  using StandardMongoDAO::StandardMongoDAO;

  // An account is always its own updater.
  Error Update(const Context& ctx, model::User& user) override {
    user.UpdatedByUserID = user.ID;
    return StandardMongoDAO::Update(ctx, user);
  }

  Error DeleteByID(const Context& ctx, const std::string& id) override {
    return db_.WithTransaction(ctx, [&](const Conn& conn) -> Error {
      Bson filter;
      filter.Text("_id", id);
      auto deleted = conn.DeleteOne(spec_.collection(), filter);
      if (!deleted.ok()) return deleted.error();
      return deleted->deleted == 0 ? dao::ErrNotFound : Error();
    });
  }

  Result<model::User> FindByEmail(const Context& ctx, const std::string& email) override {
    return shape::FindOneBy(db_, spec_, ctx, "email", email);
  }
  Result<model::User> FindByUsername(const Context& ctx, const std::string& username) override {
    return shape::FindOneBy(db_, spec_, ctx, "username", username);
  }
};

// {"email": {"$type": "string"}}
void EmailIsText(BsonWriter& w) {
  w.Document("email", [](BsonWriter& type) { type.Text("$type", "string"); });
}

}  // namespace

Result<std::unique_ptr<dao::UsersDAO>> NewUsersDAO(const Context& ctx, const Pool& db) {
  // An account without an address stores "", which the unique index counts.
  static const IndexModel kIndexes[] = {
      Index("deletedAt"),
      Index("email").Unique().Partial(EmailIsText),
      Index("username").Unique(),
  };
  if (Error err = EnsureKindIndexes(ctx, db, kUsers.collection(), kIndexes, "user")) return err;
  return std::make_unique<MongoUsersDAO>(db, kUsers);
}

}  // namespace fendal::mongo
