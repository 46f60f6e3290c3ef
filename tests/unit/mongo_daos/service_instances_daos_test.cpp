// Service instances (the endpoint cascade, the tag filter), endpoints and
// applications through their contracts, against the test server.
#include <gtest/gtest.h>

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
using testing::SortedIDs;
using testing::Where;
using IDList = std::vector<std::string>;

// Fixtures store a small graph of accounts, devices, services, endpoints and instances, and the
// tests then delete or list through the data-access objects and check the raw documents or sorted
// ids. The cascade tests start from one instance that lists two of four endpoints and check that a
// delete changes those two and the lists that named them, also when the server fails part of the
// way. The list tests seed their documents raw, which lets them hold references to services that
// do not exist. Fail points act on the server and stay armed until used up or turned off, so their
// place relative to the set-up and the checks matters.
const Context kCtx = Context::Background();

// An account and a device; endpoints e1 and e2 on the device held by
// instance "si" (which lists them), e3 on the device naming "si" only as its
// owner, and e4 on the device, unrelated.
class CascadeTest : public MongoDatabaseTest {
 protected:
  // The order matters: the base set-up provides pool_ and the database, the account and device
  // must exist before anything refers to them, and the endpoints must exist before the instance
  // lists them.
  void SetUp() override {
    MongoDatabaseTest::SetUp();
    // Without a pool there is nothing to build on, and dereferencing it below would crash.
    if (!pool_) return;
    InsertRaw("users", R"({"_id": "u1"})");
    InsertRaw("devices", R"({"_id": "d1"})");
    instances_ = NewServiceInstancesDAO(kCtx, *pool_).value();
    endpoints_ = NewEndpointsDAO(kCtx, *pool_).value();
    for (const char* id : {"e1", "e2", "e3", "e4"}) {
      model::Endpoint e;
      e.ID = id;
      e.DeviceID = "d1";
      // Ownership alone must not pull an endpoint into the cascade, so "e3" carries the owner's id
      // but is left out of the instance's list.
      if (std::string(id) == "e3") e.OwnerServiceInstanceID = "si";
      ASSERT_FALSE(endpoints_->Create(kCtx, e));
    }
    model::ServiceInstance si;
    si.ID = "si";
    si.UserID = "u1";
    si.DeviceIDs = IDList{"d1"};
    si.EndpointIDs = IDList{"e1", "e2"};
    Error err = instances_->Create(kCtx, si);
    ASSERT_FALSE(err) << err.Text();
    // Creating the instance writes its id into the endpoints it lists. ExpectDeleted relies on
    // this, since its check that the link is gone means something only if the link was there.
    ASSERT_EQ(Text(Doc("endpoints", "e1")->get(), "serviceInstance"), "si");
  }
  // The state one delete by `by` leaves.
  void ExpectDeleted(const std::string& by) {
    auto si = Doc("serviceInstances", "si");
    EXPECT_TRUE(Has(si->get(), "deletedAt"));
    EXPECT_EQ(Text(si->get(), "deletedBy"), by);
    for (const char* id : {"e1", "e2"}) {
      auto e = Doc("endpoints", id);
      EXPECT_TRUE(Has(e->get(), "deletedAt")) << id;
      EXPECT_EQ(Text(e->get(), "deletedBy"), by) << id;
      // Accepts a link that was removed as well as one set to an empty string.
      EXPECT_FALSE(Text(e->get(), "serviceInstance").value_or("").size()) << id;
    }
    for (const char* id : {"e3", "e4"}) EXPECT_FALSE(Has(Doc("endpoints", id)->get(), "deletedAt")) << id;
    auto device = Doc("devices", "d1");
    // The device began with four endpoints; the two deleted ones leave its list and the other two
    // stay.
    EXPECT_EQ(List(device->get(), "endpoints"), (IDList{"e3", "e4"}));
    // A missing key counts as an empty list here, and likewise for the account below.
    EXPECT_EQ(List(device->get(), "serviceInstances").value_or(IDList{}), IDList{});
    EXPECT_EQ(List(Doc("users", "u1")->get(), "serviceInstances").value_or(IDList{}), IDList{});
  }

  std::unique_ptr<dao::ServiceInstancesDAO> instances_;
  std::unique_ptr<dao::EndpointsDAO> endpoints_;
};

TEST_F(CascadeTest, DeletingAnInstanceDeletesTheEndpointsItListsAndOnlyThose) {
  ASSERT_FALSE(instances_->DeleteSoftlyByID(kCtx, "si", "u-del"));
  ExpectDeleted("u-del");
  EXPECT_EQ(SortedIDs(endpoints_->FindAllWhere(kCtx, {}, {})), (IDList{"e3", "e4"}));

  // Again: the new deleter on the instance and on its endpoints.
  ASSERT_FALSE(instances_->DeleteSoftlyByID(kCtx, "si", "u-again"));
  // The first delete already cleared the endpoints' link to the instance, yet they must carry the
  // new deleter too. The cascade therefore has to work from the list kept on the deleted instance,
  // not from that link.
  ExpectDeleted("u-again");
}

TEST_F(CascadeTest, AnInstanceListingNoEndpointTouchesNone) {
  // Inserted raw with an explicitly empty list, so the cascade has nothing to walk, while "si" and
  // its endpoints stand by to show any overreach.
  InsertRaw("serviceInstances", R"({"_id": "bare", "user": "u1", "endpoints": []})");
  ASSERT_FALSE(instances_->DeleteSoftlyByID(kCtx, "bare", "u-del"));
  EXPECT_TRUE(Has(Doc("serviceInstances", "bare")->get(), "deletedAt"));
  EXPECT_EQ(SortedIDs(endpoints_->FindAllWhere(kCtx, {}, {})), (IDList{"e1", "e2", "e3", "e4"}));
}

TEST_F(CascadeTest, AListedEndpointThatIsGoneIsLoggedAndSkipped) {
  // The missing id comes first on purpose: "e4" is deleted only if the cascade carries on after
  // the failed lookup.
  InsertRaw("serviceInstances", R"({"_id": "stale", "user": "u1", "endpoints": ["gone", "e4"]})");
  // A listed endpoint that cannot be found is not an error for the caller; it shows only in the
  // log.
  ASSERT_FALSE(instances_->DeleteSoftlyByID(kCtx, "stale", "u-del"));
  EXPECT_TRUE(Has(Doc("serviceInstances", "stale")->get(), "deletedAt"));
  EXPECT_EQ(Text(Doc("endpoints", "e4")->get(), "deletedBy"), "u-del");
  EXPECT_TRUE(Logged("Failed looking up endpoint for cascade delete")) << log_.All();
  EXPECT_TRUE(Logged("endpoint=gone"));
  EXPECT_TRUE(Logged("serviceInstance=stale"));
}

TEST_F(CascadeTest, DeletingAnUnknownInstanceIsNotFoundAndWritesNothing) {
  EXPECT_TRUE(instances_->DeleteSoftlyByID(kCtx, "absent", "u-del").Is(dao::ErrNotFound));
  EXPECT_FALSE(Has(Doc("endpoints", "e1")->get(), "deletedAt"));
}

TEST_F(CascadeTest, ARetriedTransactionLeavesTheStateOfOneDelete) {
  struct Case {
    const char* what;
    std::string data;
  };
  // The label decides how a retry runs. TransientTransactionError calls for the whole transaction
  // again, so the cascade's writes run twice, while UnknownTransactionCommitResult calls for the
  // commit alone to be sent again. In each case the stored state must look like that of a single
  // delete.
  const Case cases[] = {
      {"a conflict inside the cascade",
       R"("failCommands": ["find"], "namespace": "{db}.endpoints", "errorCode": 112, )"
       R"("errorLabels": ["TransientTransactionError"])"},
      {"a transient commit failure",
       R"("failCommands": ["commitTransaction"], "errorCode": 251, "errorLabels": ["TransientTransactionError"])"},
      {"an unknown commit result",
       R"("failCommands": ["commitTransaction"], "errorCode": 91, )"
       R"("errorLabels": ["UnknownTransactionCommitResult"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is set up once per test, but each case deletes "si", so the next one needs a
    // fresh database with the instance live again.
    TearDown();
    SetUp();
    std::string data = c.data;
    // The name is filled in after SetUp so that it belongs to the database now in use. The commit
    // cases have no placeholder and pass through unchanged.
    if (auto at = data.find("{db}"); at != std::string::npos) data.replace(at, 4, db_name_);
    // It fires once, so the retry meets a working server.
    FailPoint(R"({"times": 1})", data);
    Error err = instances_->DeleteSoftlyByID(kCtx, "si", "u-del");
    EXPECT_FALSE(err) << err.Text();
    // Without this count a case whose failure never struck would pass as an ordinary delete.
    EXPECT_EQ(FailPointOff(), 1) << "the failure happened";
    ExpectDeleted("u-del");
  }
}

// An endpoint's delete that the server refuses aborts the whole transaction:
// it is logged, and the commit's failure is the answer, with nothing written.
TEST_F(CascadeTest, AServerFailureInTheCascadeWritesNothing) {
  // The first two updates of endpoints detach them from the instance; the
  // next ones (their own deletes) fail, without a label that retries.
  FailPoint(R"({"skip": 2})",
            R"("failCommands": ["update"], "namespace": ")" + db_name_ +
                R"(.endpoints", "errorCode": 8, "errorLabels": [])");
  // The error must reach the caller, although the failed endpoint delete is logged inside the
  // cascade.
  EXPECT_TRUE(instances_->DeleteSoftlyByID(kCtx, "si", "u-del"));
  // After its two skips the fail point goes on failing updates, so it has to be turned off
  // explicitly.
  FailPointOff();
  EXPECT_TRUE(Logged("Failed cascade deleting endpoint for service instance")) << log_.All();
  EXPECT_FALSE(Has(Doc("serviceInstances", "si")->get(), "deletedAt"));
  for (const char* id : {"e1", "e2"}) {
    auto e = Doc("endpoints", id);
    EXPECT_FALSE(Has(e->get(), "deletedAt")) << id;
    // The two detaching updates had succeeded before the failure, so finding the link still in
    // place shows that the abort undid them as well.
    EXPECT_EQ(Text(e->get(), "serviceInstance"), "si") << id;
  }
  EXPECT_EQ(List(Doc("users", "u1")->get(), "serviceInstances"), IDList{"si"});
}

// ------------------------------------------------------------ instance lists

class InstanceListTest : public MongoDatabaseTest {
 protected:
  void SetUp() override {
    MongoDatabaseTest::SetUp();
    if (!pool_) return;
    instances_ = NewServiceInstancesDAO(kCtx, *pool_).value();
    // The services cover the ways a tag can match or miss: "s-tag" is live with two tags, "s-old"
    // is deleted but tagged, "s-bare" has no tags, and "s-X" has only near misses of "x", one in
    // upper case and one with a trailing space.
    InsertRaw("services", R"({"_id": "s-tag", "tags": ["x", "y"]})");
    InsertRaw("services", R"({"_id": "s-old", "tags": ["x"], "deletedAt": {"$date": "2024-01-01T00:00:00Z"}})");
    InsertRaw("services", R"({"_id": "s-bare"})");
    InsertRaw("services", R"({"_id": "s-X", "tags": ["X", "x "]})");
    InsertRaw("serviceInstances", R"({"_id": "i1", "service": "s-tag", "plan": "p1", "user": "u1",
                                      "createdBy": "c1", "devices": ["d1", "d2"]})");
    InsertRaw("serviceInstances", R"({"_id": "i2", "service": "s-old", "plan": "p2", "user": "u2",
                                      "createdBy": "c1", "devices": ["d2"]})");
    InsertRaw("serviceInstances", R"({"_id": "i3", "service": "s-bare", "user": "u1", "createdBy": "c2"})");
    // Its service is stored nowhere, and its account looks like a query operator, to show that
    // filter values are not read as operators.
    InsertRaw("serviceInstances", R"({"_id": "i4", "service": "s-gone", "user": "$ne"})");
    InsertRaw("serviceInstances", R"({"_id": "i5", "service": "s-X"})");
    // The only deleted instance. It shares its service and a device with "i1", so only the
    // deletion condition separates the two.
    InsertRaw("serviceInstances", R"({"_id": "i6", "service": "s-tag", "devices": ["d1"],
                                      "deletedAt": {"$date": "2024-01-01T00:00:00Z"}})");
  }
  std::unique_ptr<dao::ServiceInstancesDAO> instances_;
};

TEST_F(InstanceListTest, FilterConditions) {
  using F = dao::ServiceInstanceFilter;
  const ListCase<F> cases[] = {
      {"live ones", {}, {"i1", "i2", "i3", "i4", "i5"}},
      {"deleted false is live", Where<F>([](F& f) { f.Deleted = false; }), {"i1", "i2", "i3", "i4", "i5"}},
      {"only deleted ones", Where<F>([](F& f) { f.Deleted = true; }), {"i6"}},
      {"creator", Where<F>([](F& f) { f.CreatedByUserID = "c1"; }), {"i1", "i2"}},
      {"a device the list holds", Where<F>([](F& f) { f.DeviceID = "d2"; }), {"i1", "i2"}},
      {"a device, deleted ones", Where<F>([](F& f) {
         // "i1" and "i6" both hold "d1"; asking for deleted ones leaves "i6".
         f.DeviceID = "d1";
         f.Deleted = true;
       }),
       {"i6"}},
      {"plan", Where<F>([](F& f) { f.PlanID = "p2"; }), {"i2"}},
      {"service", Where<F>([](F& f) { f.ServiceID = "s-bare"; }), {"i3"}},
      {"account", Where<F>([](F& f) { f.UserID = "u1"; }), {"i1", "i3"}},
      {"{{nil}} is plain text", Where<F>([](F& f) { f.PlanID = dao::kNilValue; }), {}},
      {"a value starting with $ stays a value", Where<F>([](F& f) { f.UserID = "$ne"; }), {"i4"}},
  };
  ExpectLists(cases, [&](const F& f) { return instances_->FindAllWhere(kCtx, f, {}); });
}

TEST_F(InstanceListTest, TheTagFilterKeepsInstancesWhoseServiceCarriesTheTag) {
  // With no second argument Deleted stays unset, which lists live instances only.
  auto tagged = [](std::string tag, std::optional<bool> deleted = {}) {
    dao::ServiceInstanceFilter f;
    f.ServiceTag = std::move(tag);
    f.Deleted = deleted;
    return f;
  };
  // For "x", the services "s-tag" and "s-old" carry the tag, which gives "i1", "i2" and "i6", and
  // the last drops out as deleted. With Deleted set to true the same services leave only "i6".
  const ListCase<dao::ServiceInstanceFilter> cases[] = {
      // A deleted service still tags; a missing one has no tags.
      {"x", tagged("x"), {"i1", "i2"}},
      {"another tag of one service", tagged("y"), {"i1"}},
      {"byte for byte", tagged("X"), {"i5"}},
      {"with the other conditions", tagged("x", true), {"i6"}},
      {"no service carries it", tagged("z"), {}},
  };
  ExpectLists(cases, [&](const dao::ServiceInstanceFilter& f) { return instances_->FindAllWhere(kCtx, f, {}); });
}

TEST_F(InstanceListTest, TheTagFilterReadsTheServiceEvenWhenTheProjectionLeavesItOut) {
  dao::ServiceInstanceFilter tag_x;
  tag_x.ServiceTag = "x";
  // The tag can be checked only through the instance's service, which this projection does not
  // request. The filter must still work, and the extra field must not show in the result.
  auto listed = instances_->FindAllWhere(kCtx, tag_x, {{"devices", 1}});
  EXPECT_EQ(SortedIDs(listed), (IDList{"i1", "i2"}));
  for (const model::ServiceInstance& si : *listed) {
    // Both listed instances store a service and an account, so empty fields here come from the
    // projection and not from the data.
    EXPECT_TRUE(si.ServiceID.empty()) << si.ID << ": not asked for";
    EXPECT_TRUE(si.DeviceIDs.has_value()) << si.ID;
    EXPECT_TRUE(si.UserID.empty()) << si.ID;
  }
  // The counterpart: when the caller does ask for the service, it must not be stripped after the
  // tag check.
  auto asked = instances_->FindAllWhere(kCtx, tag_x, {{"service", 1}});
  ASSERT_TRUE(asked.ok());
  for (const model::ServiceInstance& si : *asked) EXPECT_FALSE(si.ServiceID.empty()) << si.ID;
}

TEST_F(InstanceListTest, AFailedReadOfTheServicesFailsTheList) {
  // The failure stays on for every find on "services", so a retried read cannot succeed and hide
  // it.
  FailPoint(R"("alwaysOn")",
            R"("failCommands": ["find"], "namespace": ")" + db_name_ + R"(.services", "errorCode": 8)");
  dao::ServiceInstanceFilter tag_x;
  tag_x.ServiceTag = "x";
  EXPECT_FALSE(instances_->FindAllWhere(kCtx, tag_x, {}).ok());
  // The fail point is still armed, so this success shows that a list without a tag does not depend
  // on reading the services.
  EXPECT_EQ(SortedIDs(instances_->FindAllWhere(kCtx, {}, {})), (IDList{"i1", "i2", "i3", "i4", "i5"}));
  FailPointOff();
}

// ------------------------------------------------------------ endpoints, applications

class EndpointsDAOTest : public MongoDatabaseTest {};

TEST_F(EndpointsDAOTest, EndpointListsTakeNilForAMissingKeyAndHideDeletedOnes) {
  auto endpoints = NewEndpointsDAO(kCtx, *pool_).value();
  InsertRaw("endpoints", R"({"_id": "full", "device": "d1", "name": "http", "ownerServiceInstance": "si1",
                             "serviceInstance": "si2"})");
  InsertRaw("endpoints", R"({"_id": "bare"})");
  // Stores empty strings for device and name but no owner or instance key. It thus separates an
  // empty value from a missing key, and appears in the "no owner" and "no instance" rows but not
  // in "no device".
  InsertRaw("endpoints", R"({"_id": "empty", "device": "", "name": ""})");
  InsertRaw("endpoints", R"({"_id": "gone", "device": "d1", "deletedAt": {"$date": "2024-01-01T00:00:00Z"}})");
  using F = dao::EndpointFilter;
  const std::string nil = dao::kNilValue;
  // The nil value matches missing keys only, so "no device" gives "bare" alone, while an empty
  // DeviceID is a real condition and gives "empty". In the last row "full" has the device but not
  // the name, so nothing meets both.
  const ListCase<F> cases[] = {
      {"live ones", {}, {"bare", "empty", "full"}},
      {"device", Where<F>([&](F& f) { f.DeviceID = "d1"; }), {"full"}},
      {"no device", Where<F>([&](F& f) { f.DeviceID = nil; }), {"bare"}},
      {"an empty device is a value", Where<F>([&](F& f) { f.DeviceID = ""; }), {"empty"}},
      {"no name", Where<F>([&](F& f) { f.Name = nil; }), {"bare"}},
      {"owner", Where<F>([&](F& f) { f.OwnerServiceInstanceID = "si1"; }), {"full"}},
      {"no owner", Where<F>([&](F& f) { f.OwnerServiceInstanceID = nil; }), {"bare", "empty"}},
      {"instance", Where<F>([&](F& f) { f.ServiceInstanceID = "si2"; }), {"full"}},
      {"no instance", Where<F>([&](F& f) { f.ServiceInstanceID = nil; }), {"bare", "empty"}},
      {"together", Where<F>([&](F& f) { f.DeviceID = "d1"; f.Name = "ftp"; }), {}},
  };
  ExpectLists(cases, [&](const F& f) { return endpoints->FindAllWhere(kCtx, f, {}); });
}

class ApplicationsDAOTest : public MongoDatabaseTest {};

TEST_F(ApplicationsDAOTest, ApplicationsListLiveOnesByCreator) {
  auto apps = NewApplicationsDAO(kCtx, *pool_).value();
  for (const char* id : {"a1", "a2", "a3"}) {
    model::Application a;
    a.ID = id;
    a.CreatedByUserID = std::string(id) == "a3" ? "u2" : "u1";
    ASSERT_FALSE(apps->Create(kCtx, a));
  }
  ASSERT_FALSE(apps->DeleteSoftlyByID(kCtx, "a2", "u1"));
  EXPECT_EQ(SortedIDs(apps->FindAllWhere(kCtx, {}, {})), (IDList{"a1", "a3"}));
  // "u1" created "a1" and "a2", but the second is deleted, so the creator filter must keep hiding
  // deleted applications.
  EXPECT_EQ(SortedIDs(apps->FindAllWhere(kCtx, {.CreatedByUserID = "u1"}, {})), IDList{"a1"});
  auto gone = apps->FindByID(kCtx, "a2");
  // Has to stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->DeletedAt.has_value());

  // An application to run on a device that is not stored is refused.
  model::Application orphan;
  orphan.RunAtDeviceID = "no-such-device";
  EXPECT_TRUE(apps->Create(kCtx, orphan).Is(dao::ErrForeignKeyNotFound));
}

}  // namespace
}  // namespace fendal::mongo
