// The Redfish data a device reports: one document per device and kind, whose
// id is the device id, inserted when absent and otherwise replaced whole.
#include "dao/errors.h"
#include "model/bson_codec.h"
#include "model/redfish.h"
#include "mongo_daos/constructors.h"
#include "mongo/map_keys.h"
#include "mongo/storage_logger.h"
#include "odm/mongo.h"

namespace fendal::mongo {
namespace {

// What differs between the two kinds.
template <class T>
struct RedfishKind {
  std::string_view lookup_failure;  // "Failed looking for existing redfish ..."
  std::string_view inserted;        // "Inserted redfish ..."
  std::string_view updated;         // "Updated redfish ..."
  // Both hooks stay null for a kind without such maps, so callers test them before each call.
  void (*escape)(T&) = nullptr;     // the free-form maps' keys for storage
  void (*unescape)(T&) = nullptr;

  std::string_view collection() const { return model::CollectionOf<T>(); }
};

// Contract is the interface to implement and T its record type; the RedfishKind passed in supplies
// the texts and hooks that differ.
template <class Contract, class T>
class MongoRedfishDAO final : public Contract {
 public:
  MongoRedfishDAO(const Pool& db, const RedfishKind<T>& kind) : db_(db), kind_(kind) {}

  Result<T> FindByID(const Context& ctx, const std::string& id) override {
    auto conn = db_.Acquire(ctx);
    if (!conn.ok()) return conn.error();
    T record;
    if (Error err = odm::mongo::FindByID(*conn, record, id)) return err;
    // Reached only after a successful read, so the caller sees map keys as they were before
    // escaping.
    if (kind_.unescape) kind_.unescape(record);
    return record;
  }

  // Looks for the device's document, then inserts or replaces it. Both steps share one
  // transaction, so the choice and the write belong together.
  Error Upsert(const Context& ctx, T& record) override {
    if (record.ID.empty()) return Error::New("A device id is required");
    const log::Logger logger = StorageLogger().WithField("device", record.ID);
    return db_.WithTransaction(ctx, [&](const Conn& conn) -> Error {
      // Set on the caller's record, where it stays even if a later step fails.
      record.UpdatedAt = model::Time::Now();
      Bson filter, projection;
      filter.Text("_id", record.ID);
      // Only the document's presence matters, so the lookup fetches the id and not the whole
      // report.
      projection.Int32("_id", 1);
      auto found = conn.FindOne(kind_.collection(), filter, &projection);
      if (!found.ok()) {
        dao::LogDaoError(logger, found.error(), kind_.lookup_failure);
        return found.error();
      }
      const bool present = found->has_value();
      // Escaping changes the caller's record in place, just long enough to encode it: an OEM key
      // "a.b" is stored with its full stop escaped and is "a.b" again after the unescape below.
      if (kind_.escape) kind_.escape(record);
      auto doc = model::EncodeToDoc(record);
      // Comes before the check of doc, so the record is restored even when encoding failed.
      if (kind_.unescape) kind_.unescape(record);
      if (!doc.ok()) return doc.error();
      // A replacement keeps nothing of the old document but its id: a field stored last time and
      // missing from this report is gone.
      auto written = present ? conn.ReplaceOne(kind_.collection(), filter, doc->get())
                             : conn.InsertOne(kind_.collection(), doc->get());
      if (!written.ok()) return written.error();
      logger.Debug(present ? kind_.updated : kind_.inserted);
      return {};
    });
  }

 private:
  const Pool& db_;
  // Held by reference, so the kind must outlive the DAO; the constants below last as long as the
  // program.
  const RedfishKind<T>& kind_;
};

// The lambdas capture nothing, which lets them convert to the plain function pointers of
// RedfishKind.
constexpr RedfishKind<model::RedfishComputerSystem> kComputerSystems{
    .lookup_failure = "Failed looking for existing redfish computer system",
    .inserted = "Inserted redfish computer system",
    .updated = "Updated redfish computer system",
    .escape = [](model::RedfishComputerSystem& r) { EncodeMapForStorage(r.OEM); },
    .unescape = [](model::RedfishComputerSystem& r) { DecodeMapFromStorage(r.OEM); },
};

constexpr RedfishKind<model::RedfishEthernetInterfaces> kEthernetInterfaces{
    .lookup_failure = "Failed looking for existing redfish ethernet interfaces",
    .inserted = "Inserted redfish ethernet interfaces",
    .updated = "Updated redfish ethernet interfaces",
};

}  // namespace

// No index step is needed: both operations look up by "_id", which MongoDB indexes itself.
Result<std::unique_ptr<dao::RedfishComputerSystemsDAO>> NewRedfishComputerSystemsDAO(const Context&,
                                                                                     const Pool& db) {
  return std::make_unique<MongoRedfishDAO<dao::RedfishComputerSystemsDAO, model::RedfishComputerSystem>>(
      db, kComputerSystems);
}

Result<std::unique_ptr<dao::RedfishEthernetInterfacesDAO>> NewRedfishEthernetInterfacesDAO(const Context&,
                                                                                           const Pool& db) {
  return std::make_unique<MongoRedfishDAO<dao::RedfishEthernetInterfacesDAO, model::RedfishEthernetInterfaces>>(
      db, kEthernetInterfaces);
}

}  // namespace fendal::mongo
