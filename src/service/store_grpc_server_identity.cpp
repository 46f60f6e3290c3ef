// Accounts, API keys, invites, linked accounts, roles, SSH keys and teams.
#include <algorithm>

#include "serde/identity.h"
#include "service/shapes.h"
#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

// Sends each call to a shared shape, with the struct of its record kind telling the shape which
// store, fields and failure texts to use. Four handlers add to that: deleting an account chooses
// between a soft and a final delete, updating an API key passes its own assign step, updating a
// linked account compares the account ids, and updating a team may complete the member list before
// the shape sees the request. Invites have no update.
struct Accounts {
  // The model and the store say User where the messages say Account. The same pair of names
  // returns in UpdateLinkedAccount, which compares the stored UserID with the message's
  // account_id.
  FENDAL_RESOURCE(User, Account, users_dao, account, accounts)
  FENDAL_RESOURCE_FILTER(Account)
  static constexpr Texts kTexts{"Failed creating new account", "Failed finding account",  "Failed finding accounts",
                                "Failed finding account",      "Failed updating account", "No such account",
                                "Failed deleting account"};
};

struct ApiKeys {
  FENDAL_RESOURCE(ApiKey, ApiKey, api_keys_dao, api_key, api_keys)
  FENDAL_RESOURCE_FILTER(ApiKey)
  static constexpr Texts kTexts{"Failed creating new API key", "Failed finding API key",  "Failed finding API keys",
                                "Failed finding api key",      "Failed updating api key", "No such API key",
                                "Failed deleting API key"};
  // The key is unique in the store, whose duplicate-key error quotes it.
  static constexpr auto kSecret = &model::ApiKey::Key;
};

// The two empty texts are those of an update's look-up and write, which no invite handler uses. An
// UpdateInvite added here would need both filled in, or its failures would carry no text.
struct Invites {
  FENDAL_RESOURCE(Invite, Invite, invites_dao, invite, invites)
  FENDAL_RESOURCE_FILTER(Invite)
  static constexpr Texts kTexts{"Failed creating new invite", "Failed finding invite", "Failed finding invites", {}, {},
                                "No such invite",             "Failed deleting invite"};
};

struct LinkedAccounts {
  FENDAL_RESOURCE(LinkedAccount, LinkedAccount, linked_accounts_dao, linked_account, linked_accounts)
  FENDAL_RESOURCE_FILTER(LinkedAccount)
  static constexpr Texts kTexts{"Failed creating new linkedAccount", "Failed finding linked account",
                                "Failed finding linked accounts",    "Failed finding linked account",
                                "Failed updating linked account",    "No such linked account",
                                "Failed deleting linked account"};
};

// No filter is declared for roles, unlike the other six kinds here.
struct Roles {
  FENDAL_RESOURCE(Role, Role, roles_dao, role, roles)
  static constexpr Texts kTexts{"Failed creating new role", "Failed finding role",  "Failed finding roles",
                                "Failed finding role",      "Failed updating role", "No such role",
                                "Failed deleting role"};
};

struct SshKeys {
  FENDAL_RESOURCE(SshKey, SshKey, ssh_keys_dao, ssh_key, ssh_keys)
  FENDAL_RESOURCE_FILTER(SshKey)
  static constexpr Texts kTexts{"Failed creating new SSH key", "Failed finding ssh key",  "Failed finding all SSH keys",
                                "Failed finding ssh key",      "Failed updating ssh key", "No such ssh Key",
                                "Failed deleting ssh key"};
};

struct Teams {
  FENDAL_RESOURCE(Team, Team, teams_dao, team, teams)
  FENDAL_RESOURCE_FILTER(Team)
  static constexpr Texts kTexts{"Failed creating new team", "Failed finding team",  "Failed finding all teams",
                                "Failed finding team",      "Failed updating team", "No such team",
                                "Failed deleting team"};
};

}  // namespace

FENDAL_HANDLER(CreateAccount) { return Create<Accounts>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindAccount) { return Find<Accounts>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindAccounts) { return List<Accounts>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateAccount) { return Update<Accounts>(FENDAL_CALL, req, resp); }
// `hard` removes the account for good; either way the look-up comes first.
FENDAL_HANDLER(DeleteAccount) {
  // This step does the deleting, with the id handed to it by the shape. It captures by reference,
  // so it must run before the handler returns.
  return Delete<Accounts>(FENDAL_CALL, req, resp, [&](const CallInfo& call, const std::string& id) {
    // The acting user is read before the branch but matters to the soft delete alone; the hard
    // delete passes only the id.
    std::string deleter = call.CurrentUserID();
    return req.hard() ? deps_.users_dao->DeleteByID(call.ctx(), id)
                       : deps_.users_dao->DeleteSoftlyByID(call.ctx(), id, deleter);
  });
}

FENDAL_HANDLER(CreateApiKey) { return Create<ApiKeys>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindApiKey) { return Find<ApiKeys>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindApiKeys) { return List<ApiKeys>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateApiKey) {
  // No other update in this group passes an assign step; without it this one would fall back to
  // the shape's default.
  return Update<ApiKeys>(FENDAL_CALL, req, resp, AssignByActingAccount());
}
FENDAL_HANDLER(DeleteApiKey) { return Delete<ApiKeys>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreateInvite) { return Create<Invites>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindInvite) { return Find<Invites>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindInvites) { return List<Invites>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteInvite) { return Delete<Invites>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreateLinkedAccount) { return Create<LinkedAccounts>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindLinkedAccount) { return Find<LinkedAccounts>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindLinkedAccounts) { return List<LinkedAccounts>(FENDAL_CALL, req, resp); }
// A linked account never moves to another account, nor loses its account.
FENDAL_HANDLER(UpdateLinkedAccount) {
  // NoStep fills the place of the assign step, so that the check can follow as the last argument.
  return Update<LinkedAccounts>(FENDAL_CALL, req, resp, NoStep(),
                                [](const model::LinkedAccount& stored, const pb::LinkedAccount& m) {
                                  // The request must repeat the stored account id. With "u1"
                                  // stored, "u1" passes, while "u2" is refused, and so is a
                                  // message that leaves account_id unset, since that reads as an
                                  // empty string.
                                  if (m.account_id() == stored.UserID) return Error();
                                  return Error::Status(code::kPermissionDenied,
                                                       "Changing the user of a linked account is not supported");
                                });
}
FENDAL_HANDLER(DeleteLinkedAccount) { return Delete<LinkedAccounts>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreateRole) { return Create<Roles>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindRole) { return Find<Roles>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindRoles) { return List<Roles>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateRole) { return Update<Roles>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteRole) { return Delete<Roles>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreateSshKey) { return Create<SshKeys>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindSshKey) { return Find<SshKeys>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindSshKeys) { return List<SshKeys>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateSshKey) { return Update<SshKeys>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteSshKey) { return Delete<SshKeys>(FENDAL_CALL, req, resp); }

// The request goes on as it came: only UpdateTeam adds the owner to the members.
FENDAL_HANDLER(CreateTeam) { return Create<Teams>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindTeam) { return Find<Teams>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindTeams) { return List<Teams>(FENDAL_CALL, req, resp); }
// An updated team always lists its owning account among its members.
FENDAL_HANDLER(UpdateTeam) {
  // Without an owner there is nothing to add, and an empty id must not end up among the members. A
  // missing team also goes on as missing, since mutable_team() below would create one.
  if (!req.has_team() || req.team().owner_account_id().empty()) return Update<Teams>(FENDAL_CALL, req, resp);
  const auto& members = req.team().member_account_ids();
  // An owner already listed is not added a second time.
  if (std::find(members.begin(), members.end(), req.team().owner_account_id()) != members.end())
    return Update<Teams>(FENDAL_CALL, req, resp);
  // The owner is added to a copy, so the caller's request stays as it was. The copy lives until
  // the shape has returned.
  pb::UpdateTeamRequest with_owner = req;
  // The owner goes to the end: owner "a" with members "b" and "c" gives "b", "c", "a".
  with_owner.mutable_team()->add_member_account_ids(req.team().owner_account_id());
  return Update<Teams>(FENDAL_CALL, with_owner, resp);
}
FENDAL_HANDLER(DeleteTeam) { return Delete<Teams>(FENDAL_CALL, req, resp); }

}  // namespace fendal::service
