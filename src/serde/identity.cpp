/*
 * Converts identity records to and from messages, one macro line per resource, plus an overload
 * for an absent team.
 */
#include "serde/identity.h"

#include "serde/convert.h"

namespace fendal::serde {

FENDAL_UNIFORM_RESOURCE(Account, Accounts, User, "account")
FENDAL_UNIFORM_RESOURCE(ApiKey, ApiKeys, ApiKey, "api_key")
FENDAL_UNIFORM_RESOURCE(Invite, Invites, Invite, "invite")
FENDAL_UNIFORM_RESOURCE(LinkedAccount, LinkedAccounts, LinkedAccount, "linked_account")
FENDAL_UNIFORM_RESOURCE(Role, Roles, Role, "role")
FENDAL_UNIFORM_RESOURCE(SshKey, SshKeys, SshKey, "ssh_key")
FENDAL_UNIFORM_RESOURCE(Team, Teams, Team, "team")

std::optional<pb::Team> TeamToPB(const model::Team* r) {
  if (!r) return std::nullopt;
  // Dereferencing picks the reference overload, so this call does not recurse.
  return TeamToPB(*r);
}

}  // namespace fendal::serde
