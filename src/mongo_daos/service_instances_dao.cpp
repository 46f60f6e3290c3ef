// Service instances: a service run for an account on its devices. Deleting
// one also deletes the endpoints it lists, in the same transaction; lists can
// keep only the instances whose service carries a tag.
#include <set>

#include "model/accounts.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"
#include "mongo/storage_logger.h"

namespace fendal::mongo {
namespace {

// Lists show live instances, or only softly deleted ones when asked.
Error LiveOrDeleted(const dao::ServiceInstanceFilter& f, const Condition<dao::ServiceInstanceFilter>&,
                    const model::RecordInfo&, Query& q) {
  if (f.Deleted.value_or(false)) q.Exists("deletedAt", true);
  else q.Null("deletedAt");
  return {};
}

constexpr Condition<dao::ServiceInstanceFilter> kServiceInstanceConditions[] = {
    Equals<&dao::ServiceInstanceFilter::CreatedByUserID>("createdBy"),
    Custom<dao::ServiceInstanceFilter>(&LiveOrDeleted),
    Equals<&dao::ServiceInstanceFilter::DeviceID>("devices"),
    Equals<&dao::ServiceInstanceFilter::PlanID>("plan"),
    Equals<&dao::ServiceInstanceFilter::ServiceID>("service"),
    Equals<&dao::ServiceInstanceFilter::UserID>("user"),
};

constexpr KindSpec<model::ServiceInstance, dao::ServiceInstanceFilter> kServiceInstances{
    .decode_failure = "Failed decoding service instance",
    .lists_deleted = true,  // LiveOrDeleted decides
    .conditions = kServiceInstanceConditions,
};

class MongoServiceInstancesDAO : public StandardMongoDAO<dao::ServiceInstancesDAO> {
 public:
  using StandardMongoDAO::StandardMongoDAO;

  Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) override {
    const shape::AfterDelete<model::ServiceInstance> cascade = [&](const Conn& conn,
                                                                   const model::ServiceInstance& stored) {
      for (const std::string& endpoint_id : stored.EndpointIDs.value_or(std::vector<std::string>{}))
        DeleteEndpoint(conn, id, endpoint_id, deleted_by_user_id);
      return Error();
    };
    return shape::DeleteSoftlyByID(db_, spec_, ctx, id, deleted_by_user_id, cascade);
  }

  Result<std::vector<model::ServiceInstance>> FindAllWhere(const Context& ctx,
                                                           const dao::ServiceInstanceFilter& filter,
                                                           const dao::Projection& projection) override {
    if (!filter.ServiceTag) return shape::FindAllWhere(db_, spec_, ctx, filter, projection);
    // The tag belongs to the instance's service, so "service" is read even
    // when the caller's projection leaves it out, and dropped again after.
    const bool hide_service = !projection.empty() && !projection.contains("service");
    dao::Projection read = projection;
    if (hide_service) read["service"] = 1;
    auto instances = shape::FindAllWhere(db_, spec_, ctx, filter, read);
    if (!instances.ok()) return instances;

    auto tagged = TaggedServices(ctx, *instances, *filter.ServiceTag);
    if (!tagged.ok()) return tagged.error();
    std::vector<model::ServiceInstance> kept;
    for (model::ServiceInstance& instance : *instances) {
      if (!tagged->contains(instance.ServiceID)) continue;
      if (hide_service) instance.ServiceID.clear();
      kept.push_back(std::move(instance));
    }
    return kept;
  }

 private:
  // Soft-deletes one endpoint the instance lists; a failure is logged and
  // leaves the instance's deletion standing.
  static void DeleteEndpoint(const Conn& conn, const std::string& instance_id, const std::string& endpoint_id,
                             const std::string& deleted_by_user_id) {
    auto logger = [&](const Error& err) {
      return StorageLogger()
          .WithField("serviceInstance", instance_id)
          .WithField("endpoint", endpoint_id)
          .WithField("error", err.Text());
    };
    model::Endpoint endpoint;
    if (Error err = odm::mongo::FindByID(conn, endpoint, endpoint_id)) {
      logger(err).Error("Failed looking up endpoint for cascade delete");
      return;
    }
    if (Error err = odm::mongo::DeleteSoftlyByID(conn, endpoint, endpoint_id, deleted_by_user_id))
      logger(err).Error("Failed cascade deleting endpoint for service instance");
  }

  // The ids, among the instances' services, of those whose tags hold `tag`
  // (softly deleted ones too). A service that is not stored has no tags.
  Result<std::set<std::string>> TaggedServices(const Context& ctx, const std::vector<model::ServiceInstance>& instances,
                                               const std::string& tag) const {
    std::set<std::string> tagged;
    std::vector<std::string> ids;
    for (const model::ServiceInstance& instance : instances)
      if (!instance.ServiceID.empty()) ids.push_back(instance.ServiceID);
    if (ids.empty()) return tagged;
    auto conn = db_.Acquire(ctx);
    if (!conn.ok()) return conn.error();
    Bson query, opts;
    query.Document("_id", [&](BsonWriter& w) { w.Texts("$in", ids); }).Text("tags", tag);
    opts.Document("projection", [](BsonWriter& w) { w.Int32("_id", 1); });
    auto cursor = conn->Find("services", query, opts);
    if (!cursor.ok()) return cursor.error();
    Error err = ForEach(ctx, std::move(*cursor), [&](const bson_t* doc) -> Error {
      bson_iter_t it;
      if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_UTF8(&it))
        tagged.emplace(bson_iter_utf8(&it, nullptr));
      return {};
    });
    if (err) return err;
    return tagged;
  }
};

}  // namespace

Result<std::unique_ptr<dao::ServiceInstancesDAO>> NewServiceInstancesDAO(const Context& ctx, const Pool& db) {
  const IndexModel indexes[] = {Index("agents"), Index("createdBy"), Index("deletedAt"), Index("devices"),
                                Index("plan"),   Index("service"),   Index("sshKeys"),   Index("user")};
  if (Error err = EnsureKindIndexes(ctx, db, kServiceInstances.collection(), indexes, "service instance")) return err;
  return std::make_unique<MongoServiceInstancesDAO>(db, kServiceInstances);
}

}  // namespace fendal::mongo
