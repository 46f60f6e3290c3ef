#pragma once
// Accounts, API keys, invites, linked accounts, roles, SSH keys and teams.
#include <optional>
#include <vector>

#include "fendal/store/v1/account.pb.h"
#include "fendal/store/v1/api_key.pb.h"
#include "fendal/store/v1/invite.pb.h"
#include "fendal/store/v1/linked_account.pb.h"
#include "fendal/store/v1/role.pb.h"
#include "fendal/store/v1/ssh_key.pb.h"
#include "fendal/store/v1/team.pb.h"
#include "model/accounts.h"
#include "serde/pb.h"
#include "util/error.h"

namespace fendal::serde {

// FromPB: no message is refused with INVALID_ARGUMENT; nothing else fails but
// a timestamp out of range.
Result<model::User> AccountFromPB(const pb::Account* m);
pb::Account AccountToPB(const model::User& r);
PBList<pb::Account> AccountsToPB(const std::vector<model::User>& rs);

Result<model::ApiKey> ApiKeyFromPB(const pb::ApiKey* m);
pb::ApiKey ApiKeyToPB(const model::ApiKey& r);
PBList<pb::ApiKey> ApiKeysToPB(const std::vector<model::ApiKey>& rs);

// The type is stored by its full name; an undeclared number as empty text.
Result<model::Invite> InviteFromPB(const pb::Invite* m);
pb::Invite InviteToPB(const model::Invite& r);
PBList<pb::Invite> InvitesToPB(const std::vector<model::Invite>& rs);

// The identity is always sent, blank when the record's is.
Result<model::LinkedAccount> LinkedAccountFromPB(const pb::LinkedAccount* m);
pb::LinkedAccount LinkedAccountToPB(const model::LinkedAccount& r);
PBList<pb::LinkedAccount> LinkedAccountsToPB(const std::vector<model::LinkedAccount>& rs);

Result<model::Role> RoleFromPB(const pb::Role* m);
pb::Role RoleToPB(const model::Role& r);
PBList<pb::Role> RolesToPB(const std::vector<model::Role>& rs);

Result<model::SshKey> SshKeyFromPB(const pb::SshKey* m);
pb::SshKey SshKeyToPB(const model::SshKey& r);
PBList<pb::SshKey> SshKeysToPB(const std::vector<model::SshKey>& rs);

Result<model::Team> TeamFromPB(const pb::Team* m);
pb::Team TeamToPB(const model::Team& r);
// No team gives no message (a located device may have no team).
std::optional<pb::Team> TeamToPB(const model::Team* r);
PBList<pb::Team> TeamsToPB(const std::vector<model::Team>& rs);

}  // namespace fendal::serde
