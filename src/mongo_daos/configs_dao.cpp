// Device configurations: each distinct content stored once, under its
// content hash ("hash", unique, soft-deleted ones included).
#include "dao/errors.h"
#include "model/automation.h"
#include "model/bson_codec.h"
#include "mongo_daos/constructors.h"
#include "mongo/indexes.h"
#include "mongo/stored_record.h"
#include "odm/mongo.h"

namespace fendal::mongo {
namespace {

// Shared by both look-ups. The outer result carries a failed query and the inner optional an
// absent document, which becomes ErrNotFound. The filter is used as given, with no condition on
// "deletedAt", so softly deleted configurations are found too. A document that does not decode is
// logged by FromStored and its error returned.
Result<model::Config> FindOneConfig(const Context& ctx, const Pool& db, const Bson& filter) {
  auto conn = db.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  auto found = conn->FindOne(model::CollectionOf<model::Config>(), filter);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return dao::ErrNotFound;
  model::Config config;
  if (Error err = FromStored((*found)->get(), &config)) return err;
  return config;
}

class MongoDeviceConfigsDAO final : public dao::ConfigsDAO {
 public:
  // Keeps a reference to the pool, so the pool must outlive this object.
  explicit MongoDeviceConfigsDAO(const Pool& db) : db_(db) {}

  // A hash already stored fails on the unique index with the database's
  // duplicate-key error.
  Error Create(const Context& ctx, model::Config& config) override {
    return db_.WithTransaction(ctx, [&](const Conn& conn) { return odm::mongo::Create(conn, config); });
  }

  // Marks the document instead of removing it, so its hash stays taken in the unique index and the
  // same content cannot be created again. The filter does not exclude deleted documents: a second
  // delete succeeds and overwrites the time and the account of the first.
  Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) override {
    return db_.WithTransaction(ctx, [&](const Conn& conn) -> Error {
      Bson filter;
      filter.Text("_id", id);
      // Only absence stops the delete; the update below reports any other
      // trouble itself.
      if (auto found = conn.FindOne(model::CollectionOf<model::Config>(), filter); found.ok() && !found->has_value())
        return dao::ErrNotFound;
      Bson update;
      update.Document("$set", [&](BsonWriter& s) {
        s.DateTime("deletedAt", model::Time::Now()).Text("deletedBy", deleted_by_user_id);
      });
      auto updated = conn.UpdateOne(model::CollectionOf<model::Config>(), filter, update);
      if (!updated.ok()) return updated.error();
      // Tests matched rather than modified, because the question is whether the document still
      // existed when the update ran.
      return updated->matched == 0 ? dao::ErrNotFound : Error();
    });
  }

  Result<model::Config> FindByHash(const Context& ctx, const model::Bytes& hash) override {
    Bson filter;
    // The 4 is the length of "hash". MongoDB compares the subtype of binary values as well as
    // their bytes, so a hash stored under another subtype would not match. The append returns
    // false when the value does not fit in a BSON document.
    if (!bson_append_binary(filter.get(), "hash", 4, BSON_SUBTYPE_BINARY, hash.data(),
                            static_cast<uint32_t>(hash.size())))
      return Error::New("the hash is too large for a query");
    return FindOneConfig(ctx, db_, filter);
  }

  Result<model::Config> FindByID(const Context& ctx, const std::string& id) override {
    Bson filter;
    filter.Text("_id", id);
    return FindOneConfig(ctx, db_, filter);
  }

 private:
  const Pool& db_;
};

}  // namespace

Result<std::unique_ptr<dao::ConfigsDAO>> NewConfigsDAO(const Context& ctx, const Pool& db) {
  // The unique index on "hash" is what keeps each content stored once; Create makes no look-up of
  // its own before inserting.
  static const std::vector<IndexModel> indexes = {Index("agent"), Index("deletedAt"), Index("hash").Unique()};
  if (Error err = EnsureKindIndexes(ctx, db, model::CollectionOf<model::Config>(), indexes, "device config"))
    return err;
  return std::make_unique<MongoDeviceConfigsDAO>(db);
}

}  // namespace fendal::mongo
