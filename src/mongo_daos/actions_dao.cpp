// Actions: a verb with metadata sent to devices. Lists show live actions; an
// action record serves as the filter, and only a single device id in it
// narrows the list.
#include "model/automation.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/indexes.h"

namespace fendal::mongo {
namespace {

Error OnlyDevice(const model::Action& f, const Condition<model::Action>&, const model::RecordInfo&, Query& q) {
  if (f.DeviceIDs && f.DeviceIDs->size() == 1) q.Text("devices", f.DeviceIDs->front());
  return {};
}

constexpr Condition<model::Action> kActionConditions[] = {
    Custom<model::Action>(&OnlyDevice),
};

constexpr KindSpec<model::Action, model::Action> kActions{
    .decode_failure = "Failed decoding action",
    .conditions = kActionConditions,
};

class MongoActionsDAO : public dao::ActionsDAO {
 public:
  explicit MongoActionsDAO(const Pool& db) : db_(db) {}

  Error Create(const Context& ctx, model::Action& action) override {
    return shape::Create(db_, kActions, ctx, action);
  }
  Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) override {
    return shape::DeleteSoftlyByID(db_, kActions, ctx, id, deleted_by_user_id);
  }
  Result<std::vector<model::Action>> FindAllWhere(const Context& ctx, const model::Action* filter) override {
    return shape::FindAllWhere(db_, kActions, ctx, filter ? *filter : model::Action{}, {});
  }
  Result<model::Action> FindByID(const Context& ctx, const std::string& id) override {
    return shape::FindByID(db_, kActions, ctx, id);
  }

 private:
  const Pool& db_;
};

}  // namespace

Result<std::unique_ptr<dao::ActionsDAO>> NewActionsDAO(const Context& ctx, const Pool& db) {
  // "chasses" is no key of the record; the index serves documents other writers store.
  const IndexModel indexes[] = {Index("devices"), Index("chasses"), Index("createdBy"), Index("deletedAt")};
  if (Error err = EnsureKindIndexes(ctx, db, kActions.collection(), indexes, "action")) return err;
  return std::make_unique<MongoActionsDAO>(db);
}

}  // namespace fendal::mongo
