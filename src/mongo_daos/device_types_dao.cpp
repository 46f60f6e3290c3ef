// Device types: named by devices; lists show deleted ones too. The soft
// delete stamps the document directly: only a missing document stops it,
// not one that no longer decodes.
#include "dao/errors.h"
#include "model/inventory.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"

namespace fendal::mongo {
namespace {

constexpr Condition<dao::DeviceTypeFilter> kDeviceTypeConditions[] = {
    In<&dao::DeviceTypeFilter::IDs>("_id"),
};

constexpr KindSpec<model::DeviceType, dao::DeviceTypeFilter> kDeviceTypes{
    .decode_failure = "Failed decoding device type",
    .lists_deleted = true,
    .conditions = kDeviceTypeConditions,
};

class MongoDeviceTypesDAO : public StandardMongoDAO<dao::DeviceTypesDAO> {
 public:
  using StandardMongoDAO::StandardMongoDAO;

  Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) override {
    return db_.WithTransaction(ctx, [&](const Conn& conn) -> Error {
      Bson filter;
      filter.Text("_id", id);
      auto found = conn.FindOne(spec_.collection(), filter);
      if (found.ok() && !*found) return dao::ErrNotFound;
      Bson update;
      update.Document("$set", [&](BsonWriter& set) {
        set.DateTime("deletedAt", model::Time::Now()).Text("deletedBy", deleted_by_user_id);
      });
      auto updated = conn.UpdateOne(spec_.collection(), filter, update);
      if (!updated.ok()) return updated.error();
      return updated->matched == 0 ? dao::ErrNotFound : Error();
    });
  }
};

}  // namespace

Result<std::unique_ptr<dao::DeviceTypesDAO>> NewDeviceTypesDAO(const Context&, const Pool& db) {
  return std::make_unique<MongoDeviceTypesDAO>(db, kDeviceTypes);
}

}  // namespace fendal::mongo
