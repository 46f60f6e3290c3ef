// Plans: the priced offers of a service. Lists show softly deleted plans and
// come cheapest first. The metadata maps are stored as the caller gave them;
// a plan read by id has the escaped full stops of their keys turned back.
#include "model/accounts.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/map_keys.h"

namespace fendal::mongo {
namespace {

constexpr Condition<dao::PlanFilter> kPlanConditions[] = {
    In<&dao::PlanFilter::IDs>("_id"),
    Equals<&dao::PlanFilter::ServiceID>("service"),
    Equals<&dao::PlanFilter::Visible>("visible"),
};

constexpr KindSpec<model::Plan, dao::PlanFilter> kPlans{
    .decode_failure = "Failed decoding plan",
    .lists_deleted = true,
    .conditions = kPlanConditions,
};

class MongoPlansDAO : public StandardMongoDAO<dao::PlansDAO> {
 public:
  using StandardMongoDAO::StandardMongoDAO;

  Result<model::Plan> FindByID(const Context& ctx, const std::string& id) override {
    auto plan = shape::FindByID(db_, spec_, ctx, id);
    if (plan.ok()) {
      DecodeMapFromStorage(plan->Metadata);
      DecodeMapFromStorage(plan->PrivateMetadata);
    }
    return plan;
  }

  Result<std::vector<model::Plan>> FindAllWhere(const Context& ctx, const dao::PlanFilter& filter,
                                                const dao::Projection& projection) override {
    Query q;
    if (Error err = shape::BuildQuery(spec_, filter, q)) return err;
    Bson query;
    if (Error err = q.Build(&query)) return err;
    Bson opts;
    if (Error err = AppendProjection(projection, model::Plan::Info(), opts)) return err;
    // A plan without a price sorts first, as the database orders a missing value.
    opts.Document("sort", [](BsonWriter& sort) { sort.Int32("metadata.costs.amount.usd", 1); });
    return shape::List(db_, spec_, ctx, query, opts);
  }
};

}  // namespace

Result<std::unique_ptr<dao::PlansDAO>> NewPlansDAO(const Context&, const Pool& db) {
  return std::make_unique<MongoPlansDAO>(db, kPlans);
}

}  // namespace fendal::mongo
