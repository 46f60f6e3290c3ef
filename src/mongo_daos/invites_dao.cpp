// Invitations to join a team; written once, never updated.
#include "model/accounts.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

constexpr Condition<dao::InviteFilter> kInviteConditions[] = {
    Equals<&dao::InviteFilter::CreatedByUserID>("createdBy"),
    Equals<&dao::InviteFilter::RecipientEmail>("recipientEmail"),
    Equals<&dao::InviteFilter::TeamID>("team"),
    Equals<&dao::InviteFilter::Type>("type"),
};

constexpr KindSpec<model::Invite, dao::InviteFilter> kInvites{
    .decode_failure = "Failed decoding invite",
    .conditions = kInviteConditions,
};

// Written out instead of using StandardMongoDAO, with four operations and no update. Each override
// hands its arguments to the shared shape function together with kInvites, which supplies the
// collection, the list conditions and the decoding message, so a change to how invites are listed
// belongs in that constant.
class MongoInvitesDAO final : public dao::InvitesDAO {
 public:
  explicit MongoInvitesDAO(const Pool& db) : db_(db) {}

  // The invite is taken by non-const reference, so the caller's own record is what shape::Create
  // works on.
  Error Create(const Context& ctx, model::Invite& invite) override {
    return shape::Create(db_, kInvites, ctx, invite);
  }
  Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) override {
    return shape::DeleteSoftlyByID(db_, kInvites, ctx, id, deleted_by_user_id);
  }
  Result<std::vector<model::Invite>> FindAllWhere(const Context& ctx, const dao::InviteFilter& filter,
                                                  const dao::Projection& projection) override {
    return shape::FindAllWhere(db_, kInvites, ctx, filter, projection);
  }
  Result<model::Invite> FindByID(const Context& ctx, const std::string& id) override {
    return shape::FindByID(db_, kInvites, ctx, id);
  }

 private:
  // Borrowed, not owned: the pool must outlive this object.
  const Pool& db_;
};

}  // namespace

Result<std::unique_ptr<dao::InvitesDAO>> NewInvitesDAO(const Context& ctx, const Pool& db) {
  static const IndexModel kIndexes[] = {Index("createdBy"), Index("deletedAt"), Index("type")};
  // The word "invite" names the kind in the error text, as in "Failed ensuring invite indexes
  // exist".
  if (Error err = EnsureKindIndexes(ctx, db, kInvites.collection(), kIndexes, "invite")) return err;
  return std::make_unique<MongoInvitesDAO>(db);
}

}  // namespace fendal::mongo
