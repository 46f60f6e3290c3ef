// Services, plans and subscriptions through their contracts, against the test
// server; and the indexes every kind of the service catalogue side declares.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dao/errors.h"
#include "model/model.h"
#include "mongo_daos/constructors.h"
#include "support/mongo_database.h"
#include "unit/mongo_daos/kind_test_support.h"

namespace fendal::mongo {
namespace {

using odm::testing::MongoDatabaseTest;
using testing::ExpectLists;
using testing::ListCase;
using testing::IndexNames;
using testing::SortedIDs;
using IDList = std::vector<std::string>;

const Context kCtx = Context::Background();
// Three UTF-8 bytes for one character. The tests below splice it into raw string literals by
// concatenation, since escapes are not processed inside R"(...)".
const std::string kDot = "\xEF\xBC\x8E";  // U+FF0E, how a stored key keeps "."

class ServicesDAOTest : public MongoDatabaseTest {};

// Building a DAO is what declares its indexes, so every constructor has to succeed before any
// names are read. The DAOs themselves are dropped at once; only what they left on the server is
// compared.
TEST_F(ServicesDAOTest, IndexesOfTheServiceSideKinds) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(NewServicesDAO(ctx, *pool_).ok());
  ASSERT_TRUE(NewPlansDAO(ctx, *pool_).ok());
  ASSERT_TRUE(NewSubscriptionsDAO(ctx, *pool_).ok());
  ASSERT_TRUE(NewServiceInstancesDAO(ctx, *pool_).ok());
  ASSERT_TRUE(NewEndpointsDAO(ctx, *pool_).ok());
  ASSERT_TRUE(NewApplicationsDAO(ctx, *pool_).ok());
  ASSERT_TRUE(NewLambdasDAO(ctx, *pool_).ok());
  ASSERT_TRUE(NewLambdaTriggerTypesDAO(ctx, *pool_).ok());
  ASSERT_TRUE(NewActionsDAO(ctx, *pool_).ok());
  ASSERT_TRUE(NewAgentActionsDAO(ctx, *pool_).ok());
  ASSERT_TRUE(NewDataSourcesDAO(ctx, *pool_).ok());
  ASSERT_TRUE(NewFileGroupsDAO(ctx, *pool_).ok());
  struct Case {
    const char* coll;
    IDList names;
  };
  // Each list must match whole, so an index too many fails as well as a missing one. MongoDB names
  // an ascending index on one field "field_1" and gives every collection "_id_"; an empty list
  // therefore means that the constructor did not even create the collection.
  const Case cases[] = {
      // Services and plans keep whatever indexes others made; none are made here.
      {"services", {}},
      {"plans", {}},
      {"subscriptions", {"_id_", "createdBy_1", "deletedAt_1"}},
      {"serviceInstances",
       {"_id_", "agents_1", "createdBy_1", "deletedAt_1", "devices_1", "plan_1", "service_1", "sshKeys_1", "user_1"}},
      {"endpoints", {"_id_", "createdBy_1", "deletedAt_1"}},
      {"applications", {"_id_", "name_1"}},
      {"lambdas", {"_id_", "createdBy_1", "deletedAt_1", "runAtDevice_1", "service_1", "triggerType_1"}},
      {"lambdaTriggerTypes", {"_id_", "deletedAt_1", "runsAtControlPlane_1", "runsAtDevices_1"}},
      {"actions", {"_id_", "chasses_1", "createdBy_1", "deletedAt_1", "devices_1"}},
      {"agentActions", {"_id_", "action_1", "createdBy_1", "deletedAt_1", "device_1"}},
      {"dataSources", {"_id_", "createdBy_1", "deletedAt_1", "type_1"}},
      {"fileGroups", {"_id_", "createdBy_1", "deletedAt_1", "fileInfos_1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(IndexNames(*pool_, c.coll), c.names) << c.coll;
}

// ------------------------------------------------------------ services

TEST_F(ServicesDAOTest, ServicesListByVisibilityAndTagSoftlyDeletedOnesIncluded) {
  auto services = NewServicesDAO(kCtx, *pool_).value();
  // The ASSERT inside returns from the lambda only: a failed insert is recorded, but the test runs
  // on with that service missing.
  auto make = [&](const char* id, bool visible, model::OptStrings tags) {
    model::Service s;
    s.ID = id;
    s.Visible = visible;
    s.Tags = std::move(tags);
    ASSERT_FALSE(services->Create(kCtx, s));
  };
  make("shown", true, IDList{"a", "b"});
  make("hidden", false, IDList{"a"});
  make("gone", true, IDList{"b"});
  make("untagged", true, std::nullopt);
  // Together with "untagged" this tells a literal tag from an absent list: a filter for the nil
  // value must find this service and not the one without tags.
  make("nil-tag", true, IDList{dao::kNilValue});
  make("dollar", true, IDList{"$exists"});
  ASSERT_FALSE(services->DeleteSoftlyByID(kCtx, "gone", "u-del"));

  // An unset tag puts no condition on tags, and `all` lifts the condition on visibility. Nothing
  // here asks for deleted services, as they are listed anyway.
  auto where = [](std::optional<std::string> tag, bool all) {
    dao::ServiceFilter f;
    f.Tag = std::move(tag);
    f.IncludeNonVisible = all;
    return f;
  };
  // For example, "b" is held by "shown" and "gone"; both are visible, so both are listed although
  // "gone" is deleted. "a" is held by "shown" and "hidden", and the second appears only when
  // hidden ones are included.
  const ListCase<dao::ServiceFilter> cases[] = {
      {"visible ones, the deleted one too", where({}, false), {"dollar", "gone", "nil-tag", "shown", "untagged"}},
      {"every one", where({}, true), {"dollar", "gone", "hidden", "nil-tag", "shown", "untagged"}},
      {"a tag the list holds", where("a", false), {"shown"}},
      {"a tag, hidden ones too", where("a", true), {"hidden", "shown"}},
      {"a tag only a deleted one holds", where("b", false), {"gone", "shown"}},
      {"{{nil}} is a tag like any other", where(dao::kNilValue, true), {"nil-tag"}},
      {"a tag that looks like an operator", where("$exists", true), {"dollar"}},
      {"no such tag", where("c", true), {}},
  };
  ExpectLists(cases, [&](const dao::ServiceFilter& f) { return services->FindAllWhere(kCtx, f, {}); });

  // A soft delete keeps the document: a look-up by ID still finds it, now with the time and the
  // user of the deletion.
  auto gone = services->FindByID(kCtx, "gone");
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->DeletedAt.has_value());
  EXPECT_EQ(gone->DeletedByUserID, "u-del");
}

// ------------------------------------------------------------ plans

model::AnyMap Price(double usd) { return {{"costs", model::AnyMap{{"amount", model::AnyMap{{"usd", usd}}}}}}; }

// Adds to the test database a plans DAO and two bare services, "s1" and "s2", because creating a
// plan is refused unless its service exists.
class PlansTest : public MongoDatabaseTest {
 protected:
  void SetUp() override {
    MongoDatabaseTest::SetUp();
    // Without a pool there is nothing to build the DAO on, so plans_ stays null and nothing is
    // inserted.
    if (!pool_) return;
    plans_ = NewPlansDAO(kCtx, *pool_).value();
    InsertRaw("services", R"({"_id": "s1"})");
    InsertRaw("services", R"({"_id": "s2"})");
  }
  // Without `usd` the plan gets no metadata at all, which is what "unpriced" means in these tests.
  // A failed ASSERT leaves only this helper, not the test that called it.
  void Make(const char* id, const char* service, bool visible, std::optional<double> usd) {
    model::Plan p;
    p.ID = id;
    p.ServiceID = service;
    p.Visible = visible;
    if (usd) p.Metadata = Price(*usd);
    Error err = plans_->Create(kCtx, p);
    ASSERT_FALSE(err) << err.Text();
  }
  // Keeps the order of the answer, which the sorting tests depend on. A failed result is reported
  // and gives an empty list; EXPECT is used because ASSERT cannot return from a function that has
  // a value to return.
  static IDList InOrder(const Result<std::vector<model::Plan>>& list) {
    IDList out;
    EXPECT_TRUE(list.ok()) << list.error().Text();
    if (list.ok())
      for (const model::Plan& p : *list) out.push_back(p.ID);
    return out;
  }

  std::unique_ptr<dao::PlansDAO> plans_;
};

TEST_F(PlansTest, ListsComeCheapestFirstWithUnpricedPlansAheadAndDeletedOnesIncluded) {
  // Created out of price order on purpose, so that neither insertion order nor ID order could pass
  // for the sort by price.
  Make("dear", "s1", true, 20);
  Make("cheap", "s1", false, 5);
  Make("unpriced", "s2", true, std::nullopt);
  Make("mid", "s2", true, 10.5);
  ASSERT_FALSE(plans_->DeleteSoftlyByID(kCtx, "mid", "u-del"));

  // Empty `ids` and unset optionals put no condition on the list. `visible` has three states:
  // unset lists both kinds, while false lists hidden plans only.
  auto where = [](IDList ids, std::optional<std::string> service, std::optional<bool> visible) {
    dao::PlanFilter f;
    f.IDs = std::move(ids);
    f.ServiceID = std::move(service);
    f.Visible = visible;
    return f;
  };
  struct Case {
    const char* what;
    dao::PlanFilter filter;
    IDList want;  // in the answer's order
  };
  // Prices are 20, 5, none and 10.5, and MongoDB sorts a missing value before numbers, hence
  // unpriced, cheap, mid, dear. Conditions are joined: in the last case the IDs leave "dear" and
  // "mid", and "s1" then drops "mid". An unknown ID is passed over, and the order of the IDs asked
  // for does not matter.
  const Case cases[] = {
      {"every plan", where({}, {}, {}), {"unpriced", "cheap", "mid", "dear"}},
      {"by ids", where({"dear", "cheap", "nope"}, {}, {}), {"cheap", "dear"}},
      {"by service", where({}, "s2", {}), {"unpriced", "mid"}},
      {"only hidden ones", where({}, {}, false), {"cheap"}},
      {"only visible ones", where({}, {}, true), {"unpriced", "mid", "dear"}},
      {"all together", where({"dear", "mid"}, "s1", true), {"dear"}},
  };
  for (const Case& c : cases) EXPECT_EQ(InOrder(plans_->FindAllWhere(kCtx, c.filter, {})), c.want) << c.what;

  // A projection still sorts by the price it leaves out.
  EXPECT_EQ(InOrder(plans_->FindAllWhere(kCtx, {}, {{"name", 1}})), (IDList{"unpriced", "cheap", "mid", "dear"}));
}

TEST_F(PlansTest, ALookUpByIDRestoresMetadataKeysAndAListLeavesThemAsStored) {
  // Inserted raw, so the keys are in their stored form whatever the DAO's own writes do. The
  // nesting covers a top-level key, a map within a map, a map within a list, and the private
  // metadata.
  InsertRaw("plans", R"({"_id": "p1", "service": "s1", "metadata": {"a)" + kDot + R"(b": 1, "deep": {"c)" + kDot +
                         R"(d": [{"e)" + kDot + R"(f": 2}]}}, "privateMetadata": {"x)" + kDot + R"(y": "z"}})");
  auto found = plans_->FindByID(kCtx, "p1");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  const model::AnyMap& meta = *found->Metadata;
  EXPECT_TRUE(meta.contains("a.b"));
  EXPECT_FALSE(meta.contains("a" + kDot + "b"));
  // Get gives a pointer that is null when the value is of another type, so it is checked before
  // use.
  const model::AnyMap* deep = meta.at("deep").Get<model::AnyMap>();
  ASSERT_NE(deep, nullptr);
  ASSERT_TRUE(deep->contains("c.d"));
  // Maps inside lists are left as they are.
  const model::AnyList* list = deep->at("c.d").Get<model::AnyList>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Get<model::AnyMap>()->contains("e" + kDot + "f"));
  EXPECT_TRUE(found->PrivateMetadata->contains("x.y"));

  // The same plan read through the list keeps the stored keys, so code that looks up a dotted key
  // must know which of the two reads its plan came from.
  auto listed = plans_->FindAllWhere(kCtx, {}, {});
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].Metadata->contains("a" + kDot + "b"));
  EXPECT_TRUE((*listed)[0].PrivateMetadata->contains("x" + kDot + "y"));
}

TEST_F(PlansTest, WritesStoreMetadataKeysAsGiven) {
  model::Plan p;
  p.ID = "p1";
  p.ServiceID = "s1";
  p.Metadata = model::AnyMap{{"k" + kDot + "v", 1}};
  ASSERT_FALSE(plans_->Create(kCtx, p));
  // Create leaves the caller's plan with the key it was given, too.
  EXPECT_TRUE(p.Metadata->contains("k" + kDot + "v"));
  // Reads the raw document, because FindByID would turn the key into "k.v" and hide what was
  // really stored.
  auto doc = Doc("plans", "p1");
  ASSERT_TRUE(doc.has_value());
  bson_iter_t it, child;
  // The order matters: the iterator must stand on "metadata" before it can descend into it, and &&
  // stops at the first step that fails. Both iterators point into the buffer of `doc`, which has
  // to outlive them.
  ASSERT_TRUE(bson_iter_init_find(&it, doc->get(), "metadata") && bson_iter_recurse(&it, &child));
  EXPECT_TRUE(bson_iter_find(&child, ("k" + kDot + "v").c_str()));
}

TEST_F(PlansTest, APlanOfAMissingServiceIsRefusedAndNothingIsStored) {
  model::Plan p;
  p.ID = "p1";
  p.ServiceID = "no-such-service";
  EXPECT_TRUE(plans_->Create(kCtx, p).Is(dao::ErrForeignKeyNotFound));
  // The refusal must leave no trace, so the whole collection is checked and not just this ID.
  EXPECT_TRUE(All("plans").empty());
}

// ------------------------------------------------------------ subscriptions

class SubscriptionsDAOTest : public MongoDatabaseTest {};

TEST_F(SubscriptionsDAOTest, SubscriptionsAreDeletedWithoutADeleterAndStayListed) {
  auto subs = NewSubscriptionsDAO(kCtx, *pool_).value();
  for (const char* id : {"live", "gone"}) {
    model::Subscription s;
    s.ID = id;
    s.MetricFamilyRegex = "cpu.*";
    ASSERT_FALSE(subs->Create(kCtx, s));
  }
  // Deleting an unknown ID is an error, and the next check shows that it does not create a
  // document that holds only the deletion.
  EXPECT_TRUE(subs->DeleteByID(kCtx, "absent").Is(dao::ErrNotFound));
  EXPECT_FALSE(Doc("subscriptions", "absent").has_value());

  ASSERT_FALSE(subs->DeleteByID(kCtx, "gone"));
  // Kept until the end of the test, where its deletion time is compared with that of the second
  // delete.
  auto first = subs->FindByID(kCtx, "gone");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->DeletedAt.has_value());
  // DeleteByID takes no user, so there is no deleter to record.
  EXPECT_EQ(Text(Doc("subscriptions", "gone")->get(), "deletedBy"), "");

  auto listed = subs->FindAllWhere(kCtx, {}, {});
  // Compared by sorted IDs, so this test does not depend on the order of the list.
  EXPECT_EQ(SortedIDs(listed), (IDList{"gone", "live"}));

  // A second delete succeeds and moves the time on.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // BSON dates count whole milliseconds, so without the pause both deletes could carry the same
  // time and the strict comparison below would fail.
  ASSERT_FALSE(subs->DeleteByID(kCtx, "gone"));
  EXPECT_GT(*subs->FindByID(kCtx, "gone")->DeletedAt, *first->DeletedAt);
}

}  // namespace
}  // namespace fendal::mongo
