// The handlers of chassis, device and HAT types, HATs, and of services,
// plans, service instances, endpoints, subscriptions, applications, data
// sources, file groups, lambdas, lambda trigger types and templates, over
// in-memory fakes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/handler_fixture.h"

namespace fendal::service::testing {
namespace {

using ::grpc::StatusCode;

// Adds nothing to the base; it gives these tests their own suite name. The fakes, deps, faults and
// the Ctx, Stub and TakeLines helpers are inherited.
class CatalogueHandlersTest : public HandlerTest {};

// Each row gives a handler, the store method that fails and the text expected for it. Handlers
// that look up before they write have a row for each step. The wording is not uniform ("hat type"
// beside "HAT type", "dataSource" beside "data source"), so a text copied from a neighbouring
// handler can fail here. The soft delete of a service instance is covered by a later test, because
// its log line also carries the instance id.
TEST_F(CatalogueHandlersTest, StoreFailuresAreLoggedUnderEachHandlersText) {
  ExpectFailureTexts({
      {"CreateChassisType", "Create", "Failed creating new chassis type"},
      {"FindChassisType", "FindByID", "Failed finding chassis type"},
      {"FindChassisTypes", "FindAllWhere", "Failed finding chassis types"},
      {"UpdateChassisType", "FindByID", "Failed finding chassis type"},
      {"UpdateChassisType", "Update", "Failed updating chassis type"},
      {"DeleteChassisType", "DeleteSoftlyByID", "Failed deleting chassis type"},
      {"CreateDeviceType", "Create", "Failed creating new device type"},
      {"FindDeviceType", "FindByID", "Failed finding device type"},
      {"FindDeviceTypes", "FindAllWhere", "Failed finding device types"},
      {"UpdateDeviceType", "FindByID", "Failed finding device type"},
      {"UpdateDeviceType", "Update", "Failed updating device type"},
      {"DeleteDeviceType", "DeleteSoftlyByID", "Failed deleting device type"},
      {"CreateHatType", "Create", "Failed creating new hat type"},
      {"FindHatType", "FindByID", "Failed finding HAT type"},
      {"FindHatTypes", "FindAllWhere", "Failed finding HAT types"},
      {"UpdateHatType", "FindByID", "Failed finding hat type"},
      {"UpdateHatType", "Update", "Failed updating hat type"},
      {"DeleteHatType", "DeleteSoftlyByID", "Failed deleting hat type"},
      {"CreateHat", "Create", "Failed creating new HAT"},
      {"FindHat", "FindByID", "Failed finding HAT"},
      {"FindHats", "FindAllWhere", "Failed finding HATs"},
      {"UpdateHat", "FindByID", "Failed finding HAT"},
      {"UpdateHat", "Update", "Failed updating HAT"},
      {"DeleteHat", "DeleteSoftlyByID", "Failed deleting HAT"},
      {"CreateService", "Create", "Failed creating new service"},
      {"FindService", "FindByID", "Failed finding service"},
      {"FindServices", "FindAllWhere", "Failed finding services"},
      {"UpdateService", "FindByID", "Failed finding service"},
      {"UpdateService", "Update", "Failed updating service"},
      {"DeleteService", "DeleteSoftlyByID", "Failed deleting service"},
      {"CreatePlan", "Create", "Failed creating new plan"},
      {"FindPlan", "FindByID", "Failed finding plan"},
      {"FindPlans", "FindAllWhere", "Failed finding plans"},
      {"UpdatePlan", "FindByID", "Failed finding plan"},
      {"UpdatePlan", "Update", "Failed updating plan"},
      {"DeletePlan", "DeleteSoftlyByID", "Failed deleting plan"},
      {"CreateServiceInstance", "Create", "Failed creating new service instance"},
      {"FindServiceInstance", "FindByID", "Failed finding service instance"},
      {"FindServiceInstances", "FindAllWhere", "Failed finding service instances"},
      {"UpdateServiceInstance", "FindByID", "Failed finding service instance"},
      {"UpdateServiceInstance", "Update", "Failed updating service instance"},
      {"DeleteServiceInstance", "FindByID", "Failed finding service instance"},
      {"CreateEndpoint", "Create", "Failed creating new endpoint"},
      {"FindEndpoint", "FindByID", "Failed finding endpoint"},
      {"FindEndpoints", "FindAllWhere", "Failed finding endpoints"},
      {"UpdateEndpoint", "Update", "Failed updating endpoint"},
      {"DeleteEndpoint", "DeleteSoftlyByID", "Failed deleting endpoint"},
      {"CreateSubscription", "Create", "Failed creating new subscription"},
      {"FindSubscription", "FindByID", "Failed finding subscription"},
      {"FindSubscriptions", "FindAllWhere", "Failed finding all subscriptions"},
      {"DeleteSubscription", "DeleteByID", "Failed deleting subscription"},
      {"CreateApplication", "Create", "Failed creating new application"},
      {"FindApplication", "FindByID", "Failed finding application"},
      {"FindApplications", "FindAllWhere", "Failed finding applications"},
      {"UpdateApplication", "Update", "Failed updating application"},
      {"DeleteApplication", "DeleteSoftlyByID", "Failed deleting application"},
      {"CreateDataSource", "Create", "Failed creating new dataSource"},
      {"FindDataSource", "FindByID", "Failed finding data source"},
      {"FindDataSources", "FindAllWhere", "Failed finding data sources"},
      {"UpdateDataSource", "Update", "Failed updating data source"},
      {"DeleteDataSource", "DeleteSoftlyByID", "Failed deleting data source"},
      {"CreateFileGroup", "Create", "Failed creating new file group"},
      {"FindFileGroup", "FindByID", "Failed finding file group"},
      {"FindFileGroups", "FindAllWhere", "Failed finding file groups"},
      {"UpdateFileGroup", "Update", "Failed updating file group"},
      {"DeleteFileGroup", "DeleteSoftlyByID", "Failed deleting file group"},
      {"CreateLambda", "Create", "Failed creating new lambda"},
      {"FindLambda", "FindByID", "Failed finding lambda"},
      {"FindLambdas", "FindAllWhere", "Failed finding lambdas"},
      {"UpdateLambda", "Update", "Failed updating lambda"},
      {"DeleteLambda", "DeleteSoftlyByID", "Failed deleting lambda"},
      {"CreateLambdaTriggerType", "Create", "Failed creating new lambda trigger"},
      {"FindLambdaTriggerType", "FindByID", "Failed finding lambda trigger"},
      {"FindLambdaTriggerTypes", "FindAllWhere", "Failed finding lambda triggers"},
      {"UpdateLambdaTriggerType", "FindByID", "Failed finding lambda trigger"},
      {"UpdateLambdaTriggerType", "Update", "Failed updating lambda trigger"},
      {"DeleteLambdaTriggerType", "DeleteSoftlyByID", "Failed deleting lambda trigger"},
      {"CreateTemplate", "Create", "Failed creating new template"},
      {"FindTemplate", "FindByID", "Failed finding template"},
      {"FindTemplates", "FindAllWhere", "Failed finding all templates"},
      {"UpdateTemplate", "Update", "Failed updating template"},
      {"DeleteTemplate", "DeleteSoftlyByID", "Failed deleting template"},
  });
}

// Deletes answer with a text of their own for each resource, while the finds and updates listed
// here pass on the plain "not found".
TEST_F(CatalogueHandlersTest, UnknownIDsAndMissingMessages) {
  ExpectNotFound({
      {"DeleteChassisType", "No such chassis type"},
      {"DeleteDeviceType", "No such device type"},
      {"DeleteHatType", "No such hat type"},
      {"DeleteHat", "No such HAT"},
      {"FindHatType", "not found"},
      {"UpdateHat", "not found"},
      {"DeleteService", "No such service"},
      {"DeletePlan", "No such plan"},
      {"DeleteServiceInstance", "No such service instance"},
      {"DeleteEndpoint", "No such endpoint"},
      {"DeleteSubscription", "No such subscription"},
      {"DeleteApplication", "No such application"},
      {"DeleteDataSource", "No such dataSource"},
      {"DeleteFileGroup", "No such file group"},
      {"DeleteLambda", "No such lambda"},
      {"DeleteLambdaTriggerType", "No such lambda trigger type"},
      {"DeleteTemplate", "No such template"},
      {"FindService", "not found"},
      {"UpdateServiceInstance", "not found"},
      {"UpdatePlan", "not found"},
  });
  // Covers the DeleteServiceInstance row above: with no instance there is no device list, and the
  // devices store must not be touched at all.
  EXPECT_TRUE(devices.calls.empty());  // an unknown instance releases nothing
  ExpectMissingMessageRefused({"CreateChassisType", "UpdateChassisType", "CreateHat", "UpdateHatType",
                               "CreateServiceInstance", "CreatePlan", "UpdatePlan", "UpdateLambdaTriggerType",
                               "CreateTemplate", "UpdateTemplate", "CreateSubscription"});
}

TEST_F(CatalogueHandlersTest, WhoBecomesTheUpdater) {
  // The chassis type's updater is the acting account, with or without one;
  // elsewhere it is the message's.
  const std::pair<std::vector<std::string>, std::string> cases[] = {{{"acting"}, "acting"}, {{}, ""}};
  for (const auto& [sent, updater] : cases) {
    // Starts each pass with a fresh record, so the updater stored by the first pass cannot satisfy
    // the second.
    chassis_types.Reset({"c1"});
    pb::UpdateChassisTypeRequest req;
    req.mutable_chassis_type()->set_id("c1");
    req.mutable_chassis_type()->set_model("m2");
    // A value the handler has to ignore here: with an acting account the record gets "acting", and
    // without one it gets an empty updater, never "claimed".
    req.mutable_chassis_type()->set_updated_by_account_id("claimed");
    pb::UpdateChassisTypeResponse resp;
    // A gRPC client context serves a single call, so these tests make a new one for each request.
    auto ctx = Ctx(sent);
    ASSERT_TRUE(Stub().UpdateChassisType(ctx.get(), req, &resp).ok());
    EXPECT_EQ(chassis_types.records[0].UpdatedByUserID, updater);
    EXPECT_EQ(chassis_types.records[0].Model, "m2");
  }
  device_types.Reset({"d1"});
  pb::UpdateDeviceTypeRequest req;
  req.mutable_device_type()->set_id("d1");
  // The same kind of claim as above, but for device types it wins over the acting account.
  req.mutable_device_type()->set_updated_by_account_id("u1");
  pb::UpdateDeviceTypeResponse resp;
  auto ctx = Ctx({"acting"});
  ASSERT_TRUE(Stub().UpdateDeviceType(ctx.get(), req, &resp).ok());
  EXPECT_EQ(device_types.records[0].UpdatedByUserID, "u1");
  // The request sets no update time, so this one was put in while the update was handled.
  EXPECT_EQ(resp.device_type().updated_at().seconds(), 1700000100);
}

// An update is a replacement, not a merge: a field the request leaves unset is cleared in the
// record. The exceptions checked here are values the message has no way to express, and an
// instance's owner when the request names none.
TEST_F(CatalogueHandlersTest, UpdateReplacesEveryMutableFieldButWhatTheMessageCannotSay) {
  model::Hat& hat = hats.Add("h1");
  hat.Description = "old";
  hat.HatTypeID = "ht1";
  hat.DeviceID = "d1";
  // Only the id and the device are sent, so the old description and HAT type must end up empty
  // instead of surviving.
  pb::UpdateHatRequest hreq;
  hreq.mutable_hat()->set_id("h1");
  hreq.mutable_hat()->set_device_id("d2");
  pb::UpdateHatResponse hresp;
  auto hctx = Ctx();
  ASSERT_TRUE(Stub().UpdateHat(hctx.get(), hreq, &hresp).ok());
  EXPECT_EQ(hats.records[0].DeviceID, "d2");
  EXPECT_EQ(hats.records[0].HatTypeID, "");
  EXPECT_EQ(hats.records[0].Description, "");

  // A service keeps its lambdas, an instance its agents and, without a new
  // owner, its owner.
  services.Add("s1").LambdaIDs = std::vector<std::string>{"l1"};
  services.records[0].Name = "old";
  pb::UpdateServiceRequest sreq;
  sreq.mutable_service()->set_id("s1");
  sreq.mutable_service()->set_name("new");
  pb::UpdateServiceResponse sresp;
  auto sctx = Ctx();
  ASSERT_TRUE(Stub().UpdateService(sctx.get(), sreq, &sresp).ok());
  EXPECT_EQ(services.records[0].Name, "new");
  // The name was replaced, yet the lambdas are still {"l1"}; a handler that stored the converted
  // message as it is would have wiped them.
  EXPECT_EQ(services.records[0].LambdaIDs, (model::OptStrings{std::vector<std::string>{"l1"}}));

  model::ServiceInstance& si = service_instances.Add("i1");
  si.AgentIDs = std::vector<std::string>{"a1"};
  si.UserID = "owner";
  si.DashboardURL = "https://old";
  pb::UpdateServiceInstanceRequest ireq;
  ireq.mutable_service_instance()->set_id("i1");
  pb::UpdateServiceInstanceResponse iresp;
  auto ictx = Ctx();
  ASSERT_TRUE(Stub().UpdateServiceInstance(ictx.get(), ireq, &iresp).ok());
  EXPECT_EQ(service_instances.records[0].AgentIDs, (model::OptStrings{std::vector<std::string>{"a1"}}));
  EXPECT_EQ(service_instances.records[0].UserID, "owner");
  EXPECT_EQ(service_instances.records[0].DashboardURL, "");
}

// Plan ids are not part of the service record; a read handler adds them from a separate plans
// query. Both plans come back for either service although neither was tied to one, so the returned
// ids alone do not show that the query was narrowed. The filter assertions do that.
TEST_F(CatalogueHandlersTest, ServicesCarryTheIDsOfTheirPlansOnEveryRead) {
  services.Add("s1");
  services.Add("s2");
  plans.Add("p1");
  plans.Add("p2");
  pb::FindServiceRequest req;
  req.set_id("s1");
  pb::FindServiceResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().FindService(ctx.get(), req, &resp).ok());
  EXPECT_EQ(std::vector<std::string>(resp.service().plan_ids().begin(), resp.service().plan_ids().end()),
            (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(plans.last_filter->ServiceID, std::optional<std::string>("s1"));
  // The query asks for nothing but the id, as the answer needs nothing else of a plan.
  EXPECT_EQ(plans.last_projection, (dao::Projection{{"_id", 1}}));

  // One plans query per service, in list order.
  plans.calls.clear();
  // The calls were cleared just above so that the count below covers the list request alone.
  pb::FindServicesRequest list;
  // The mask names only the service's name, and the plan ids must be filled in all the same.
  list.mutable_field_mask()->add_paths("name");
  pb::FindServicesResponse listed;
  auto lctx = Ctx();
  ASSERT_TRUE(Stub().FindServices(lctx.get(), list, &listed).ok());
  ASSERT_EQ(listed.services_size(), 2);
  EXPECT_EQ(listed.services(1).plan_ids_size(), 2);
  // Two services make two queries; a third call would mean a service was looked up twice.
  EXPECT_EQ(plans.calls.size(), 2u);
  // The last filter being that of s2 shows that s1 was asked first.
  EXPECT_EQ(plans.last_filter->ServiceID, std::optional<std::string>("s2"));

  // A create answers without them.
  pb::CreateServiceRequest create;
  // The store still holds two plans at this point, so the empty list below comes from the create
  // handler not asking for them.
  create.mutable_service()->set_id("s3");
  pb::CreateServiceResponse created;
  auto cctx = Ctx();
  ASSERT_TRUE(Stub().CreateService(cctx.get(), create, &created).ok());
  EXPECT_EQ(created.service().plan_ids_size(), 0);
}

// Only the plans query fails: the service reads succeed, the call does not.
TEST_F(CatalogueHandlersTest, AFailingPlansQueryFailsTheServiceReads) {
  // Overrides the one query the service reads use and inherits the rest. It is built on the
  // fixture's fault table, as the constructor of its base requires.
  struct FailingPlans : fakes::MemoryDAO<dao::PlansDAO> {
    using MemoryDAO::MemoryDAO;
    Result<std::vector<model::Plan>> FindAllWhere(const Context&, const dao::PlanFilter&,
                                                  const dao::Projection&) override {
      return Error::New("plans down");
    }
  } failing_plans{&faults};
  // Replaces the fixture's plans store for this test. The object is local, so no call may reach
  // the server after this scope ends.
  deps.plans_dao = &failing_plans;
  services.Add("s1");
  for (const char* method : {"FindService", "FindServices"}) {
    auto req = RequestFor(method, "s1");
    ::grpc::Status s = Call(method, *req);
    // The client sees the store's own text, while the handler's description of what it was doing
    // goes to the log only.
    EXPECT_EQ(s.error_code(), StatusCode::INTERNAL) << method;
    EXPECT_EQ(s.error_message(), "plans down");
    // Taking the lines also empties the log, which is why the second pass can expect exactly one
    // again.
    auto lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "level=error msg=\"Failed looking up related plans\" component=StoreGrpcServer error=\"plans down\"\n");
  }
  // No service, no plans query.
  services.Reset({});
  pb::FindServicesRequest req;
  pb::FindServicesResponse resp;
  auto ctx = Ctx();
  // The failing store is still in place, so success here shows that it was not queried for an
  // empty list.
  ASSERT_TRUE(Stub().FindServices(ctx.get(), req, &resp).ok());
  EXPECT_EQ(resp.services_size(), 0);
  EXPECT_TRUE(TakeLines().empty());
}

// Conversion can fail in both directions: on the way in, when the metadata text is not JSON, and
// on the way out, when a stored value has no JSON form. Each direction has its own log text, and
// nothing may be written when the way in fails.
TEST_F(CatalogueHandlersTest, PlanConversionsFailWithTheirOwnTexts) {
  // Malformed metadata: refused before anything is stored; an unknown id is
  // still NOT_FOUND, since the update looks up first.
  pb::CreatePlanRequest create;
  create.mutable_plan()->set_metadata_json("{not json");
  pb::CreatePlanResponse created;
  auto cctx = Ctx();
  ::grpc::Status s = Stub().CreatePlan(cctx.get(), create, &created);
  EXPECT_EQ(s.error_code(), StatusCode::INTERNAL);
  EXPECT_TRUE(plans.records.empty());
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 is a starts-with test; the rest of the line holds the parser's error,
  // whose wording is not fixed here.
  EXPECT_EQ(lines[0].rfind("level=error msg=\"Failure decoding plan\"", 0), 0u) << lines[0];

  // Sent twice without change: first while p1 does not exist, then after it was added. NOT_FOUND
  // followed by INTERNAL shows that the lookup comes before the conversion.
  pb::UpdatePlanRequest update;
  update.mutable_plan()->set_id("p1");
  update.mutable_plan()->set_metadata_json("{not json");
  pb::UpdatePlanResponse updated;
  auto uctx = Ctx();
  EXPECT_EQ(Stub().UpdatePlan(uctx.get(), update, &updated).error_code(), StatusCode::NOT_FOUND);
  plans.Add("p1").Name = "kept";
  auto uctx2 = Ctx();
  EXPECT_EQ(Stub().UpdatePlan(uctx2.get(), update, &updated).error_code(), StatusCode::INTERNAL);
  // The request names no plan name, so a replacement would have cleared this; the old value shows
  // that the refused update wrote nothing.
  EXPECT_EQ(plans.records[0].Name, "kept");
  EXPECT_EQ(plans.calls.back(), "FindByID p1");  // no Update
  // Drops what the two updates logged, so the counts below start from an empty log.
  TakeLines();

  // A stored plan that cannot be sent back fails the find and the whole list.
  plans.Add("p2").Metadata = model::AnyMap{{"cost", std::nan("")}};
  // NaN has no JSON representation, so p2 can be stored but not sent. In the list it fails the
  // whole answer, although p1 could be serialized.
  const std::pair<const char*, const char*> back[] = {{"FindPlan", "Failed serializing plan"},
                                                      {"FindPlans", "Failed serializing plans"}};
  for (const auto& [method, text] : back) {
    auto req = RequestFor(method, "p2");
    EXPECT_EQ(Call(method, *req).error_code(), StatusCode::INTERNAL) << method;
    lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u) << method;
    EXPECT_EQ(lines[0].rfind(std::string("level=error msg=\"") + text + "\"", 0), 0u) << lines[0];
  }
}

// The id in the request is ignored and a new one of 20 characters is made. The stored record and
// the answer must carry the same one, or the client could not find what it had created.
TEST_F(CatalogueHandlersTest, ANewServiceInstanceGetsAFreshID) {
  pb::CreateServiceInstanceRequest req;
  req.mutable_service_instance()->set_id("chosen");
  pb::CreateServiceInstanceResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().CreateServiceInstance(ctx.get(), req, &resp).ok());
  EXPECT_NE(resp.service_instance().id(), "chosen");
  EXPECT_EQ(resp.service_instance().id().size(), 20u);
  ASSERT_EQ(service_instances.records.size(), 1u);
  EXPECT_EQ(service_instances.records[0].ID, resp.service_instance().id());
}

// Every listed device is released but one that another instance has
// reserved since; a reservation that names no instance (an account's, as the
// reservation by plan makes it) is released too.
TEST_F(CatalogueHandlersTest, DeletingAServiceInstanceReleasesItsDevicesButThoseOfAnotherInstance) {
  model::ServiceInstance& si = service_instances.Add("i1");
  // The five cases: "mine" is reserved by i1 and released; "taken" now belongs to i2 and is left
  // alone; "gone" is not in the store, so its release fails; "flaky" is an ordinary device of i1
  // here and is released; "by-account" names a user but no instance and is released too.
  si.DeviceIDs = std::vector<std::string>{"mine", "taken", "gone", "flaky", "by-account"};
  devices.Add("mine").ReservedByServiceInstanceID = "i1";
  devices.Add("taken").ReservedByServiceInstanceID = "i2";
  devices.Get("taken")->ReservedByUserID = "u2";
  devices.Add("flaky").ReservedByServiceInstanceID = "i1";
  devices.Add("by-account").ReservedByUserID = "u1";
  pb::DeleteServiceInstanceRequest req;
  req.set_id("i1");
  pb::DeleteServiceInstanceResponse resp;
  auto ctx = Ctx({"acting"});
  // The call succeeds although one device could not be released: by then the instance is deleted,
  // and a failed release is only logged.
  ASSERT_TRUE(Stub().DeleteServiceInstance(ctx.get(), req, &resp).ok());
  // The acting account is recorded as the deleter.
  EXPECT_EQ(service_instances.calls.back(), "DeleteSoftlyByID i1 by acting");
  EXPECT_EQ(devices.Get("mine")->ReservedByServiceInstanceID, "");
  EXPECT_EQ(devices.Get("taken")->ReservedByServiceInstanceID, "i2");
  EXPECT_EQ(devices.Get("flaky")->ReservedByServiceInstanceID, "");
  EXPECT_EQ(devices.Get("by-account")->ReservedByUserID, "");
  // Both halves of the other instance's reservation must survive, the user as well as the
  // instance.
  EXPECT_EQ(devices.Get("taken")->ReservedByUserID, "u2");
  auto lines = TakeLines();
  // One line, for "gone"; passing over "taken" is expected behaviour and is not logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "level=error msg=\"Failed unreserving device\" component=StoreGrpcServer device=gone error=\"not found\" "
            "serviceInstance=i1\n");
}

TEST_F(CatalogueHandlersTest, AFailedReleaseIsLoggedAndTheRestStillReleased) {
  // Fails the release of the one device and hands any other id to the fake, so the test can tell a
  // loop that goes on from one that stops at the first error. "flaky" is listed first for that
  // reason.
  struct FlakyDevices : fakes::FakeDevicesDAO {
    using FakeDevicesDAO::FakeDevicesDAO;
    Result<model::Device> Unreserve(const Context& ctx, const std::string& id) override {
      if (id == "flaky") return Error::New("write conflict");
      return fakes::FakeDevicesDAO::Unreserve(ctx, id);
    }
  } flaky{&faults};
  deps.devices_dao = &flaky;
  service_instances.Add("i1").DeviceIDs = std::vector<std::string>{"flaky", "next"};
  flaky.Add("flaky").ReservedByServiceInstanceID = "i1";
  flaky.Add("next").ReservedByServiceInstanceID = "i1";
  pb::DeleteServiceInstanceRequest req;
  req.set_id("i1");
  pb::DeleteServiceInstanceResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().DeleteServiceInstance(ctx.get(), req, &resp).ok());
  // The failed device keeps its reservation; there is no undo of the deletion and no second
  // attempt that would clear it.
  EXPECT_EQ(flaky.Get("flaky")->ReservedByServiceInstanceID, "i1");
  EXPECT_EQ(flaky.Get("next")->ReservedByServiceInstanceID, "");
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "level=error msg=\"Failed unreserving device\" component=StoreGrpcServer device=flaky "
            "error=\"write conflict\" serviceInstance=i1\n");

  // A failed soft delete releases nothing.
  service_instances.Add("i2").DeviceIDs = std::vector<std::string>{"next"};
  // "next" was released by the first deletion, so it is reserved again, this time for i2;
  // otherwise the check below would have nothing to lose.
  flaky.Get("next")->ReservedByServiceInstanceID = "i2";
  // Faults are entered under the store method's name, so the lookup of i2 still works and only the
  // soft delete fails.
  faults.next["DeleteSoftlyByID"] = Error::New("store down");
  req.set_id("i2");
  auto ctx2 = Ctx();
  EXPECT_EQ(Stub().DeleteServiceInstance(ctx2.get(), req, &resp).error_code(), StatusCode::INTERNAL);
  // Fixes the order of the steps: deleting comes before releasing. If the devices were released
  // first, this would be empty, and an instance that still exists would have lost its device.
  EXPECT_EQ(flaky.Get("next")->ReservedByServiceInstanceID, "i2");
  lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "level=error msg=\"Failed deleting service instance\" component=StoreGrpcServer error=\"store down\" "
            "serviceInstance=i2\n");
}

TEST_F(CatalogueHandlersTest, ASubscriptionIsDeletedWithoutADeleter) {
  subscriptions.Add("s1");
  pb::DeleteSubscriptionRequest req;
  req.set_id("s1");
  pb::DeleteSubscriptionResponse resp;
  auto ctx = Ctx({"acting"});
  ASSERT_TRUE(Stub().DeleteSubscription(ctx.get(), req, &resp).ok());
  // Subscriptions are removed by DeleteByID, not softly, so there is no record left to note a
  // deleter on and the acting account does not appear. Comparing the whole list also rules out an
  // extra call.
  EXPECT_EQ(subscriptions.calls, (std::vector<std::string>{"FindByID s1", "DeleteByID s1"}));
}

// The fakes keep the last filter they were given, and the checks read that instead of the returned
// rows, so they test the translation of the request and not the fake's matching.
TEST_F(CatalogueHandlersTest, ListFiltersReachTheStore) {
  pb::FindDeviceTypesRequest types;
  types.mutable_filter()->add_ids("a");
  types.mutable_filter()->add_ids("b");
  pb::FindDeviceTypesResponse types_resp;
  auto tctx = Ctx();
  ASSERT_TRUE(Stub().FindDeviceTypes(tctx.get(), types, &types_resp).ok());
  EXPECT_EQ(device_types.last_filter->IDs, (std::vector<std::string>{"a", "b"}));

  pb::FindLambdasRequest lambdas_req;
  // The account and the teams are set together and must both arrive; setting one does not replace
  // the other.
  lambdas_req.mutable_filter()->mutable_owner_account_id_or_one_of_owner_team_ids()->set_account_id("u1");
  lambdas_req.mutable_filter()->mutable_owner_account_id_or_one_of_owner_team_ids()->add_team_ids("t1");
  pb::FindLambdasResponse lambdas_resp;
  auto lctx = Ctx();
  ASSERT_TRUE(Stub().FindLambdas(lctx.get(), lambdas_req, &lambdas_resp).ok());
  // ASSERT, because the next two lines dereference this optional.
  ASSERT_TRUE(lambdas.last_filter->OwnerUserIDOrOneOfOwnerTeamIDs.has_value());
  EXPECT_EQ(lambdas.last_filter->OwnerUserIDOrOneOfOwnerTeamIDs->UserID, "u1");
  EXPECT_EQ(lambdas.last_filter->OwnerUserIDOrOneOfOwnerTeamIDs->TeamIDs, (std::vector<std::string>{"t1"}));

  // Soft-deleted types come back as the store gives them, with their deletion time.
  hat_types.lists_deleted = true;
  // The fake is told to include deleted records, and this one has a deletion time. The handler
  // must neither drop the row nor blank the time.
  hat_types.Add("h1").DeletedAt = model::Time::FromUnix(1690000000);
  pb::FindHatTypesRequest hreq;
  pb::FindHatTypesResponse hresp;
  auto hctx = Ctx();
  ASSERT_TRUE(Stub().FindHatTypes(hctx.get(), hreq, &hresp).ok());
  ASSERT_EQ(hresp.hat_types_size(), 1);
  EXPECT_EQ(hresp.hat_types(0).deleted_at().seconds(), 1690000000);
}

// The request is wrong in two ways, an unknown id and a creation time far beyond year 9999, so the
// error shows which check ran first. This is the reverse of the plan update, which looks up before
// it converts.
TEST_F(CatalogueHandlersTest, ALambdaTriggerTypeUpdateConvertsBeforeItLooksUp) {
  pb::UpdateLambdaTriggerTypeRequest req;
  req.mutable_lambda_trigger_type()->set_id("unknown");
  req.mutable_lambda_trigger_type()->mutable_created_at()->set_seconds(std::numeric_limits<int64_t>::max());
  pb::UpdateLambdaTriggerTypeResponse resp;
  auto ctx = Ctx();
  ::grpc::Status s = Stub().UpdateLambdaTriggerType(ctx.get(), req, &resp);
  EXPECT_NE(s.error_code(), StatusCode::NOT_FOUND) << s.error_message();
  EXPECT_FALSE(s.ok());
  // Not even a lookup reached the store, so the refusal came from the conversion alone.
  EXPECT_TRUE(lambda_trigger_types.calls.empty());
}

}  // namespace
}  // namespace fendal::service::testing
