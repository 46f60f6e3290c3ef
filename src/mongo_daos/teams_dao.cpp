// Teams: their members, and the records they own (handed to the deleting
// account when a team is deleted, by the relations of the team's table).
#include <algorithm>

#include "model/accounts.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

constexpr Condition<dao::TeamFilter> kTeamConditions[] = {
    Equals<&dao::TeamFilter::ID>("_id"),
    EqualsOrNil<&dao::TeamFilter::Name>("name"),
    EqualsOrNil<&dao::TeamFilter::OwnerUserID>("owner"),
    EitherEquals<&dao::TeamFilter::OwnerOrMemberOfUserID>("owner", "members"),
};

constexpr KindSpec<model::Team, dao::TeamFilter> kTeams{
    .decode_failure = "Failed decoding team",
    .conditions = kTeamConditions,
};

class MongoTeamsDAO final : public StandardMongoDAO<dao::TeamsDAO> {
 public:
  using StandardMongoDAO::StandardMongoDAO;

  // A new team's owner is one of its members (appended, so the caller sees
  // the list as stored); an update adds nobody.
  Error Create(const Context& ctx, model::Team& team) override {
    if (!team.OwnerUserID.empty()) {
      if (!team.MemberUserIDs) team.MemberUserIDs.emplace();
      std::vector<std::string>& members = *team.MemberUserIDs;
      if (std::find(members.begin(), members.end(), team.OwnerUserID) == members.end())
        members.push_back(team.OwnerUserID);
    }
    return StandardMongoDAO::Create(ctx, team);
  }
};

}  // namespace

Result<std::unique_ptr<dao::TeamsDAO>> NewTeamsDAO(const Context& ctx, const Pool& db) {
  static const IndexModel kIndexes[] = {Index("createdBy"), Index("deletedAt")};
  if (Error err = EnsureKindIndexes(ctx, db, kTeams.collection(), kIndexes, "teams")) return err;
  return std::make_unique<MongoTeamsDAO>(db, kTeams);
}

}  // namespace fendal::mongo
