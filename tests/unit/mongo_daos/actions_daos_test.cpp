// Actions and agent actions through their contracts, against the test server.
#include <gtest/gtest.h>

#include "dao/errors.h"
#include "model/model.h"
#include "mongo_daos/constructors.h"
#include "mongo/errors.h"
#include "support/mongo_database.h"
#include "unit/mongo_daos/kind_test_support.h"

namespace fendal::mongo {
namespace {

using odm::testing::MongoDatabaseTest;
using testing::ExpectLists;
using testing::ListCase;
using testing::SortedIDs;
using testing::Where;
using IDList = std::vector<std::string>;

// Drives the action and agent-action DAOs against the collections they write, checking the
// returned errors and records as well as the stored documents. Tests prepare data through the
// DAO's own create calls, or with InsertRaw where a document must skip the checks those calls
// make. They then read the collections back directly, so a wrong write cannot hide behind a
// matching wrong read. The two kinds differ in deletion: actions are marked deleted and leave the
// lists, while agent actions are removed outright.
const Context kCtx = Context::Background();

class ActionsDAOTest : public MongoDatabaseTest {};

TEST_F(ActionsDAOTest, ActionListsNarrowByADeviceOnlyWhenTheFilterNamesExactlyOne) {
  auto actions = NewActionsDAO(kCtx, *pool_).value();
  // Both devices have to be stored before the actions are created, because Create keeps just the
  // device ids it can find. Without d1 and d2 the stored lists would be empty and the device cases
  // below would fail.
  InsertRaw("devices", R"({"_id": "d1"})");
  InsertRaw("devices", R"({"_id": "d2"})");
  auto make = [&](const char* id, IDList devices) {
    model::Action a;
    a.ID = id;
    a.Verb = "reboot";
    a.DeviceIDs = std::move(devices);
    // A failed ASSERT returns from this lambda alone, which is why it returns void; the test
    // itself carries on with the next make call.
    ASSERT_FALSE(actions->Create(kCtx, a));
  };
  make("on-d1", {"d1"});
  make("on-both", {"d1", "d2"});
  make("on-d2", {"d2", "no-such-device"});
  make("gone", {"d1"});
  // "gone" names d1, so it would show up in the "one device" case if the list did not leave
  // deleted actions out.
  ASSERT_FALSE(actions->DeleteSoftlyByID(kCtx, "gone", "u1"));
  // A device that is not stored is dropped from the list.
  EXPECT_EQ(List(Doc("actions", "on-d2")->get(), "devices"), IDList{"d2"});

  auto with = [](IDList devices) {
    model::Action f;
    f.DeviceIDs = std::move(devices);
    return f;
  };
  using Filter = std::optional<model::Action>;
  // With {"d1"} the list is on-both and on-d1. With {"d1", "d2"} the device condition is dropped
  // and the three live actions come back; requiring both devices would have left on-both alone.
  const ListCase<Filter> cases[] = {
      {"no filter", std::nullopt, {"on-both", "on-d1", "on-d2"}},
      {"no device", with({}), {"on-both", "on-d1", "on-d2"}},
      {"one device", with({"d1"}), {"on-both", "on-d1"}},
      {"two devices: no device condition", with({"d1", "d2"}), {"on-both", "on-d1", "on-d2"}},
      {"a device no action names", with({"d9"}), {}},
  };
  // The filter goes in as a pointer, with null for "no filter"; the pointer refers to the value
  // held by the case, which outlives the call.
  ExpectLists(cases, [&](const Filter& f) { return actions->FindAllWhere(kCtx, f ? &*f : nullptr); });
  EXPECT_TRUE(actions->FindByID(kCtx, "gone")->DeletedAt.has_value());
}

// Stores action a1 and device d1 before each test, since the records from Make refer to them and
// creating a record whose action is missing fails.
class AgentActionsTest : public MongoDatabaseTest {
 protected:
  void SetUp() override {
    MongoDatabaseTest::SetUp();
    if (!pool_) return;
    agent_actions_ = NewAgentActionsDAO(kCtx, *pool_).value();
    InsertRaw("actions", R"({"_id": "a1", "verb": "reboot"})");
    InsertRaw("devices", R"({"_id": "d1"})");
  }
  // The defaults give a record that Create accepts; passing another action id is how a test makes
  // the reference dangle.
  static model::AgentAction Make(std::string id, std::string action = "a1") {
    model::AgentAction aa;
    aa.ID = std::move(id);
    aa.ActionID = std::move(action);
    aa.ActionVerb = "reboot";
    aa.DeviceID = "d1";
    return aa;
  }
  std::unique_ptr<dao::AgentActionsDAO> agent_actions_;
};

TEST_F(AgentActionsTest, ListsMatchEveryFieldAsStoredDeletedOnesIncluded) {
  // Raw inserts skip the reference check, so these documents can name device d2 and action a2,
  // which are not stored.
  InsertRaw("agentActions", R"({"_id": "sent", "action": "a1", "actionVerb": "reboot", "device": "d1",
                                "sent": true, "received": false, "attempted": false, "succeeded": false})");
  InsertRaw("agentActions", R"({"_id": "done", "action": "a1", "actionVerb": "reboot", "device": "d2",
                                "sent": true, "received": true, "attempted": true, "succeeded": true})");
  InsertRaw("agentActions", R"({"_id": "new", "action": "a2", "actionVerb": "{{nil}}", "device": "d1",
                                "sent": false, "received": false, "attempted": false, "succeeded": false,
                                "deletedAt": {"$date": "2024-01-01T00:00:00Z"}})");
  using F = dao::AgentActionFilter;
  // The flags are optional conditions: unset means no condition, while false matches a stored
  // false. Set fields must hold together: action a1 leaves done and sent, and device d1 then drops
  // done, which is on d2.
  const ListCase<F> cases[] = {
      {"no field: every one", {}, {"done", "new", "sent"}},
      {"action", Where<F>([&](F& f) { f.ActionID = "a1"; }), {"done", "sent"}},
      {"{{nil}} is plain text", Where<F>([&](F& f) { f.ActionVerb = dao::kNilValue; }), {"new"}},
      {"device", Where<F>([&](F& f) { f.DeviceID = "d1"; }), {"new", "sent"}},
      {"not sent", Where<F>([&](F& f) { f.Sent = false; }), {"new"}},
      {"received", Where<F>([&](F& f) { f.Received = true; }), {"done"}},
      {"attempted", Where<F>([&](F& f) { f.Attempted = false; }), {"new", "sent"}},
      {"succeeded", Where<F>([&](F& f) { f.Succeeded = true; }), {"done"}},
      {"together", Where<F>([&](F& f) { f.ActionID = "a1"; f.DeviceID = "d1"; f.Sent = true; }), {"sent"}},
  };
  ExpectLists(cases, [&](const F& f) { return agent_actions_->FindAllWhere(kCtx, f); });
}

TEST_F(AgentActionsTest, CreateMultipleStopsAtTheFirstFailureKeepingTheRecordsBefore) {
  // The third record names a missing action. aa4 would be valid by itself, so its absence
  // afterwards shows that the batch stopped instead of skipping the bad record.
  std::vector<model::AgentAction> batch = {Make("aa1"), Make("aa2"), Make("aa3", "no-such-action"), Make("aa4")};
  EXPECT_TRUE(agent_actions_->CreateMultiple(kCtx, batch).Is(dao::ErrForeignKeyNotFound));
  auto all = All("agentActions");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(Doc("agentActions", "aa1").has_value());
  EXPECT_TRUE(Doc("agentActions", "aa2").has_value());
  // The stamps are written back into the caller's vector, even though the batch as a whole failed.
  EXPECT_FALSE(batch[0].CreatedAt.IsZero());

  // An empty batch is a success that writes nothing, so the count stays at 2.
  std::vector<model::AgentAction> none;
  EXPECT_FALSE(agent_actions_->CreateMultiple(kCtx, none));
  EXPECT_EQ(All("agentActions").size(), 2u);
}

TEST_F(AgentActionsTest, DeleteRemovesTheDocument) {
  model::AgentAction aa = Make("aa1");
  ASSERT_FALSE(agent_actions_->Create(kCtx, aa));
  EXPECT_TRUE(agent_actions_->DeleteByID(kCtx, "absent").Is(dao::ErrNotFound));
  ASSERT_FALSE(agent_actions_->DeleteByID(kCtx, "aa1"));
  EXPECT_FALSE(Doc("agentActions", "aa1").has_value());
  EXPECT_TRUE(agent_actions_->FindByID(kCtx, "aa1").error().Is(dao::ErrNotFound));
}

TEST_F(AgentActionsTest, AFailedDeleteIsLoggedAndReturned) {
  model::AgentAction aa = Make("aa1");
  ASSERT_FALSE(agent_actions_->Create(kCtx, aa));
  // Armed after Create, and for one delete command. The count of 1 from FailPointOff shows that
  // the returned error came from this failure.
  FailPoint(R"({"times": 1})", R"("failCommands": ["delete"], "errorCode": 8)");
  EXPECT_TRUE(agent_actions_->DeleteByID(kCtx, "aa1"));
  EXPECT_EQ(FailPointOff(), 1);
  EXPECT_TRUE(Logged("Failed deleting agent action")) << log_.All();
  EXPECT_TRUE(Doc("agentActions", "aa1").has_value());
}

TEST_F(AgentActionsTest, UpdateReplacesTheDocumentWithTheRecordAsGiven) {
  model::AgentAction aa = Make("aa1");
  aa.Metadata = std::map<std::string, std::string>{{"k", "v"}};
  ASSERT_FALSE(agent_actions_->Create(kCtx, aa));

  // Differs from the stored record in two telling ways: its action does not exist, which Update
  // accepts though Create would not, and it has no metadata, which a merge of fields would have
  // left in place.
  model::AgentAction next = Make("aa1", "unchecked-action");
  next.Sent = true;
  next.Log = "sent";
  // CreatedAt is stored as the caller gives it, whereas UpdatedAt is stamped by Update.
  next.CreatedAt = model::Time::FromUnixMillis(1000);
  ASSERT_FALSE(agent_actions_->Update(kCtx, next));
  EXPECT_FALSE(next.UpdatedAt.IsZero());
  EXPECT_TRUE(Logged("Updated agent action")) << log_.All();

  auto doc = Doc("agentActions", "aa1");
  EXPECT_EQ(Text(doc->get(), "action"), "unchecked-action");
  EXPECT_EQ(Text(doc->get(), "log"), "sent");
  EXPECT_FALSE(Has(doc->get(), "metadata")) << "an empty map leaves no key";
  EXPECT_EQ(agent_actions_->FindByID(kCtx, "aa1")->CreatedAt, model::Time::FromUnixMillis(1000));

  // Updating an unknown id inserts nothing and reports ErrNoDocuments, not the dao::ErrNotFound
  // that DeleteByID gives.
  model::AgentAction absent = Make("absent");
  EXPECT_TRUE(agent_actions_->Update(kCtx, absent).Is(ErrNoDocuments));
  EXPECT_FALSE(Doc("agentActions", "absent").has_value());
}

}  // namespace
}  // namespace fendal::mongo
