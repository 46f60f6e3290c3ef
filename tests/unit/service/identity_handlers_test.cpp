// The handlers of accounts, API keys, invites, linked accounts, roles, SSH
// keys and teams over in-memory fakes: their texts and statuses, and what
// each one does beyond its shape.
#include <gtest/gtest.h>

#include "support/handler_fixture.h"

namespace fendal::service::testing {
namespace {

using ::grpc::StatusCode;

// Adds nothing to HandlerTest but a name for the suite. gtest builds a new fixture for each test,
// so fakes, faults, captured lines and the lazily started server do not carry over from one test
// to the next.
class IdentityHandlersTest : public HandlerTest {};

// Each row names the method called, the store operation made to fail and the text expected in the
// log. Updates have two rows because they read with FindByID before they write with Update, and
// the two failures are logged under different texts. Deletes have a row for the deletion only,
// since a failing look-up does not stop them. The whole line is compared, so even "API key"
// against "api key" matters.
TEST_F(IdentityHandlersTest, StoreFailuresAreLoggedUnderEachHandlersText) {
  ExpectFailureTexts({
      {"CreateAccount", "Create", "Failed creating new account"},
      {"FindAccount", "FindByID", "Failed finding account"},
      {"FindAccounts", "FindAllWhere", "Failed finding accounts"},
      {"UpdateAccount", "FindByID", "Failed finding account"},
      {"UpdateAccount", "Update", "Failed updating account"},
      {"DeleteAccount", "DeleteSoftlyByID", "Failed deleting account"},
      {"CreateApiKey", "Create", "Failed creating new API key"},
      {"FindApiKey", "FindByID", "Failed finding API key"},
      {"FindApiKeys", "FindAllWhere", "Failed finding API keys"},
      {"UpdateApiKey", "FindByID", "Failed finding api key"},
      {"UpdateApiKey", "Update", "Failed updating api key"},
      {"DeleteApiKey", "DeleteSoftlyByID", "Failed deleting API key"},
      {"CreateInvite", "Create", "Failed creating new invite"},
      {"FindInvite", "FindByID", "Failed finding invite"},
      {"FindInvites", "FindAllWhere", "Failed finding invites"},
      {"DeleteInvite", "DeleteSoftlyByID", "Failed deleting invite"},
      {"CreateLinkedAccount", "Create", "Failed creating new linkedAccount"},
      {"FindLinkedAccount", "FindByID", "Failed finding linked account"},
      {"FindLinkedAccounts", "FindAllWhere", "Failed finding linked accounts"},
      {"UpdateLinkedAccount", "FindByID", "Failed finding linked account"},
      {"UpdateLinkedAccount", "Update", "Failed updating linked account"},
      {"DeleteLinkedAccount", "DeleteSoftlyByID", "Failed deleting linked account"},
      {"CreateRole", "Create", "Failed creating new role"},
      {"FindRole", "FindByID", "Failed finding role"},
      {"FindRoles", "FindAllWhere", "Failed finding roles"},
      {"UpdateRole", "FindByID", "Failed finding role"},
      {"UpdateRole", "Update", "Failed updating role"},
      {"DeleteRole", "DeleteSoftlyByID", "Failed deleting role"},
      {"CreateSshKey", "Create", "Failed creating new SSH key"},
      {"FindSshKey", "FindByID", "Failed finding ssh key"},
      {"FindSshKeys", "FindAllWhere", "Failed finding all SSH keys"},
      {"UpdateSshKey", "FindByID", "Failed finding ssh key"},
      {"UpdateSshKey", "Update", "Failed updating ssh key"},
      {"DeleteSshKey", "DeleteSoftlyByID", "Failed deleting ssh key"},
      {"CreateTeam", "Create", "Failed creating new team"},
      {"FindTeam", "FindByID", "Failed finding team"},
      {"FindTeams", "FindAllWhere", "Failed finding all teams"},
      {"UpdateTeam", "FindByID", "Failed finding team"},
      {"UpdateTeam", "Update", "Failed updating team"},
      {"DeleteTeam", "DeleteSoftlyByID", "Failed deleting team"},
  });
}

TEST_F(IdentityHandlersTest, UnknownIDsAndMissingMessages) {
  // Find and update answer the store's not-found, delete its own text;
  // nothing is logged.
  ExpectNotFound({
      {"FindAccount", "not found"},          {"UpdateAccount", "not found"},
      {"DeleteAccount", "No such account"},  {"DeleteApiKey", "No such API key"},
      {"DeleteInvite", "No such invite"},    {"DeleteLinkedAccount", "No such linked account"},
      {"DeleteRole", "No such role"},        {"DeleteSshKey", "No such ssh Key"},
      {"DeleteTeam", "No such team"},        {"FindSshKey", "not found"},
      {"UpdateLinkedAccount", "not found"},  {"UpdateTeam", "not found"},
  });
  // The requests are cleared first, so an update arrives without an id as well. The refusal has to
  // come before the first look-up, because the count of store operations must not move.
  ExpectMissingMessageRefused({"CreateAccount", "UpdateAccount", "CreateInvite", "UpdateApiKey", "UpdateTeam",
                               "UpdateLinkedAccount", "CreateSshKey"});
}

// The first create sends no id and reads the stored one back from the answer; the second sends
// that id again to provoke the duplicate.
TEST_F(IdentityHandlersTest, CreateAnswersWhatWasStoredAndADuplicateIDFailsInTheStore) {
  pb::CreateRoleRequest req;
  req.mutable_role()->set_name("admin");
  pb::CreateRoleResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().CreateRole(ctx.get(), req, &resp).ok());
  ASSERT_EQ(roles.records.size(), 1u);
  EXPECT_EQ(resp.role().id(), roles.records[0].ID);
  EXPECT_EQ(resp.role().name(), "admin");
  // The request carries no creation time and a running clock could not match an exact second, so
  // the value must come from a fixed time on the serving side.
  EXPECT_EQ(resp.role().created_at().seconds(), 1700000000);

  req.mutable_role()->set_id(resp.role().id());
  // A ClientContext serves one call only, hence the second one.
  auto again = Ctx();
  ::grpc::Status s = Stub().CreateRole(again.get(), req, &resp);
  EXPECT_EQ(s.error_code(), StatusCode::INTERNAL);
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start of the line is compared, which leaves the store's wording of the duplicate
  // error open.
  EXPECT_EQ(lines[0].rfind("level=error msg=\"Failed creating new role\"", 0), 0u) << lines[0];
}

// The store's duplicate-key error quotes the key; the caller, who sent it,
// gets the error whole, the log line gets it without the key.
TEST_F(IdentityHandlersTest, AStoreErrorQuotingAnApiKeyIsLoggedWithoutTheKey) {
  // The error as the store gives it, with the key between plain quotes. It must reach the caller
  // unchanged.
  const std::string quoted = "E11000 duplicate key error collection: fendal.apiKeys index: key_1 dup key: { key: "
                             "\"pk-live-Secret123\" }";
  // The same error as the log line shows it: the key gives way to [secret], the quotes around it
  // stay, and each is preceded by a backslash because the logger puts the error inside a quoted
  // value.
  const std::string shown = "E11000 duplicate key error collection: fendal.apiKeys index: key_1 dup key: { key: "
                            "\\\"[secret]\\\" }";
  for (const auto& [op, text] : {std::pair{"Create", "Failed creating new API key"},
                                 std::pair{"Update", "Failed updating api key"}}) {
    // The update needs a stored k1, or its look-up would answer not found before the failing
    // Update is reached.
    api_keys.Reset({"k1"});
    faults.next[op] = Error::New(quoted);
    auto ctx = Ctx();
    ::grpc::Status s;
    // The two operations have different request and response types, so each branch makes its own
    // call and only the status is shared with the checks below.
    if (std::string(op) == "Create") {
      pb::CreateApiKeyRequest req;
      req.mutable_api_key()->set_private_key("pk-live-Secret123");
      pb::CreateApiKeyResponse resp;
      s = Stub().CreateApiKey(ctx.get(), req, &resp);
    } else {
      pb::UpdateApiKeyRequest req;
      req.mutable_api_key()->set_id("k1");
      req.mutable_api_key()->set_private_key("pk-live-Secret123");
      pb::UpdateApiKeyResponse resp;
      s = Stub().UpdateApiKey(ctx.get(), req, &resp);
    }
    EXPECT_EQ(s.error_code(), StatusCode::INTERNAL) << op;
    EXPECT_EQ(s.error_message(), quoted) << op;
    auto lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u) << op;
    // Comparing the full line proves both that the key is gone and that the rest of the store's
    // text is still there for whoever reads the log.
    EXPECT_EQ(lines[0], std::string("level=error msg=\"") + text + "\" component=StoreGrpcServer error=\"" + shown +
                            "\"\n");
  }
  // Other kinds keep the store's text in their lines.
  ssh_keys.Reset({});
  faults.next["Create"] = Error::New("E11000 dup key: { publicKey: \"ssh-ed25519 AAAA\" }");
  pb::CreateSshKeyRequest req;
  req.mutable_ssh_key()->set_public_key("ssh-ed25519 AAAA");
  pb::CreateSshKeyResponse resp;
  auto ctx = Ctx();
  EXPECT_EQ(Stub().CreateSshKey(ctx.get(), req, &resp).error_code(), StatusCode::INTERNAL);
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  // Searches for the value without its quotes, since those are escaped in the line and the
  // original text would not be found as it stands.
  EXPECT_NE(lines[0].find("ssh-ed25519 AAAA"), std::string::npos) << lines[0];
}

// A soft delete keeps the record and only marks it, and FindSshKey does not filter marked records
// out. The answer therefore still has the name, together with the time of deletion and the
// deleter, which came from the metadata of the delete call.
TEST_F(IdentityHandlersTest, FindShowsASoftlyDeletedRecord) {
  ssh_keys.Add("k1").Name = "laptop";
  auto del = Ctx({"acting"});
  pb::DeleteSshKeyRequest dreq;
  dreq.set_id("k1");
  pb::DeleteSshKeyResponse dresp;
  ASSERT_TRUE(Stub().DeleteSshKey(del.get(), dreq, &dresp).ok());

  pb::FindSshKeyRequest req;
  req.set_id("k1");
  pb::FindSshKeyResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().FindSshKey(ctx.get(), req, &resp).ok());
  EXPECT_EQ(resp.ssh_key().name(), "laptop");
  EXPECT_TRUE(resp.ssh_key().has_deleted_at());
  EXPECT_EQ(resp.ssh_key().deleted_by_account_id(), "acting");
}

// Each case sends its ids as repeated "currentuserid" metadata values, and the deleter is read
// from the call the fake store recorded. With u1 and u2 sent, the record is "DeleteSoftlyByID r1
// by u1".
TEST_F(IdentityHandlersTest, TheDeleterIsTheFirstCurrentUserIDOfTheCall) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"u1", "u2"}, "u1"},
      {{}, ""},
      {{"", "u2"}, ""},  // an empty first value still counts
  };
  for (const auto& [sent, deleter] : cases) {
    // Puts back an undeleted r1 and empties the recorded calls, which the check below needs
    // because it compares the whole list.
    roles.Reset({"r1"});
    pb::DeleteRoleRequest req;
    req.set_id("r1");
    pb::DeleteRoleResponse resp;
    auto ctx = Ctx(sent);
    ASSERT_TRUE(Stub().DeleteRole(ctx.get(), req, &resp).ok());
    // With no id sent, or an empty first one, the expected entry ends in "by " and a space. The
    // deletion goes ahead without a deleter, and u2 is not used as a fallback.
    EXPECT_EQ(roles.calls, (std::vector<std::string>{"FindByID r1", "DeleteSoftlyByID r1 by " + deleter}));
  }
}

// Only a not-found answer from the look-up ends a delete early. For another error, here "flaky",
// the handler goes on to the deletion, and the call succeeds if that does.
TEST_F(IdentityHandlersTest, ADeleteWhoseLookUpFailsOtherwiseStillDeletes) {
  teams.Reset({"t1"});
  faults.next["FindByID"] = Error::New("flaky");
  pb::DeleteTeamRequest req;
  req.set_id("t1");
  pb::DeleteTeamResponse resp;
  auto ctx = Ctx({"u9"});
  ASSERT_TRUE(Stub().DeleteTeam(ctx.get(), req, &resp).ok());
  // Looks at the last call only, so the test does not depend on whether the failed look-up was
  // recorded.
  EXPECT_EQ(teams.calls.back(), "DeleteSoftlyByID t1 by u9");
  EXPECT_TRUE(teams.records[0].DeletedAt.has_value());
}

// The hard flag chooses the store operation: DeleteByID, which takes no deleter, for a1, and
// DeleteSoftlyByID by "boss" for a2. Both paths look the record up first.
TEST_F(IdentityHandlersTest, DeleteAccountHardRemovesTheAccount) {
  users.Reset({"a1", "a2"});
  for (bool hard : {true, false}) {
    pb::DeleteAccountRequest req;
    req.set_id(hard ? "a1" : "a2");
    req.set_hard(hard);
    pb::DeleteAccountResponse resp;
    auto ctx = Ctx({"boss"});
    ASSERT_TRUE(Stub().DeleteAccount(ctx.get(), req, &resp).ok());
  }
  EXPECT_EQ(users.calls, (std::vector<std::string>{"FindByID a1", "DeleteByID a1", "FindByID a2",
                                                   "DeleteSoftlyByID a2 by boss"}));
  // Of the two accounts a1 is gone, while a2 is still held because a soft delete only marks it.
  ASSERT_EQ(users.records.size(), 1u);
  EXPECT_EQ(users.records[0].ID, "a2");
}

// An update is a replacement, not a merge: the message has just the id and a username, so email,
// its confirmation, first name and password are cleared. A caller that wants to keep a field has
// to send it again.
TEST_F(IdentityHandlersTest, UpdateReplacesEveryMutableField) {
  model::User& stored = users.Add("a1");
  stored.Email = "old@example.com";
  stored.EmailConfirmed = true;
  stored.First = "Old";
  stored.Password = model::Bytes{'h', 'x'};
  stored.Username = "old";
  stored.CreatedAt = model::Time::FromUnix(1600000000);
  pb::UpdateAccountRequest req;
  req.mutable_account()->set_id("a1");
  req.mutable_account()->set_username("new");
  pb::UpdateAccountResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().UpdateAccount(ctx.get(), req, &resp).ok());
  const model::User& now = users.records[0];
  EXPECT_EQ(now.Username, "new");
  EXPECT_EQ(now.Email, "");
  EXPECT_FALSE(now.EmailConfirmed);
  EXPECT_EQ(now.First, "");
  // Accepts a password that is unset as well as one that is present but empty.
  EXPECT_FALSE(now.Password.has_value() && !now.Password->empty());
  EXPECT_EQ(now.CreatedAt, model::Time::FromUnix(1600000000));  // not a content field
  EXPECT_EQ(resp.account().username(), "new");
  // The update time is set on the serving side too, as the request has none, and differs from the
  // 1700000000 expected of a create.
  EXPECT_EQ(resp.account().updated_at().seconds(), 1700000100);
}

// The message claims an updater in both cases, and for an API key that claim is ignored: the
// stored value is the call's current user id, or empty when none is sent.
TEST_F(IdentityHandlersTest, TheUpdaterOfAnApiKeyIsTheActingAccount) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {{{"acting"}, "acting"}, {{}, ""}};
  for (const auto& [sent, updater] : cases) {
    api_keys.Reset({"k1"});
    api_keys.records[0].Description = "old";
    pb::UpdateApiKeyRequest req;
    req.mutable_api_key()->set_id("k1");
    req.mutable_api_key()->set_description("new");
    req.mutable_api_key()->set_updated_by_account_id("claimed");
    pb::UpdateApiKeyResponse resp;
    auto ctx = Ctx(sent);
    ASSERT_TRUE(Stub().UpdateApiKey(ctx.get(), req, &resp).ok());
    EXPECT_EQ(api_keys.records[0].Description, "new");
    EXPECT_EQ(api_keys.records[0].UpdatedByUserID, updater);
  }
  // Elsewhere the message names the updater.
  roles.Reset({"r1"});
  pb::UpdateRoleRequest req;
  req.mutable_role()->set_id("r1");
  req.mutable_role()->set_updated_by_account_id("claimed");
  pb::UpdateRoleResponse resp;
  auto ctx = Ctx({"acting"});
  ASSERT_TRUE(Stub().UpdateRole(ctx.get(), req, &resp).ok());
  // The call had "acting" in its metadata, yet the role keeps the id from the message, so the two
  // kinds must not be given one common rule.
  EXPECT_EQ(roles.records[0].UpdatedByUserID, "claimed");
}

// The account id sent must equal the stored one, and a missing id counts as empty. Because an
// update replaces fields, leaving the id out would clear it, so stored "a" with nothing sent is
// refused, while stored "" with nothing sent changes nothing and passes.
TEST_F(IdentityHandlersTest, ALinkedAccountKeepsItsAccount) {
  struct Case {
    std::string stored;
    std::optional<std::string> sent;
    bool allowed;
  };
  const Case cases[] = {
      {"a", "a", true}, {"a", std::nullopt, false}, {"a", "b", false}, {"a", "", false}, {"", std::nullopt, true},
  };
  for (const auto& c : cases) {
    linked_accounts.Reset({"l1"});
    linked_accounts.records[0].IdentityProvider = "old";
    linked_accounts.records[0].UserID = c.stored;
    pb::UpdateLinkedAccountRequest req;
    req.mutable_linked_account()->set_id("l1");
    req.mutable_linked_account()->set_identity_provider("new");
    // Without a value the field is left untouched, so the table can tell an id that was not set
    // from one set to the empty string.
    if (c.sent) req.mutable_linked_account()->set_account_id(*c.sent);
    pb::UpdateLinkedAccountResponse resp;
    auto ctx = Ctx();
    ::grpc::Status s = Stub().UpdateLinkedAccount(ctx.get(), req, &resp);
    if (c.allowed) {
      EXPECT_TRUE(s.ok()) << s.error_message();
      EXPECT_EQ(linked_accounts.records[0].IdentityProvider, "new");
    } else {
      EXPECT_EQ(s.error_code(), StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(s.error_message(), "Changing the user of a linked account is not supported");
      EXPECT_EQ(linked_accounts.records[0].IdentityProvider, "old");
      // The look-up is the only store call, which shows that the refusal comes after reading the
      // stored account id and before any write.
      EXPECT_EQ(linked_accounts.calls, (std::vector<std::string>{"FindByID l1"}));
      EXPECT_TRUE(TakeLines().empty());
    }
  }
}

// The handler appends the owner to the members when it is missing: owner a with member b is stored
// as b, a. An owner already listed is not added twice and the order sent is kept; without an owner
// the list stays as it is.
TEST_F(IdentityHandlersTest, AnUpdatedTeamListsItsOwnerAmongItsMembers) {
  struct Case {
    std::string owner;
    std::vector<std::string> sent, stored;
  };
  const Case cases[] = {
      {"a", {"b"}, {"b", "a"}},
      {"a", {"a", "b"}, {"a", "b"}},
      {"", {"b"}, {"b"}},
  };
  for (const auto& c : cases) {
    teams.Reset({"t1"});
    pb::UpdateTeamRequest req;
    req.mutable_team()->set_id("t1");
    if (!c.owner.empty()) req.mutable_team()->set_owner_account_id(c.owner);
    for (const auto& m : c.sent) req.mutable_team()->add_member_account_ids(m);
    pb::UpdateTeamResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(Stub().UpdateTeam(ctx.get(), req, &resp).ok());
    // The stored list is optional, so an absent one is compared as an empty list.
    EXPECT_EQ(teams.records[0].MemberUserIDs.value_or(std::vector<std::string>{}), c.stored) << c.owner;
    // The answer has to show the list with the owner added, not the list the caller sent.
    EXPECT_EQ(std::vector<std::string>(resp.team().member_account_ids().begin(),
                                       resp.team().member_account_ids().end()),
              c.stored);
  }
}

// The fake returns both accounts although only a2 has the email asked for, so the filter is
// checked through what the store received. Adding a2 before a1 makes an answer sorted by id fail.
TEST_F(IdentityHandlersTest, ListsPassFilterAndMaskToTheStoreAndAnswerInItsOrder) {
  users.Add("a2").Email = "x@example.com";
  users.Add("a1").Email = "y@example.com";
  pb::FindAccountsRequest req;
  req.mutable_filter()->set_email("x@example.com");
  req.mutable_field_mask()->add_paths("email");
  pb::FindAccountsResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().FindAccounts(ctx.get(), req, &resp).ok());
  ASSERT_EQ(resp.accounts_size(), 2);
  EXPECT_EQ(resp.accounts(0).id(), "a2");
  EXPECT_EQ(resp.accounts(1).id(), "a1");
  ASSERT_TRUE(users.last_filter.has_value());
  EXPECT_EQ(users.last_filter->Email, std::optional<std::string>("x@example.com"));
  // A filter field the caller left out must arrive unset and not as an empty string, which would
  // be a condition of its own.
  EXPECT_FALSE(users.last_filter->Username.has_value());
  // Each path of the field mask becomes a projection entry with the value 1.
  EXPECT_EQ(users.last_projection, (dao::Projection{{"email", 1}}));

  // Without filter and mask: no condition, whole records; the API key's
  // private key reaches the store but never the log.
  pb::FindApiKeysRequest keys;
  keys.mutable_filter()->set_private_key("pk-live-Secret123");
  pb::FindApiKeysResponse keys_resp;
  auto kctx = Ctx();
  ASSERT_TRUE(Stub().FindApiKeys(kctx.get(), keys, &keys_resp).ok());
  EXPECT_EQ(api_keys.last_filter->PrivateKey, std::optional<std::string>("pk-live-Secret123"));
  EXPECT_TRUE(api_keys.last_projection.empty());
  // Takes the lines with the trace entries included, since those describe the request and are
  // where the key would show up; TakeLines would drop them.
  for (const auto& line : TakeAllLines()) EXPECT_EQ(line.find("Secret123"), std::string::npos) << line;
}

// The enum value 1 is turned into its name, prefix included, before it reaches the store, whose
// filter holds the type as a string.
TEST_F(IdentityHandlersTest, FindInvitesMatchesTheTypeByItsFullName) {
  pb::FindInvitesRequest req;
  req.mutable_filter()->set_type(static_cast<pb::InviteType>(1));
  pb::FindInvitesResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().FindInvites(ctx.get(), req, &resp).ok());
  EXPECT_EQ(invites.last_filter->Type, std::optional<std::string>("IT_JoinATeam"));
}

// Calls LogEntry directly with its own log capture, so neither a server nor the handler fixture is
// needed.
TEST(EntryLineTest, SecretsOfAnyLoggedRequestStayOutOfTheLine) {
  fendal::testing::LogCapture logs;
  pb::UpdateAccountRequest account;
  account.mutable_account()->set_username("visible-name");
  account.mutable_account()->set_hashed_password("$2a$10$HashedSecret");
  pb::CreateTokensRequest tokens;
  tokens.set_access_token("AccessSecret");
  tokens.set_refresh_token("RefreshSecret");
  LogEntry("UpdateAccount", account);
  LogEntry("CreateTokens", tokens);
  const auto lines = logs.Take();
  ASSERT_EQ(lines.size(), 2u);
  // Finding the username proves that the line does print request fields; without this the checks
  // below would also pass on a line that printed nothing of the request.
  EXPECT_NE(lines[0].find("visible-name"), std::string::npos) << lines[0];
  for (const auto& l : lines)
    for (const char* secret : {"HashedSecret", "AccessSecret", "RefreshSecret"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

}  // namespace
}  // namespace fendal::service::testing
