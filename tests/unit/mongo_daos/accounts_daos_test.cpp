// Accounts, teams and invites through their contracts, against the test
// server: unique addresses and names, the look-ups that see deleted
// accounts, the hard delete, the soft delete in one transaction, a team's
// owner among its members, and the lists' conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "dao/errors.h"
#include "model/model.h"
#include "mongo_daos/constructors.h"
#include "mongo/errors.h"
#include "mongo/indexes.h"
#include "support/mongo_database.h"
#include "unit/mongo_daos/dao_test_tables.h"

namespace fendal::mongo {
namespace {

using odm::testing::MongoDatabaseTest;
using testing::ExpectIndexes;
using testing::ExpectListed;
using testing::ListCase;

// Gives each test the three DAOs over the fixture's pool, plus helpers that store a record through
// its DAO and return it as Create left it. Tests then read the raw documents with Doc, Text, List
// and Has, so what is stored is checked apart from the DAO's own decoding.
class AccountsDAOsTest : public MongoDatabaseTest {
 protected:
  // The base class has to run first because it provides pool_. Without a pool the DAOs stay null.
  void SetUp() override {
    MongoDatabaseTest::SetUp();
    if (!pool_) return;
    users_ = NewUsersDAO(ctx_, *pool_).value();
    teams_ = NewTeamsDAO(ctx_, *pool_).value();
    invites_ = NewInvitesDAO(ctx_, *pool_).value();
  }

  // Fills a record without storing it, and takes the texts as they are. Tests that need an empty
  // address use this one, since StoredUser replaces it.
  model::User NewUser(std::string id, std::string email, std::string username) {
    model::User u;
    u.ID = std::move(id);
    u.Email = std::move(email);
    u.Username = std::move(username);
    return u;
  }
  // The defaults are derived from the id, which keeps accounts apart under both unique indexes:
  // "u1" becomes "u1@e" and "name-u1". They must be worked out before the id is moved into the
  // record.
  model::User StoredUser(std::string id, std::string email = "", std::string username = "") {
    if (email.empty()) email = id + "@e";  // "" is an address the unique index counts
    if (username.empty()) username = "name-" + id;
    model::User u = NewUser(std::move(id), std::move(email), std::move(username));
    Error err = users_->Create(ctx_, u);
    EXPECT_FALSE(err) << err.Text();
    return u;
  }
  model::Team StoredTeam(std::string id, std::string owner, std::vector<std::string> members,
                         std::string name = "t") {
    model::Team t;
    t.ID = std::move(id);
    t.Name = std::move(name);
    t.OwnerUserID = std::move(owner);
    // An empty list leaves the field unset, so the team is created without any member list instead
    // of with an empty one.
    if (!members.empty()) t.MemberUserIDs = std::move(members);
    Error err = teams_->Create(ctx_, t);
    EXPECT_FALSE(err) << err.Text();
    return t;
  }
  // A missing document gives the marker "<no document>", so it cannot pass for an empty list. A
  // document without the key does read as an empty list.
  std::vector<std::string> StoredList(const std::string& coll, const std::string& id, const char* key) {
    auto doc = Doc(coll, id);
    if (!doc) return {"<no document>"};
    return List(doc->get(), key).value_or(std::vector<std::string>{});
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<dao::UsersDAO> users_;
  std::unique_ptr<dao::TeamsDAO> teams_;
  std::unique_ptr<dao::InvitesDAO> invites_;
};

TEST_F(AccountsDAOsTest, IndexesAsDeclared) {
  // Each entry names the collection, the index and its keys; the flag marks the unique ones, and
  // the last part builds the index's filter document.
  ExpectIndexes(*pool_, {
                            {"users", "deletedAt_1", {"deletedAt"}},
                            {"users", "email_1", {"email"}, true,
                             [](BsonWriter& w) {
                               // Writes { "email" : { "$type" : "string" } }, which matches only
                               // documents whose address is a text. The empty text matches too, so
                               // "" takes part in the uniqueness, while a document without the key
                               // does not.
                               w.Document("email", [](BsonWriter& type) { type.Text("$type", "string"); });
                             }},
                            {"users", "username_1", {"username"}, true},
                            {"teams", "createdBy_1", {"createdBy"}},
                            {"teams", "deletedAt_1", {"deletedAt"}},
                            {"invites", "createdBy_1", {"createdBy"}},
                            {"invites", "deletedAt_1", {"deletedAt"}},
                            {"invites", "type_1", {"type"}},
                        });
  auto none = FindIndexModel(ctx_, *pool_, "users", "createdBy_1");
  // The look-up succeeding and the index being found are two separate answers: a missing index is
  // an empty value, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "an account records no creator";
}

// A stored document that does not decode fails the whole list, logged with
// the kind's own text.
TEST_F(AccountsDAOsTest, UndecodableDocumentsFailTheList) {
  // The number 5 stands where a text is expected. The documents are inserted raw because a model
  // record could not hold such a value.
  InsertRaw("users", R"({"_id": "bad", "email": 5, "username": "bad"})");
  InsertRaw("teams", R"({"_id": "bad", "name": 5})");
  InsertRaw("invites", R"({"_id": "bad", "type": 5})");
  // The error must reach the caller instead of the list silently leaving the bad document out. The
  // log line is checked after each call because its text differs by kind.
  EXPECT_FALSE(users_->FindAllWhere(ctx_, {}, {}).ok());
  EXPECT_TRUE(Logged(R"(msg="Failed decoding user")"));
  EXPECT_FALSE(teams_->FindAllWhere(ctx_, {}, {}).ok());
  EXPECT_TRUE(Logged(R"(msg="Failed decoding team")"));
  EXPECT_FALSE(invites_->FindAllWhere(ctx_, {}, {}).ok());
  EXPECT_TRUE(Logged(R"(msg="Failed decoding invite")"));
}

// Unique addresses and names hold for deleted accounts too, and an account
// without an address counts as holding "".
TEST_F(AccountsDAOsTest, UniqueEmailAndUsername) {
  struct Case {
    const char* name;
    model::User first, second;
    bool delete_first;
    bool refused;
  };
  // All rows run against the same database and their accounts stay there, so each row uses its own
  // ids, names and addresses. Otherwise a row could be refused because of an earlier one. Only the
  // fourth row uses the empty address, and the last row's accounts are needed again after the
  // loop.
  const std::vector<Case> cases = {
      {"same email", NewUser("a1", "x@e", "a1"), NewUser("b1", "x@e", "b1"), false, true},
      {"same email, first deleted", NewUser("a2", "y@e", "a2"), NewUser("b2", "y@e", "b2"), true, true},
      {"same username, first deleted", NewUser("a3", "a3@e", "same"), NewUser("b3", "b3@e", "same"), true, true},
      {"both without email", NewUser("a4", "", "a4"), NewUser("b4", "", "b4"), false, true},
      {"all different", NewUser("a5", "a5@e", "a5"), NewUser("b5", "b5@e", "b5"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, and a DAO may write into the record it is given, as Update does with
    // UpdatedByUserID, so the calls work on copies.
    model::User first = c.first, second = c.second;
    ASSERT_FALSE(users_->Create(ctx_, first));
    if (c.delete_first) {
      // A soft delete keeps the document and its keys, so the address and the name remain taken in
      // the unique indexes.
      ASSERT_FALSE(users_->DeleteSoftlyByID(ctx_, first.ID, "admin"));
    }
    Error err = users_->Create(ctx_, second);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.Text();
    if (c.refused) {
      // The refusal must be recognisable as a duplicate key, keep the server's code in its text,
      // and leave no second document behind.
      EXPECT_TRUE(IsDuplicateKeyError(err)) << err.Text();
      EXPECT_NE(err.Text().find("E11000"), std::string::npos) << err.Text();
      EXPECT_FALSE(Doc("users", second.ID).has_value());
    }
  }
  // An update that takes another account's address is refused as well.
  model::User taken = *users_->FindByID(ctx_, "b5");
  // b5 tries to take the address that a5 holds. The stored document must still read "b5@e" after
  // the refused update.
  taken.Email = "a5@e";
  EXPECT_TRUE(IsDuplicateKeyError(users_->Update(ctx_, taken)));
  EXPECT_EQ(Text(Doc("users", "b5")->get(), "email"), "b5@e");
}

TEST_F(AccountsDAOsTest, LookUpsSeeDeletedAccountsListsDoNot) {
  StoredUser("gone", "gone@e", "gone-name");
  ASSERT_FALSE(users_->DeleteSoftlyByID(ctx_, "gone", "admin"));

  // Looking up by address or by name returns the deleted account with DeletedAt set, so a caller
  // that wants only live accounts has to check that field itself.
  auto by_email = users_->FindByEmail(ctx_, "gone@e");
  ASSERT_TRUE(by_email.ok()) << by_email.error().Text();
  EXPECT_EQ(by_email->ID, "gone");
  EXPECT_TRUE(by_email->DeletedAt.has_value());
  auto by_name = users_->FindByUsername(ctx_, "gone-name");
  ASSERT_TRUE(by_name.ok()) << by_name.error().Text();
  EXPECT_EQ(by_name->ID, "gone");

  dao::UserFilter filter;
  filter.Email = "gone@e";
  // The same address given as a list condition finds nothing, and that is a successful, empty
  // result rather than ErrNotFound.
  auto listed = users_->FindAllWhere(ctx_, filter, {});
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_TRUE(listed->empty());

  EXPECT_TRUE(users_->FindByEmail(ctx_, "nobody@e").error().Is(dao::ErrNotFound));
  EXPECT_TRUE(users_->FindByUsername(ctx_, "nobody").error().Is(dao::ErrNotFound));
  EXPECT_TRUE(users_->FindByEmail(ctx_, "GONE@e").error().Is(dao::ErrNotFound)) << "compared exactly";
}

TEST_F(AccountsDAOsTest, UserListConditions) {
  StoredUser("u1", "one@e", "one");
  // This account's name is literally the text "{{nil}}", which shows that the username condition
  // compares it as a plain text.
  StoredUser("u2", "two@e", "{{nil}}");
  // Inserted raw because StoredUser always writes an address. It is the only account the "{{nil}}"
  // address condition can find.
  InsertRaw("users", R"({"_id": "u3", "username": "three"})");  // a document without the key
  // Each case sets conditions on an empty filter and gives the ids expected back. Conditions are
  // joined with "and": u1 has the address "one@e" but the name "one", so adding the name "two"
  // leaves nothing.
  ExpectListed<dao::UsersDAO, dao::UserFilter>(*users_, {
      {"nothing set", [](dao::UserFilter&) {}, {"u1", "u2", "u3"}},
      {"email", [](dao::UserFilter& f) { f.Email = "one@e"; }, {"u1"}},
      {"email {{nil}}: no address key", [](dao::UserFilter& f) { f.Email = dao::kNilValue; }, {"u3"}},
      {"username {{nil}} is a name", [](dao::UserFilter& f) { f.Username = dao::kNilValue; }, {"u2"}},
      {"both", [](dao::UserFilter& f) { f.Email = "one@e", f.Username = "two"; }, {}},
      {"operator-like text", [](dao::UserFilter& f) { f.Username = "$exists"; }, {}},
  });
}

TEST_F(AccountsDAOsTest, AnAccountIsItsOwnUpdater) {
  model::User u = StoredUser("self", "self@e");
  u.First = "Ada";
  // The value set here must not survive: Update replaces it with the account's own id, in the
  // caller's record as well as in the stored document.
  u.UpdatedByUserID = "someone-else";
  ASSERT_FALSE(users_->Update(ctx_, u));
  EXPECT_EQ(u.UpdatedByUserID, "self");
  auto doc = Doc("users", "self");
  EXPECT_EQ(Text(doc->get(), "updatedBy"), "self");
  EXPECT_EQ(Text(doc->get(), "first"), "Ada");

  // This record was never stored. Update must report that and not insert it.
  model::User missing = NewUser("nobody", "n@e", "n");
  EXPECT_TRUE(users_->Update(ctx_, missing).Is(dao::ErrNotFound));
}

TEST_F(AccountsDAOsTest, HardDeleteRemovesOnlyTheAccount) {
  StoredUser("owner");
  StoredUser("member");
  // The owner is appended on create, so the team starts with the members "member" and "owner".
  StoredTeam("team", "owner", {"member"});
  ASSERT_FALSE(users_->DeleteByID(ctx_, "member"));
  EXPECT_FALSE(Doc("users", "member").has_value());
  EXPECT_TRUE(users_->FindByID(ctx_, "member").error().Is(dao::ErrNotFound));
  // The hard delete does not touch the team, whose list goes on naming an account that no longer
  // exists. The soft delete, by contrast, takes the account out of the list.
  EXPECT_EQ(StoredList("teams", "team", "members"), (std::vector<std::string>{"member", "owner"}));
  EXPECT_TRUE(users_->DeleteByID(ctx_, "member").Is(dao::ErrNotFound));
}

// The soft delete and the updates of the account's teams run in one
// transaction: a failure part way leaves the account and its teams as they were.
TEST_F(AccountsDAOsTest, SoftDeleteIsOneTransaction) {
  StoredUser("owner");
  StoredUser("leaving");
  StoredTeam("team", "owner", {"leaving"});

  // The account's own update passes, the team's fails.
  FailPoint(R"({"skip": 1})", R"("failCommands": ["update"], "errorCode": 2)");
  EXPECT_TRUE(users_->DeleteSoftlyByID(ctx_, "leaving", "admin"));
  // The fail point has to be off before the same delete is tried again below, or its later updates
  // would fail too.
  FailPointOff();
  // The mark that had already been written must be rolled back with the transaction, and the
  // member list must be unchanged.
  EXPECT_FALSE(Has(Doc("users", "leaving")->get(), "deletedAt"));
  EXPECT_EQ(StoredList("teams", "team", "members"), (std::vector<std::string>{"leaving", "owner"}));

  ASSERT_FALSE(users_->DeleteSoftlyByID(ctx_, "leaving", "admin"));
  EXPECT_TRUE(Has(Doc("users", "leaving")->get(), "deletedAt"));
  // Only the deleted account leaves the list; the owner stays.
  EXPECT_EQ(StoredList("teams", "team", "members"), (std::vector<std::string>{"owner"}));
  EXPECT_TRUE(users_->DeleteSoftlyByID(ctx_, "nobody", "admin").Is(dao::ErrNotFound));
}

// A new team's owner becomes a member (appended, in the caller's record too);
// members already holding the owner, a team without owner, and updates add nobody.
TEST_F(AccountsDAOsTest, TeamOwnerIsAMember) {
  // The accounts are stored before the teams because the loop below reads each member's own
  // "teams" list.
  for (const char* id : {"A", "B", "C"}) StoredUser(id);
  // Here "members" is what the caller passes and "stored" is what must be in the database
  // afterwards, in that order.
  struct Case {
    const char* team;
    const char* owner;
    std::vector<std::string> members, stored;
  };
  // For t1 the owner A goes to the end of {"B"}, giving {"B", "A"}. In t2 A is already listed, so
  // neither order nor length changes. The empty owner of t3 adds nobody, and t4 gets a new list
  // holding A alone.
  const std::vector<Case> cases = {
      {"t1", "A", {"B"}, {"B", "A"}},
      {"t2", "A", {"A", "B"}, {"A", "B"}},
      {"t3", "", {"B"}, {"B"}},
      {"t4", "A", {}, {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.team);
    model::Team t = StoredTeam(c.team, c.owner, c.members);
    EXPECT_EQ(t.MemberUserIDs.value_or(std::vector<std::string>{}), c.stored);
    EXPECT_EQ(StoredList("teams", c.team, "members"), c.stored);
    for (const std::string& member : c.stored) {
      // Membership is kept on both sides, so each account in the final list, an appended owner
      // included, must also list the team.
      auto teams = StoredList("users", member, "teams");
      EXPECT_NE(std::find(teams.begin(), teams.end(), c.team), teams.end()) << member;
    }
  }
  // t3 has the single member B. Giving it the owner C through an update changes the owner but not
  // the members, so code that needs C as a member has to add it explicitly.
  model::Team t = *teams_->FindByID(ctx_, "t3");
  t.OwnerUserID = "C";
  t.UpdatedByUserID = "C";
  ASSERT_FALSE(teams_->Update(ctx_, t));
  EXPECT_EQ(StoredList("teams", "t3", "members"), (std::vector<std::string>{"B"}));
  EXPECT_EQ(Text(Doc("teams", "t3")->get(), "updatedBy"), "C");
}

// A team create that the driver runs again after a conflict stores the state
// of one run: the owner appended once, the team in each member's list once.
TEST_F(AccountsDAOsTest, RetriedTeamCreateStoresOneRun) {
  StoredUser("A");
  StoredUser("B");
  // Only the first update command fails, and its label tells the driver that the whole transaction
  // may be run again. The second run meets no failure, so StoredTeam sees a successful create.
  FailPoint(R"({"times": 1})",
            R"("failCommands": ["update"], "errorCode": 112, "errorLabels": ["TransientTransactionError"])");
  model::Team t = StoredTeam("team", "A", {"B"});
  FailPointOff();
  // If the second run started from the record as the first had changed it and appended again, the
  // list would be {"B", "A", "A"}.
  EXPECT_EQ(t.MemberUserIDs.value_or(std::vector<std::string>{}), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(StoredList("teams", "team", "members"), (std::vector<std::string>{"B", "A"}));
  // Each account's list must hold the team once, with no trace of the run that was rolled back.
  EXPECT_EQ(StoredList("users", "A", "teams"), std::vector<std::string>{"team"});
  EXPECT_EQ(StoredList("users", "B", "teams"), std::vector<std::string>{"team"});
}

TEST_F(AccountsDAOsTest, TeamListConditions) {
  for (const char* id : {"A", "B", "C"}) StoredUser(id);
  // After create the members are {"B", "A"} here and {"C", "B"} for owned-by-B, since the owners
  // are appended. The expected lists below depend on that.
  StoredTeam("owned-by-A", "A", {"B"}, "alpha");
  StoredTeam("owned-by-B", "B", {"C"}, "beta");
  StoredTeam("no-owner", "", {"A"}, "gamma");
  // This team has neither a name nor an owner key, so it answers the "{{nil}}" conditions on both.
  InsertRaw("teams", R"({"_id": "nameless", "members": ["C"]})");
  // It shares its name and owner with owned-by-A, so the "name" and "owner" cases would return it
  // too if lists did not leave deleted teams out.
  StoredTeam("deleted", "A", {}, "alpha");
  ASSERT_FALSE(teams_->DeleteSoftlyByID(ctx_, "deleted", "A"));
  using F = dao::TeamFilter;
  // The team created with the owner "" is found by "{{nil}}" alongside the one without the key.
  // Owner-or-member A finds owned-by-A and also no-owner, where A is only a member. Owner B with
  // owner-or-member C leaves owned-by-B; nameless has C as a member but no owner. Owner A with C
  // gives nothing, as C is not in owned-by-A.
  ExpectListed<dao::TeamsDAO, F>(*teams_, {
      {"nothing set", [](F&) {}, {"nameless", "no-owner", "owned-by-A", "owned-by-B"}},
      {"id", [](F& f) { f.ID = "owned-by-B"; }, {"owned-by-B"}},
      {"name", [](F& f) { f.Name = "alpha"; }, {"owned-by-A"}},
      {"name {{nil}}", [](F& f) { f.Name = dao::kNilValue; }, {"nameless"}},
      {"owner", [](F& f) { f.OwnerUserID = "A"; }, {"owned-by-A"}},
      {"owner {{nil}}", [](F& f) { f.OwnerUserID = dao::kNilValue; }, {"nameless", "no-owner"}},
      {"owner or member", [](F& f) { f.OwnerOrMemberOfUserID = "A"; }, {"no-owner", "owned-by-A"}},
      {"owner and owner-or-member", [](F& f) { f.OwnerUserID = "B", f.OwnerOrMemberOfUserID = "C"; },
       {"owned-by-B"}},
      {"owner and owner-or-member, disjoint", [](F& f) { f.OwnerUserID = "A", f.OwnerOrMemberOfUserID = "C"; }, {}},
  });
  // Finding by id still returns a deleted team, so the caller tells it apart by DeletedAt.
  auto deleted = teams_->FindByID(ctx_, "deleted");
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_TRUE(deleted->DeletedAt.has_value());
}

// Deleting a team takes it from its members and hands what it owned to the
// deleting account.
TEST_F(AccountsDAOsTest, TeamSoftDeleteReleasesMembersAndHandsOverItsRecords) {
  StoredUser("A");
  StoredUser("B");
  StoredTeam("team", "A", {"B"});
  // The records name the team as owner, and the update below makes the team list them, so both
  // sides of the link exist before the delete.
  InsertRaw("devices", R"({"_id": "d1", "ownerTeam": "team"})");
  InsertRaw("facilities", R"({"_id": "f1", "ownerTeam": "team"})");
  model::Team t = *teams_->FindByID(ctx_, "team");
  t.DeviceIDs = std::vector<std::string>{"d1"};
  t.FacilityIDs = std::vector<std::string>{"f1"};
  t.UpdatedByUserID = "A";
  ASSERT_FALSE(teams_->Update(ctx_, t));

  // B deletes a team that A owns, so the new owner checked below can only come from the deleting
  // account and not from the team's former owner.
  ASSERT_FALSE(teams_->DeleteSoftlyByID(ctx_, "team", "B"));
  EXPECT_TRUE(StoredList("users", "A", "teams").empty());
  EXPECT_TRUE(StoredList("users", "B", "teams").empty());
  // The team key must be gone, not merely emptied, and the user key must be set; otherwise a
  // record would have two owners or none.
  for (const auto& [coll, id] : {std::pair{"devices", "d1"}, std::pair{"facilities", "f1"}}) {
    auto doc = Doc(coll, id);
    EXPECT_FALSE(Has(doc->get(), "ownerTeam")) << coll;
    EXPECT_EQ(Text(doc->get(), "ownerUser"), "B") << coll;
  }
  // The team's own document remains, marked with who deleted it.
  EXPECT_EQ(Text(Doc("teams", "team")->get(), "deletedBy"), "B");
  EXPECT_TRUE(teams_->DeleteSoftlyByID(ctx_, "nothing", "B").Is(dao::ErrNotFound));
}

TEST_F(AccountsDAOsTest, Invites) {
  StoredUser("A");
  StoredTeam("team", "A", {});
  StoredTeam("other", "A", {});
  // Returns the record after Create, so the caller can see what was filled in, such as the
  // creation time.
  auto invite = [&](std::string id, std::string team, std::string to, std::string by) {
    model::Invite i;
    i.ID = std::move(id);
    i.TeamID = std::move(team);
    i.RecipientEmail = std::move(to);
    i.CreatedByUserID = std::move(by);
    i.Type = "IT_JoinATeam";
    Error err = invites_->Create(ctx_, i);
    EXPECT_FALSE(err) << err.Text();
    return i;
  };
  model::Invite first = invite("i1", "team", "x@e", "A");
  EXPECT_FALSE(first.CreatedAt.IsZero());
  invite("i2", "other", "y@e", "A");
  // No account B is stored in this test, and the create is still expected to pass. The team is the
  // reference that is checked, as the orphan below shows.
  invite("i3", "team", "y@e", "B");
  invite("i4", "team", "x@e", "A");
  // i4 has the same team, recipient and creator as i1, so the case that sets all three conditions
  // returns i1 alone only because the deleted invite is left out.
  ASSERT_FALSE(invites_->DeleteSoftlyByID(ctx_, "i4", "A"));
  EXPECT_EQ(Text(Doc("invites", "i1")->get(), "type"), "IT_JoinATeam");

  model::Invite orphan;
  orphan.TeamID = "no-such-team";
  // An invite to a team that does not exist is refused with the foreign-key error rather than
  // stored.
  EXPECT_TRUE(invites_->Create(ctx_, orphan).Is(dao::ErrForeignKeyNotFound));

  using F = dao::InviteFilter;
  // Unlike a team's owner, an invite's team has no missing-key form: "{{nil}}" is compared as an
  // ordinary id, which no invite here holds.
  ExpectListed<dao::InvitesDAO, F>(*invites_, {
      {"nothing set", [](F&) {}, {"i1", "i2", "i3"}},
      {"creator", [](F& f) { f.CreatedByUserID = "B"; }, {"i3"}},
      {"recipient", [](F& f) { f.RecipientEmail = "y@e"; }, {"i2", "i3"}},
      {"team", [](F& f) { f.TeamID = "team"; }, {"i1", "i3"}},
      {"type", [](F& f) { f.Type = "IT_JoinATeam"; }, {"i1", "i2", "i3"}},
      {"all of them", [](F& f) { f.TeamID = "team", f.RecipientEmail = "x@e", f.CreatedByUserID = "A"; }, {"i1"}},
      {"{{nil}} is a text", [](F& f) { f.TeamID = dao::kNilValue; }, {}},
  });
  // As with teams, finding by id returns the deleted invite, here with the account that deleted
  // it.
  auto deleted = invites_->FindByID(ctx_, "i4");
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_EQ(deleted->DeletedByUserID, "A");
  EXPECT_TRUE(invites_->FindByID(ctx_, "nothing").error().Is(dao::ErrNotFound));
}

}  // namespace
}  // namespace fendal::mongo
