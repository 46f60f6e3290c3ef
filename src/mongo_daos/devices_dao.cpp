// Devices. Beyond the common writes: a device placed in a chassis takes that
// chassis's owners, changing or clearing its HAT removes the previous HAT
// document, deleting it frees its MAC addresses and serial number for reuse,
// and a free device can be reserved for a plan in one atomic step that skips
// tainted chassis and everything below them.
#include <bson/bson.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dao/errors.h"
#include "model/bson_codec.h"
#include "model/inventory.h"
#include "mongo/cursor.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"
#include "mongo/storage_logger.h"
#include "mongo/stored_record.h"
#include "odm/mongo.h"

namespace fendal::mongo {
namespace {

using FindAndModifyOpts = Handle<mongoc_find_and_modify_opts_t, mongoc_find_and_modify_opts_destroy>;

// One find-and-modify on `coll`: the first document matching `filter` gets
// `update`; the document after the update, or nullopt when none matched.
Result<std::optional<model::BsonDoc>> FindOneAndUpdate(const Conn& conn, std::string_view coll, const Bson& filter,
                                                       const Bson& update) {
  if (Error err = filter.Check()) return err;
  if (Error err = update.Check()) return err;
  Bson extra;
  if (Error err = conn.AppendCommandOptions(extra.get(), false)) return err;
  FindAndModifyOpts opts(mongoc_find_and_modify_opts_new());
  if (!mongoc_find_and_modify_opts_set_update(opts.get(), update.get()) ||
      !mongoc_find_and_modify_opts_set_flags(opts.get(), MONGOC_FIND_AND_MODIFY_RETURN_NEW) ||
      !mongoc_find_and_modify_opts_append(opts.get(), extra.get()))
    return Error::New("cannot build the find-and-modify options");
  Collection c = conn.GetCollection(coll);
  Bson reply;
  bson_error_t e;
  if (!mongoc_collection_find_and_modify_with_opts(c.get(), filter.get(), opts.get(), reply.ResetForReply(), &e))
    return DriverError(e, reply.get());
  bson_iter_t it;
  if (!bson_iter_init_find(&it, reply.get(), "value") || !BSON_ITER_HOLDS_DOCUMENT(&it))
    return std::optional<model::BsonDoc>();
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t* copy = bson_new_from_data(data, len);
  if (!copy) return Error::New("the find-and-modify reply holds a malformed document");
  return std::optional<model::BsonDoc>(model::BsonDoc(copy));
}

template <class T>
Result<T> Decode(const model::BsonDoc& doc) {
  T record;
  if (Error err = FromStored(doc.get(), &record)) return err;
  return record;
}

// The text under `key`, or nullopt when the key is absent or holds no text.
std::optional<std::string> TextOf(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  uint32_t len = 0;
  const char* text = bson_iter_utf8(&it, &len);
  return std::string(text, len);
}

bool HasKey(const bson_t* doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, key);
}

// A device placed in a chassis takes the chassis's owner pair, empty values
// included. A chassis that is not there gives ErrNoDocuments.
Error CopyChassisOwner(const Conn& conn, model::Device& device) {
  Bson filter, projection;
  filter.Text("_id", device.ChassisID);
  projection.Int32("ownerTeam", 1).Int32("ownerUser", 1);
  auto chassis = conn.FindOne(model::CollectionOf<model::Chassis>(), filter, &projection);
  if (!chassis.ok()) return chassis.error();
  if (!chassis->has_value()) return ErrNoDocuments;
  device.OwnerTeamID = TextOf((*chassis)->get(), "ownerTeam").value_or("");
  device.OwnerUserID = TextOf((*chassis)->get(), "ownerUser").value_or("");
  return {};
}

// After the generic update: a HAT the device no longer names goes for good.
Error RemoveReplacedHat(const Conn& conn, const model::Device& stored, const model::Device& device) {
  if (stored.HatID.empty() || stored.HatID == device.HatID) return {};
  Bson hat;
  hat.Text("_id", stored.HatID);
  auto deleted = conn.DeleteOne(model::CollectionOf<model::Hat>(), hat);
  if (!deleted.ok()) {
    dao::LogDaoError(StorageLogger(), deleted.error(), "Failed cascade deleting hat");
    return deleted.error();
  }
  if (deleted->deleted == 0)
    StorageLogger().WithField("hat", stored.HatID).Error("Failed cascade deleting hat: (no rows deleted)");
  else
    conn.Changed("hat", stored.HatID);
  return {};
}

// After the generic soft delete: the MAC addresses and serial number move
// aside ("_originalMacAddrs", "_originalSerialNumber"), so that a new device
// may take them. A repeated delete finds them gone from their own keys and
// must not write blanks over what the first one kept.
Error KeepAddressesAside(const Conn& conn, const model::Device& stored) {
  Bson filter, projection;
  filter.Text("_id", stored.ID);
  for (const char* key : {"macAddrs", "serialNumber", "_originalMacAddrs", "_originalSerialNumber"})
    projection.Int32(key, 1);
  auto found = conn.FindOne(model::CollectionOf<model::Device>(), filter, &projection);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return dao::ErrNotFound;
  const bson_t* doc = (*found)->get();
  Bson set;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "macAddrs")) {
    if (!bson_append_iter(set.get(), "_originalMacAddrs", -1, &it)) return Error::New("cannot keep the MAC addresses");
  } else if (!HasKey(doc, "_originalMacAddrs")) {
    set.Null("_originalMacAddrs");
  }
  if (auto serial = TextOf(doc, "serialNumber"); serial || !HasKey(doc, "_originalSerialNumber"))
    set.Text("_originalSerialNumber", serial.value_or(""));
  Bson update;
  if (!bson_empty(set.get())) update.Document("$set", set.get());
  update.Document("$unset", [](BsonWriter& u) { u.Text("macAddrs", "").Text("serialNumber", ""); });
  auto updated = conn.UpdateOne(model::CollectionOf<model::Device>(), filter, update);
  if (!updated.ok()) return updated.error();
  if (updated->matched == 0) return dao::ErrNotFound;
  return {};
}

// The ids of the tainted live chassis and of every chassis below them, at any
// depth and soft-deleted ones included. The walk goes level by level with one
// read per level and never reads a chassis twice, so it ends even when the
// "children" lists form a cycle.
Result<std::vector<std::string>> FindTaintedChassisIDs(const Conn& conn) {
  Bson filter, opts;
  filter.Null("deletedAt").Bool("tainted", true);
  opts.Document("projection", [](BsonWriter& p) { p.Int32("_id", 1); });
  auto cursor = conn.Find(model::CollectionOf<model::Chassis>(), filter, opts);
  if (!cursor.ok()) return cursor.error();
  auto tainted = ReadAll<model::Chassis>(conn.ctx(), std::move(*cursor), "Failed decoding chassis");
  if (!tainted.ok()) return tainted.error();

  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::vector<std::string> frontier;
  for (const model::Chassis& c : *tainted)
    if (seen.insert(c.ID).second) {
      out.push_back(c.ID);
      frontier.push_back(c.ID);
    }
  while (!frontier.empty()) {
    Bson level, level_opts;
    level.Document("_id", [&](BsonWriter& w) { w.Texts("$in", frontier); });
    level_opts.Document("projection", [](BsonWriter& p) { p.Int32("children", 1); });
    auto children = conn.Find(model::CollectionOf<model::Chassis>(), level, level_opts);
    if (!children.ok()) return children.error();
    std::vector<std::string> next;
    Error err = ForEach(conn.ctx(), std::move(*children), [&](const bson_t* doc) -> Error {
      bson_iter_t it, child;
      if (!bson_iter_init_find(&it, doc, "children") || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child))
        return {};
      while (bson_iter_next(&child)) {
        if (!BSON_ITER_HOLDS_UTF8(&child)) continue;
        uint32_t len = 0;
        const char* id = bson_iter_utf8(&child, &len);
        std::string child_id(id, len);
        if (seen.insert(child_id).second) {
          out.push_back(child_id);
          next.push_back(std::move(child_id));
        }
      }
      return {};
    });
    if (err) return err;
    frontier = std::move(next);
  }
  return out;
}

using F = dao::DeviceFilter;
constexpr Condition<F> kDeviceConditions[] = {
    EqualsOrNil<&F::AgentID>("agent"),
    EqualsOrNil<&F::AssetTag>("assetTag"),
    Equals<&F::CreatedByUserID>("createdBy"),
    EitherEquals<&F::CreatedByOrOwnerUserID>("createdBy", "ownerUser"),
    EqualsOrNil<&F::ChassisID>("chassis"),
    EqualsOrNil<&F::DeviceTypeID>("deviceType"),
    FieldsMap<&F::Fields>(),
    Equals<&F::ID>("_id"),
    In<&F::IDs>("_id"),
    EqualsOrNil<&F::MacAddr>("macAddrs"),
    EqualsOrNil<&F::Name>("name"),
    EqualsOrNil<&F::OwnerTeamID>("ownerTeam"),
    EqualsOrNil<&F::OwnerUserID>("ownerUser"),
    OwnerPair<&F::OwnerUserIDOrOneOfOwnerTeamIDs>(),
    EqualsOrNil<&F::SerialNumber>("serialNumber"),
};

constexpr KindSpec<model::Device, F> kDeviceKind{
    .decode_failure = "Failed decoding device",
    .conditions = kDeviceConditions,
};

const std::vector<IndexModel>& DeviceIndexes() {
  static const std::vector<IndexModel> indexes = {
      Index("agent"),
      Index("compatiblePlans"),
      Index("createdBy"),
      Index("deletedAt"),
      Index("deviceType"),
      Index("macAddrs").Unique().Partial([](BsonWriter& w) {
        w.Document("macAddrs", [](BsonWriter& t) { t.Text("$type", "array"); });
      }),
      Index("netbootProfile"),
      Index("serialNumber"),
  };
  return indexes;
}

class MongoDevicesDAO final : public StandardMongoDAO<dao::DevicesDAO> {
 public:
  explicit MongoDevicesDAO(const Pool& db) : StandardMongoDAO(db, kDeviceKind) {}

  Error Create(const Context& ctx, model::Device& device) override {
    const shape::BeforeCreate<model::Device> owners = [](const Conn& conn, model::Device& d) {
      return d.ChassisID.empty() ? Error() : CopyChassisOwner(conn, d);
    };
    return shape::Create(db_, spec_, ctx, device, owners);
  }

  Error Update(const Context& ctx, model::Device& device) override {
    model::Device written;
    Error err = db_.WithTransaction(ctx, [&](const Conn& conn) -> Error {
      model::Device stored;
      if (Error err = odm::mongo::FindByID(conn, stored, device.ID)) return err;
      model::Device next = shape::Rebased(stored, device);
      if (!next.ChassisID.empty() && next.ChassisID != stored.ChassisID)
        if (Error err = CopyChassisOwner(conn, next)) return err;
      if (Error err = odm::mongo::Update(conn, stored, next, next.UpdatedByUserID)) return err;
      if (Error err = RemoveReplacedHat(conn, stored, next)) return err;
      written = std::move(next);
      return {};
    });
    if (!err) device = std::move(written);
    return err;
  }

  Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) override {
    return shape::DeleteSoftlyByID(db_, spec_, ctx, id, deleted_by_user_id,
                                   shape::AfterDelete<model::Device>(KeepAddressesAside));
  }

  Result<std::vector<model::Device>> FindAllWhere(const Context& ctx, const dao::DeviceFilter& filter,
                                                  const dao::Projection& projection) override {
    // A look-up by MAC addresses decides alone: one device or an error.
    if (!filter.MacAddrs.empty()) {
      auto device = FindByMacAddr(ctx, filter.MacAddrs);
      if (!device.ok()) return device.error();
      return std::vector<model::Device>{std::move(*device)};
    }
    return shape::FindAllWhere(db_, spec_, ctx, filter, projection);
  }

  // A live device holding the agent wins over deleted ones, which are still
  // answered when no live one is left: the database sorts a missing
  // "deletedAt" first.
  Result<model::Device> FindByAgentID(const Context& ctx, const std::string& agent_id) override {
    Bson filter, opts;
    filter.Text("agent", agent_id);
    opts.Document("sort", [](BsonWriter& s) { s.Int32("deletedAt", 1); }).Int64("limit", 1);
    return FindFirst(ctx, filter, opts);
  }

  Result<model::Device> FindBySerialNumber(const Context& ctx, const std::string& serial_number) override {
    Bson filter, opts;
    filter.Text("serialNumber", serial_number);
    opts.Int64("limit", 1);
    return FindFirst(ctx, filter, opts);
  }

  Result<model::Device> FindByMacAddr(const Context& ctx, const std::vector<std::string>& one_of_mac_addrs) override {
    auto conn = db_.Acquire(ctx);
    if (!conn.ok()) return conn.error();
    // The leading match lets the "macAddrs" index narrow the devices before
    // their lists are unwound; the result is that of the last three stages.
    auto match = [&](BsonWriter& m) {
      m.Null("deletedAt").Document("macAddrs", [&](BsonWriter& in) { in.Texts("$in", one_of_mac_addrs); });
    };
    Bson pipeline, opts;
    pipeline.Array("pipeline", [&](BsonArray& stages) {
      stages.Document([&](BsonWriter& s) { s.Document("$match", match); });
      stages.Document([](BsonWriter& s) { s.Text("$unwind", "$macAddrs"); });
      stages.Document([&](BsonWriter& s) { s.Document("$match", match); });
      stages.Document([](BsonWriter& s) { s.Document("$group", [](BsonWriter& g) { g.Text("_id", "$_id"); }); });
    });
    auto cursor = conn->Aggregate(model::CollectionOf<model::Device>(), pipeline, opts);
    if (!cursor.ok()) return cursor.error();
    std::optional<std::string> id;
    Error err = ForEach(ctx, std::move(*cursor), [&](const bson_t* row) -> Error {
      if (id) return {};  // the first row decides; the rest is drained
      id = TextOf(row, "_id");
      if (!id) return Error::New("a device id of the MAC address look-up is not a text");
      return {};
    });
    if (err) {
      dao::LogDaoError(StorageLogger(), err,
                       "Failed running aggregation pipeline to find a device by one of mac addrs");
      return err;
    }
    if (!id) return dao::ErrNotFound;
    model::Device device;
    if (Error find = odm::mongo::FindByID(*conn, device, *id)) return find;
    return device;
  }

  Result<model::Device> FindByPlanIDAndReserve(const Context& ctx, const std::string& plan_id,
                                               const std::string& user_id) override {
    auto conn = db_.Acquire(ctx);
    if (!conn.ok()) return conn.error();
    auto tainted = FindTaintedChassisIDs(*conn);
    if (!tainted.ok()) return tainted.error();
    Bson filter, update;
    filter.Null("deletedAt")
        .Null("reservedBy")
        .Document("chassis", [&](BsonWriter& w) { w.Texts("$nin", *tainted); })
        .Text("compatiblePlans", plan_id)
        .Document("tainted", [](BsonWriter& w) { w.Array("$in", [](BsonArray& a) { a.Bool(false).Null(); }); });
    update.Document("$set", [&](BsonWriter& s) {
      s.Text("reservedBy", user_id).DateTime("reservedAt", model::Time::Now());
    });
    // One atomic step: "reservedBy" is tested where it is written, so two
    // callers never take the same device.
    auto doc = FindOneAndUpdate(*conn, model::CollectionOf<model::Device>(), filter, update);
    if (!doc.ok()) return doc.error();
    if (!doc->has_value()) return dao::ErrNotFound;
    return Decode<model::Device>(**doc);
  }

  Result<model::Device> Unreserve(const Context& ctx, const std::string& device_id) override {
    auto conn = db_.Acquire(ctx);
    if (!conn.ok()) return conn.error();
    Bson filter, update;
    filter.Text("_id", device_id);
    update.Document("$unset", [](BsonWriter& u) {
      u.Text("reservedAt", "").Text("reservedBy", "").Text("reservedByServiceInstance", "");
    });
    update.Document("$set", [](BsonWriter& s) { s.DateTime("updatedAt", model::Time::Now()); });
    auto doc = FindOneAndUpdate(*conn, model::CollectionOf<model::Device>(), filter, update);
    if (!doc.ok()) return doc.error();
    if (!doc->has_value()) return ErrNoDocuments;
    auto device = Decode<model::Device>(**doc);
    if (!device.ok()) return device.error();
    if (StorageLogger().Enabled(log::Level::Debug))
      StorageLogger().WithField("device", device_id).Debug("Updated device to unreserve it");
    return device;
  }

  // Only the reference and the update time: a concurrent update or
  // reservation of the same device is kept.
  Error UpdateConfigID(const Context& ctx, const std::string& device_id, const std::string& config_id) override {
    auto conn = db_.Acquire(ctx);
    if (!conn.ok()) return conn.error();
    Bson filter, update;
    filter.Text("_id", device_id);
    update.Document("$set", [&](BsonWriter& s) { s.Text("config", config_id).DateTime("updatedAt", model::Time::Now()); });
    auto reply = conn->UpdateOne(model::CollectionOf<model::Device>(), filter, update);
    if (!reply.ok()) return reply.error();
    if (reply->matched == 0) return dao::ErrNotFound;
    return {};
  }

 private:
  Result<model::Device> FindFirst(const Context& ctx, const Bson& filter, Bson& opts) {
    auto conn = db_.Acquire(ctx);
    if (!conn.ok()) return conn.error();
    auto cursor = conn->Find(model::CollectionOf<model::Device>(), filter, opts);
    if (!cursor.ok()) return cursor.error();
    auto found = ReadAll<model::Device>(ctx, std::move(*cursor), "");
    if (!found.ok()) return found.error();
    if (found->empty()) return dao::ErrNotFound;
    return std::move(found->front());
  }
};

}  // namespace

Result<std::unique_ptr<dao::DevicesDAO>> NewDevicesDAO(const Context& ctx, const Pool& db) {
  if (Error err = EnsureKindIndexes(ctx, db, model::CollectionOf<model::Device>(), DeviceIndexes(), "device"))
    return err;
  return std::make_unique<MongoDevicesDAO>(db);
}

}  // namespace fendal::mongo
