// Chassis: they sit in a facility, may sit in a parent chassis and hold
// devices. The keys of a chassis's OEM map are kept escaped in storage, and a
// new owning team is handed on to the devices of the chassis and to its
// direct children.
#include <map>
#include <string>
#include <vector>

#include "dao/errors.h"
#include "model/accounts.h"
#include "model/inventory.h"
#include "mongo/cursor.h"
#include "mongo_daos/ancestry.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"
#include "mongo/map_keys.h"
#include "mongo/storage_logger.h"

namespace fendal::mongo {
namespace {

// The records of `coll` whose `key` names the chassis, by their owning team
// (records without one under the empty text).
Result<std::map<std::string, std::vector<std::string>>> IDsByOwnerTeam(const Conn& conn, std::string_view coll,
                                                                       std::string_view key,
                                                                       const std::string& chassis_id) {
  Bson filter, opts;
  filter.Text(key, chassis_id);
  opts.Document("projection", [](BsonWriter& p) { p.Int32("_id", 1).Int32("ownerTeam", 1); });
  auto cursor = conn.Find(coll, filter, opts);
  if (!cursor.ok()) return cursor.error();
  std::map<std::string, std::vector<std::string>> out;
  Error err = ForEach(conn.ctx(), std::move(*cursor), [&](const bson_t* doc) -> Error {
    bson_iter_t it;
    std::string id, team;
    if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_UTF8(&it)) id = bson_iter_utf8(&it, nullptr);
    if (bson_iter_init_find(&it, doc, "ownerTeam") && BSON_ITER_HOLDS_UTF8(&it)) team = bson_iter_utf8(&it, nullptr);
    if (!id.empty()) out[team].push_back(std::move(id));
    return {};
  });
  if (err) return err;
  return out;
}

// Gives the records of `coll` whose `key` names the chassis the change
// document, and moves their ids from the lists (`team_list`) of the teams that
// owned them to the list of the new team, so that the teams' lists still
// name exactly the records they own. Returns how many records changed.
// `kind` is the model name of the records of `coll`; every record and team
// written is noted on the connection.
Result<int64_t> HandOver(const Conn& conn, std::string_view coll, std::string_view kind, std::string_view key,
                         std::string_view team_list, const model::Chassis& chassis, const Bson& change) {
  auto owned = IDsByOwnerTeam(conn, coll, key, chassis.ID);
  if (!owned.ok()) return owned.error();
  Bson filter;
  filter.Text(key, chassis.ID);
  auto changed = conn.UpdateMany(coll, filter, change);
  if (!changed.ok()) return changed.error();

  std::vector<std::string> moved;
  for (const auto& [team, ids] : *owned) {
    moved.insert(moved.end(), ids.begin(), ids.end());
    for (const std::string& id : ids) conn.Changed(kind, id);
    if (team.empty() || team == chassis.OwnerTeamID) continue;
    Bson old_team, pull;
    old_team.Text("_id", team);
    pull.Document("$pull",
                  [&](BsonWriter& p) { p.Document(team_list, [&](BsonWriter& in) { in.Texts("$in", ids); }); });
    if (auto r = conn.UpdateOne(model::CollectionOf<model::Team>(), old_team, pull); !r.ok()) return r.error();
    conn.Changed("team", team);
  }
  if (!chassis.OwnerTeamID.empty() && !moved.empty()) {
    Bson new_team, add;
    new_team.Text("_id", chassis.OwnerTeamID);
    add.Document("$addToSet",
                 [&](BsonWriter& a) { a.Document(team_list, [&](BsonWriter& each) { each.Texts("$each", moved); }); });
    if (auto r = conn.UpdateOne(model::CollectionOf<model::Team>(), new_team, add); !r.ok()) return r.error();
    conn.Changed("team", chassis.OwnerTeamID);
  }
  return changed->modified;
}

// Called after the generic update, in its transaction.
Error HandOverOwnerTeam(const Conn& conn, const model::Chassis& stored, const model::Chassis& chassis) {
  if (stored.OwnerTeamID == chassis.OwnerTeamID) return {};
  // A new owning team reaches the devices of the chassis and its direct
  // children; removing the team makes the updating account their owner.
  const model::Time now = model::Time::Now();
  const std::string& by = chassis.UpdatedByUserID;
  Bson change;
  if (!chassis.OwnerTeamID.empty()) {
    change.Document("$set", [&](BsonWriter& s) {
      s.Text("ownerTeam", chassis.OwnerTeamID).DateTime("updatedAt", now).Text("updatedBy", by);
    });
    change.Document("$unset", [](BsonWriter& u) { u.Null("ownerUser"); });
  } else {
    change.Document("$set", [&](BsonWriter& s) {
      s.Text("ownerUser", by).DateTime("updatedAt", now).Text("updatedBy", by);
    });
    change.Document("$unset", [](BsonWriter& u) { u.Null("ownerTeam"); });
  }
  const bool debugging = StorageLogger().Enabled(log::Level::Debug);
  auto devices = HandOver(conn, model::CollectionOf<model::Device>(), "device", "chassis", "devices", chassis, change);
  if (!devices.ok()) return devices.error();
  if (debugging)
    StorageLogger()
        .WithField("team", chassis.OwnerTeamID)
        .Debug("Updated " + std::to_string(*devices) + " devices to set team owner");
  auto children =
      HandOver(conn, model::CollectionOf<model::Chassis>(), "chassis", "parent", "chasses", chassis, change);
  if (!children.ok()) return children.error();
  if (debugging)
    StorageLogger()
        .WithField("team", chassis.OwnerTeamID)
        .Debug("Updated " + std::to_string(*children) + " child chasses to set team owner");
  return {};
}

using F = dao::ChassisFilter;
constexpr Condition<F> kChassisConditions[] = {
    EqualsOrNil<&F::AssetTag>("assetTag"),
    Equals<&F::CreatedByUserID>("createdBy"),
    EqualsOrNil<&F::ChassisTypeID>("chassisType"),
    EqualsOrNil<&F::FacilityID>("facility"),
    FieldsMap<&F::Fields>(),
    Equals<&F::ID>("_id"),
    In<&F::IDs>("_id"),
    EqualsOrNil<&F::Name>("name"),
    EqualsOrNil<&F::OwnerTeamID>("ownerTeam"),
    EqualsOrNil<&F::OwnerUserID>("ownerUser"),
    OwnerPair<&F::OwnerUserIDOrOneOfOwnerTeamIDs>(),
    EqualsOrNil<&F::ParentChassisID>("parent"),
    Equals<&F::Type>("type"),
};

constexpr KindSpec<model::Chassis, F> kChassisKind{
    .decode_failure = "Failed decoding chassis",
    .conditions = kChassisConditions,
    .escape = [](model::Chassis& c) { EncodeMapForStorage(c.OEM); },
    .unescape = [](model::Chassis& c) { DecodeMapFromStorage(c.OEM); },
};

class MongoChassesDAO final : public StandardMongoDAO<dao::ChassesDAO> {
 public:
  explicit MongoChassesDAO(const Pool& db) : StandardMongoDAO(db, kChassisKind) {}

  Error Update(const Context& ctx, model::Chassis& chassis) override {
    return shape::Update(db_, spec_, ctx, chassis, shape::AfterUpdate<model::Chassis>(HandOverOwnerTeam));
  }

  Result<std::vector<std::string>> FindAncestry(const Context& ctx, const std::string& id) override {
    return mongo::FindAncestry(ctx, db_, model::CollectionOf<model::Chassis>(), id,
                               "Failed running aggregation pipeline to find a chassis hierarchy");
  }
};

}  // namespace

Result<std::unique_ptr<dao::ChassesDAO>> NewChassesDAO(const Context& ctx, const Pool& db) {
  static const std::vector<IndexModel> indexes = {
      Index("assetTag"), Index("chassisType"), Index("createdBy"), Index("deletedAt"), Index("devices"),
      Index("facility"), Index("name"),        Index("parent"),    Index("type"),
  };
  if (Error err = EnsureKindIndexes(ctx, db, model::CollectionOf<model::Chassis>(), indexes, "chassis")) return err;
  return std::make_unique<MongoChassesDAO>(db);
}

}  // namespace fendal::mongo
