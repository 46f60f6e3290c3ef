// SSH public keys: each fingerprint and each public key stored once, softly
// deleted keys included.
#include "model/accounts.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/find_one_by.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

// Lists can narrow by creator only. BuildQuery applies this row after its own "deletedAt" null
// test, because kSshKeys leaves lists_deleted false.
constexpr Condition<dao::SshKeyFilter> kSshKeyConditions[] = {
    Equals<&dao::SshKeyFilter::CreatedByUserID>("createdBy"),
};

constexpr KindSpec<model::SshKey, dao::SshKeyFilter> kSshKeys{
    .decode_failure = "Failed decoding SSH Key",
    .conditions = kSshKeyConditions,
};

// The base class supplies create, update, soft delete, lists and the look-up by id; only the
// fingerprint look-up is added.
class MongoSshKeysDAO final : public StandardMongoDAO<dao::SshKeysDAO> {
 public:
  using StandardMongoDAO::StandardMongoDAO;

  Result<model::SshKey> FindByFingerprint(const Context& ctx, const std::string& fingerprint) override {
    return shape::FindOneBy(db_, spec_, ctx, "fingerprint", fingerprint);
  }
};

}  // namespace

Result<std::unique_ptr<dao::SshKeysDAO>> NewSshKeysDAO(const Context& ctx, const Pool& db) {
  // Neither unique index is partial, so a softly deleted key still occupies its fingerprint and
  // public key.
  static const IndexModel kIndexes[] = {Index("createdBy"), Index("deletedAt"), Index("fingerprint").Unique(),
                                        Index("publicKey").Unique()};
  // On failure no DAO is returned, so no write goes through one without these indexes.
  if (Error err = EnsureKindIndexes(ctx, db, kSshKeys.collection(), kIndexes, "ssh key")) return err;
  return std::make_unique<MongoSshKeysDAO>(db, kSshKeys);
}

}  // namespace fendal::mongo
