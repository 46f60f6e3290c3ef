// API keys: each key text stored once, softly deleted keys included.
#include "model/accounts.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/find_one_by.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

// An unset field adds no condition, so a filter with neither set places no restriction by creator
// or key. A set but empty text is still compared as a value.
constexpr Condition<dao::ApiKeyFilter> kApiKeyConditions[] = {
    Equals<&dao::ApiKeyFilter::CreatedByUserID>("createdBy"),
    Equals<&dao::ApiKeyFilter::PrivateKey>("key"),
};

constexpr KindSpec<model::ApiKey, dao::ApiKeyFilter> kApiKeys{
    .decode_failure = "Failed decoding API Key",
    .conditions = kApiKeyConditions,
};

class MongoApiKeysDAO final : public StandardMongoDAO<dao::ApiKeysDAO> {
 public:
  using StandardMongoDAO::StandardMongoDAO;

  // Looks the key text up under the stored key "key", the one the unique index below covers, so at
  // most one document can match.
  Result<model::ApiKey> FindByKey(const Context& ctx, const std::string& key) override {
    return shape::FindOneBy(db_, spec_, ctx, "key", key);
  }
};

}  // namespace

Result<std::unique_ptr<dao::ApiKeysDAO>> NewApiKeysDAO(const Context& ctx, const Pool& db) {
  // Only "key" is unique; one account may create several keys.
  static const IndexModel kIndexes[] = {Index("createdBy"), Index("deletedAt"), Index("key").Unique()};
  if (Error err = EnsureKindIndexes(ctx, db, kApiKeys.collection(), kIndexes, "api key")) return err;
  return std::make_unique<MongoApiKeysDAO>(db, kApiKeys);
}

}  // namespace fendal::mongo
