// Agent actions: one action as one device's agent carries it out. Lists show
// every record, softly deleted ones too; a delete removes the document, and
// an update replaces it whole.
#include "model/automation.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"
#include "mongo/errors.h"
#include "mongo/indexes.h"
#include "mongo/storage_logger.h"

namespace fendal::mongo {
namespace {

using dao::AgentActionFilter;

constexpr Condition<AgentActionFilter> kAgentActionConditions[] = {
    Equals<&AgentActionFilter::ActionID>("action"),   Equals<&AgentActionFilter::ActionVerb>("actionVerb"),
    Equals<&AgentActionFilter::DeviceID>("device"),   Equals<&AgentActionFilter::Sent>("sent"),
    Equals<&AgentActionFilter::Received>("received"), Equals<&AgentActionFilter::Attempted>("attempted"),
    Equals<&AgentActionFilter::Succeeded>("succeeded"),
};

constexpr KindSpec<model::AgentAction, AgentActionFilter> kAgentActions{
    .decode_failure = "Failed decoding agent action",
    .lists_deleted = true,
    .conditions = kAgentActionConditions,
};

class MongoAgentActionsDAO : public dao::AgentActionsDAO {
 public:
  explicit MongoAgentActionsDAO(const Pool& db) : db_(db) {}

  Error Create(const Context& ctx, model::AgentAction& agent_action) override {
    return shape::Create(db_, kAgentActions, ctx, agent_action);
  }

  // Each record in a transaction of its own: those before a failure stay.
  Error CreateMultiple(const Context& ctx, std::vector<model::AgentAction>& agent_actions) override {
    StorageLogger().Trace("MongoAgentActionsDAO:CreateMultiple()");
    for (model::AgentAction& agent_action : agent_actions)
      if (Error err = Create(ctx, agent_action)) return err;
    return {};
  }

  Error DeleteByID(const Context& ctx, const std::string& id) override {
    if (auto found = FindByID(ctx, id); !found.ok()) return found.error();
    auto conn = db_.Acquire(ctx);
    if (!conn.ok()) return conn.error();
    Bson filter;
    filter.Text("_id", id);
    auto deleted = conn->DeleteOne(kAgentActions.collection(), filter);
    if (!deleted.ok()) {
      dao::LogDaoError(StorageLogger(), deleted.error(), "Failed deleting agent action");
      return deleted.error();
    }
    // Someone else removed it since the look-up: what was asked for holds.
    if (deleted->deleted == 0)
      StorageLogger().WithField("agentAction", id).Error("Failed deleting agent action: (no rows deleted)");
    return {};
  }

  Result<std::vector<model::AgentAction>> FindAllWhere(const Context& ctx, const AgentActionFilter& filter) override {
    return shape::FindAllWhere(db_, kAgentActions, ctx, filter, {});
  }

  Result<model::AgentAction> FindByID(const Context& ctx, const std::string& id) override {
    return shape::FindByID(db_, kAgentActions, ctx, id);
  }

  // Replaces the stored document with the record as given, without the
  // mapper: no reference is checked and no other document changes.
  Error Update(const Context& ctx, model::AgentAction& agent_action) override {
    Error err = db_.WithTransaction(ctx, [&](const Conn& conn) -> Error {
      Bson filter;
      filter.Text("_id", agent_action.ID);
      auto stored = conn.FindOne(kAgentActions.collection(), filter);
      if (!stored.ok()) return stored.error();
      if (!*stored) return ErrNoDocuments;
      agent_action.UpdatedAt = model::Time::Now();
      auto doc = model::EncodeToDoc(agent_action);
      if (!doc.ok()) return doc.error();
      auto replaced = conn.ReplaceOne(kAgentActions.collection(), filter, doc->get());
      if (!replaced.ok()) return replaced.error();
      if (replaced->matched == 0) return dao::ErrNotFound;
      return {};
    });
    if (err) return err;
    if (StorageLogger().Enabled(log::Level::Debug))
      StorageLogger().WithField("agentAction", agent_action.ID).Debug("Updated agent action");
    return {};
  }

 private:
  const Pool& db_;
};

}  // namespace

Result<std::unique_ptr<dao::AgentActionsDAO>> NewAgentActionsDAO(const Context& ctx, const Pool& db) {
  // "createdBy" is no key of the record; the index serves documents other writers store.
  const IndexModel indexes[] = {Index("action"), Index("createdBy"), Index("deletedAt"), Index("device")};
  if (Error err = EnsureKindIndexes(ctx, db, kAgentActions.collection(), indexes, "agent action")) return err;
  return std::make_unique<MongoAgentActionsDAO>(db);
}

}  // namespace fendal::mongo
