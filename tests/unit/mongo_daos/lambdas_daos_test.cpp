// Lambdas and lambda trigger types through their contracts, against the test
// server.
#include <gtest/gtest.h>

#include "dao/errors.h"
#include "model/model.h"
#include "mongo_daos/constructors.h"
#include "support/mongo_database.h"
#include "unit/mongo_daos/kind_test_support.h"

namespace fendal::mongo {
namespace {

using odm::testing::MongoDatabaseTest;
using testing::ExpectLists;
using testing::ListCase;
using testing::SortedIDs;
using testing::Where;
using IDList = std::vector<std::string>;

// Tests seed a scratch database with raw JSON documents, call a data-access object built on the
// fixture's pool, and compare what it returns or what it left in the raw documents. The list tests
// run a table of filters through ExpectLists, which compares sorted ids, so storage order does not
// matter. The write tests read the parent documents back to see that a team's or service's list
// follows creates and soft deletes. Failures are injected with a server fail point aimed at this
// test's own database, which must be armed just before the call it should break.
const Context kCtx = Context::Background();
// As a filter value this asks for documents that lack the key, except for a creator filter, where
// it is compared as ordinary text.
const std::string kNil = dao::kNilValue;
// A fragment of extended JSON, to be spliced in as the value of a key. Whoever uses it must still
// add the closing brace of the document.
const char* const kLongAgo = R"({"$date": "2024-01-01T00:00:00Z"})";

class LambdasDAOTest : public MongoDatabaseTest {};

TEST_F(LambdasDAOTest, LambdaListConditions) {
  auto lambdas = NewLambdasDAO(kCtx, *pool_).value();
  InsertRaw("lambdas", R"({"_id": "team-svc", "name": "a", "service": "s1", "triggerType": "t1",
                           "runAtDevice": "d1", "ownerTeam": "team1"})");
  InsertRaw("lambdas", R"({"_id": "user-svc", "name": "b", "service": "s1", "ownerUser": "u1"})");
  InsertRaw("lambdas", R"({"_id": "other-team", "name": "a", "triggerType": "t2", "ownerTeam": "team2"})");
  InsertRaw("lambdas", R"({"_id": "other-user", "name": "c", "runAtDevice": "d2", "ownerUser": "u2"})");
  // It shares its name with two live rows and its owner with "user-svc", so a condition that
  // forgot to leave out deleted documents would list it and fail its row.
  InsertRaw("lambdas", std::string(R"({"_id": "gone", "name": "a", "ownerUser": "u1", "deletedAt": )") + kLongAgo +
                           "}");
  using F = dao::LambdaFilter;
  // Pairs one account with a list of teams. An empty list leaves only the account's own lambdas to
  // match.
  auto owners = [](std::string user, IDList teams) {
    return dao::OwnerUserIDOrOneOfOwnerTeamIDs{std::move(user), std::move(teams)};
  };
  // Each want list is in sorted order, because SortedIDs sorts only what was listed. For the pair
  // u1 with team1 and team2, "user-svc" matches by its account, "team-svc" and "other-team" by
  // their teams, and "other-user" by neither.
  const ListCase<F> cases[] = {
      {"live ones", {}, {"other-team", "other-user", "team-svc", "user-svc"}},
      {"name", Where<F>([&](F& f) { f.Name = "a"; }), {"other-team", "team-svc"}},
      {"no device", Where<F>([&](F& f) { f.RunAtDeviceID = kNil; }), {"other-team", "user-svc"}},
      {"device", Where<F>([&](F& f) { f.RunAtDeviceID = "d2"; }), {"other-user"}},
      {"service", Where<F>([&](F& f) { f.ServiceID = "s1"; }), {"team-svc", "user-svc"}},
      {"no service", Where<F>([&](F& f) { f.ServiceID = kNil; }), {"other-team", "other-user"}},
      {"trigger type", Where<F>([&](F& f) { f.TriggerTypeID = "t2"; }), {"other-team"}},
      {"owning team", Where<F>([&](F& f) { f.OwnerTeamID = "team1"; }), {"team-svc"}},
      {"owning account", Where<F>([&](F& f) { f.OwnerUserID = "u2"; }), {"other-user"}},
      {"owned by no team", Where<F>([&](F& f) { f.OwnerTeamID = kNil; }), {"other-user", "user-svc"}},
      {"the account's own, no team", Where<F>([&](F& f) { f.OwnerUserIDOrOneOfOwnerTeamIDs = owners("u1", {}); }),
       {"user-svc"}},
      {"the account's or its teams'",
       Where<F>([&](F& f) { f.OwnerUserIDOrOneOfOwnerTeamIDs = owners("u1", {"team1", "team2"}); }),
       {"other-team", "team-svc", "user-svc"}},
      {"owner pair with a name", Where<F>([&](F& f) {
         // The name alone gives "other-team" and "team-svc", the pair alone "team-svc" and
         // "user-svc". Only "team-svc" meets both, so the two conditions must be joined by "and".
         f.Name = "a";
         f.OwnerUserIDOrOneOfOwnerTeamIDs = owners("u1", {"team1"});
       }),
       {"team-svc"}},
      {"owner pair with an owning team",
       Where<F>([&](F& f) {
         // The team filter picks "other-team" and the pair picks "team-svc" and "user-svc". The
         // empty result shows that neither owner condition replaces the other when both are set.
         f.OwnerTeamID = "team2";
         f.OwnerUserIDOrOneOfOwnerTeamIDs = owners("u1", {"team1"});
       }),
       {}},
  };
  ExpectLists(cases, [&](const F& f) { return lambdas->FindAllWhere(kCtx, f, {}); });
  // Lists hide a softly deleted lambda, but a lookup by id still returns it, with its deletion
  // time.
  EXPECT_TRUE(lambdas->FindByID(kCtx, "gone")->DeletedAt.has_value());
}

TEST_F(LambdasDAOTest, LambdasJoinTheListsOfTheirTeamAndService) {
  auto lambdas = NewLambdasDAO(kCtx, *pool_).value();
  // Both parents start without a "lambdas" key, so the lists read below can only come from Create.
  InsertRaw("teams", R"({"_id": "team1"})");
  InsertRaw("services", R"({"_id": "s1"})");
  model::Lambda l;
  l.OwnerTeamID = "team1";
  l.ServiceID = "s1";
  // These calls return an Error that converts to true on failure, so ASSERT_FALSE means the write
  // succeeded.
  ASSERT_FALSE(lambdas->Create(kCtx, l));
  EXPECT_EQ(List(Doc("teams", "team1")->get(), "lambdas"), IDList{l.ID});
  EXPECT_EQ(List(Doc("services", "s1")->get(), "lambdas"), IDList{l.ID});
  ASSERT_FALSE(lambdas->DeleteSoftlyByID(kCtx, l.ID, "u1"));
  // The key must still be there, holding an empty array; a removed key would not compare equal to
  // an empty list.
  EXPECT_EQ(List(Doc("services", "s1")->get(), "lambdas"), IDList{});
}

class LambdaTriggerTypesDAOTest : public MongoDatabaseTest {};

TEST_F(LambdaTriggerTypesDAOTest, TriggerTypeListConditions) {
  auto types = NewLambdaTriggerTypesDAO(kCtx, *pool_).value();
  // The three live documents differ in which flags they store: "plane" has both, one of them
  // false, "devices" has only runsAtDevices, and "plain" has neither. That separates a stored
  // false from a missing key.
  InsertRaw("lambdaTriggerTypes", R"({"_id": "plane", "createdBy": "c1", "ownerTeam": "team1",
                                      "runsAtControlPlane": true, "runsAtDevices": false})");
  InsertRaw("lambdaTriggerTypes", R"({"_id": "devices", "createdBy": "{{nil}}", "ownerUser": "u1",
                                      "runsAtDevices": true})");
  InsertRaw("lambdaTriggerTypes", R"({"_id": "plain", "createdBy": "c1", "ownerUser": "u2"})");
  InsertRaw("lambdaTriggerTypes", std::string(R"({"_id": "gone", "runsAtDevices": true, "deletedAt": )") + kLongAgo +
                                      "}");
  using F = dao::LambdaTriggerTypeFilter;
  // Filtering a flag for false matches only a stored false. RunsAtDevices = false therefore lists
  // "plane" but not "plain", and RunsAtControlPlane = false lists nothing, since no document
  // stores that.
  const ListCase<F> cases[] = {
      {"live ones", {}, {"devices", "plain", "plane"}},
      {"creator", Where<F>([&](F& f) { f.CreatedByUserID = "c1"; }), {"plain", "plane"}},
      {"creator {{nil}} is plain text", Where<F>([&](F& f) { f.CreatedByUserID = kNil; }), {"devices"}},
      {"owned by no team", Where<F>([&](F& f) { f.OwnerTeamID = kNil; }), {"devices", "plain"}},
      {"owning account", Where<F>([&](F& f) { f.OwnerUserID = "u2"; }), {"plain"}},
      {"owner pair",
       Where<F>([&](F& f) { f.OwnerUserIDOrOneOfOwnerTeamIDs = dao::OwnerUserIDOrOneOfOwnerTeamIDs{"u1", {"team1"}}; }),
       {"devices", "plane"}},
      {"runs at the control plane", Where<F>([&](F& f) { f.RunsAtControlPlane = true; }), {"plane"}},
      {"not at the control plane: only where the key is stored",
       Where<F>([&](F& f) { f.RunsAtControlPlane = false; }),
       {}},
      {"runs at devices", Where<F>([&](F& f) { f.RunsAtDevices = true; }), {"devices"}},
      {"not at devices", Where<F>([&](F& f) { f.RunsAtDevices = false; }), {"plane"}},
  };
  ExpectLists(cases, [&](const F& f) { return types->FindAllWhere(kCtx, f, {}); });
}

// A trigger type's write is one transaction: a failure after the insert (here
// while listing it under its team) leaves no document behind.
TEST_F(LambdaTriggerTypesDAOTest, ATriggerTypeWriteThatFailsHalfWayLeavesNothing) {
  InsertRaw("teams", R"({"_id": "team1"})");
  auto types = NewLambdaTriggerTypesDAO(kCtx, *pool_).value();
  // The namespace limits the failure to updates of this database's "teams" collection, so the
  // insert of the trigger type itself goes through first.
  const std::string fail_team_update =
      R"("failCommands": ["update"], "namespace": ")" + db_name_ + R"(.teams", "errorCode": 8)";
  FailPoint(R"({"times": 1})", fail_team_update);
  model::LambdaTriggerType t;
  t.ID = "t1";
  t.OwnerTeamID = "team1";
  EXPECT_TRUE(types->Create(kCtx, t));
  // The count of times the fail point fired proves that Create failed for the injected reason and
  // not for another.
  EXPECT_EQ(FailPointOff(), 1);
  EXPECT_FALSE(Doc("lambdaTriggerTypes", "t1").has_value());
  EXPECT_FALSE(List(Doc("teams", "team1")->get(), "lambdaTriggerTypes").has_value());

  // Without the failure: stored and listed under the team; a missing team is refused.
  ASSERT_FALSE(types->Create(kCtx, t));
  // The same id "t1" could be inserted again only because the first attempt was rolled back.
  EXPECT_EQ(List(Doc("teams", "team1")->get(), "lambdaTriggerTypes"), IDList{"t1"});
  model::LambdaTriggerType orphan;
  orphan.OwnerTeamID = "no-such-team";
  EXPECT_TRUE(types->Create(kCtx, orphan).Is(dao::ErrForeignKeyNotFound));
  // Only "t1" is stored, so the refused orphan left no document either.
  EXPECT_EQ(All("lambdaTriggerTypes").size(), 1u);

  // A delete that fails while leaving the team keeps the type live.
  FailPoint(R"({"times": 1})", fail_team_update);
  EXPECT_TRUE(types->DeleteSoftlyByID(kCtx, "t1", "u1"));
  EXPECT_EQ(FailPointOff(), 1);
  // The deletion mark must be rolled back together with the failed update of the team.
  EXPECT_FALSE(Has(Doc("lambdaTriggerTypes", "t1")->get(), "deletedAt"));
  EXPECT_TRUE(types->DeleteSoftlyByID(kCtx, "absent", "u1").Is(dao::ErrNotFound));
}

}  // namespace
}  // namespace fendal::mongo
