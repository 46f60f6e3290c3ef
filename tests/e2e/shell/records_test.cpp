// Records through the real fendal-api binary, driven by the generated C++
// stub: the five record shapes over resources of several families with their
// exact statuses, related records loaded concurrently, device configurations
// by content key, the handlers' log lines, and a database outage mid-run.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <tuple>

#include "e2e/shell/grpc_calls.h"
#include "e2e/shell/process.h"
#include "fendal/store/v1/store_service.grpc.pb.h"
#include "mongo-server/own_server.h"
#include "support/fail_point.h"
#include "support/patterned_bytes.h"
#include "util/handle.h"

namespace fendal::e2e {
namespace {

// A fail point of the test server for the clients of one application name.
class FailPoints {
 public:
  explicit FailPoints(const std::string& url) {
    mongoc_init();
    client_.reset(mongoc_client_new(
        (url + (url.find('?') == std::string::npos ? "?" : "&") + "appname=records-e2e-admin").c_str()));
  }
  // Sets the fail point of `app` (support/fail_point.h); gives how often
  // the replaced setting fired (-1 on failure).
  int64_t Set(const std::string& app, const std::string& mode, const std::string& data = "") {
    if (!client_) ADD_FAILURE() << "no client";
    return client_ ? fendal::testing::ConfigureFailPoint(client_.get(), app, mode, data) : -1;
  }
  int64_t Off(const std::string& app) { return Set(app, R"("off")"); }

 private:
  Handle<mongoc_client_t, mongoc_client_destroy> client_;
};

// One fendal-api for the tests below, at trace level, whose database clients
// carry an application name of their own so that fail points hit only them.
class RecordsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* url = std::getenv("FENDAL_TEST_MONGO_APP_URL");
    if (!url) return;
    app_ = "records-e2e-" + RunTag();
    std::string mongo = url;
    mongo += (mongo.find('?') == std::string::npos ? "?" : "&") + ("appname=" + app_);
    server_ = std::make_unique<Process>(FENDAL_API_BIN, std::vector<std::string>{"--port", "0", "--trace"},
                                        std::map<std::string, std::string>{{"MONGO_URL", mongo}});
    if (const int port = server_->WaitUntilServing()) stub_ = Connect(port);
    fail_points_ = std::make_unique<FailPoints>(url);
  }
  static void TearDownTestSuite() {
    stub_.reset();
    server_.reset();
    fail_points_.reset();
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "FENDAL_TEST_MONGO_APP_URL is not set";
    ASSERT_TRUE(stub_) << server_->Stderr();
  }

  static Stub& stub() { return *stub_; }

  template <class Req, class Resp>
  static Resp Must(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
    Resp resp;
    EXPECT_TRUE(Ok(Call(stub(), method, req, &resp))) << req.GetTypeName() << " " << req.ShortDebugString();
    return resp;
  }

  // Records that others refer to.
  static pb::Account NewAccount() {
    pb::CreateAccountRequest req;
    req.mutable_account()->set_username(Unique("user"));
    req.mutable_account()->set_email(Unique("user") + "@example.com");
    return Must(&Stub::CreateAccount, req).account();
  }
  static pb::Service NewService() {
    pb::CreateServiceRequest req;
    req.mutable_service()->set_name(Unique("service"));
    req.mutable_service()->set_visible(true);
    return Must(&Stub::CreateService, req).service();
  }
  static pb::Plan NewPlan(const std::string& service_id) {
    pb::CreatePlanRequest req;
    req.mutable_plan()->set_name(Unique("plan"));
    req.mutable_plan()->set_display_name("Plan");
    req.mutable_plan()->set_service_id(service_id);
    return Must(&Stub::CreatePlan, req).plan();
  }
  static pb::Device NewDevice(const std::function<void(pb::Device&)>& fill) {
    pb::CreateDeviceRequest req;
    req.mutable_device()->set_name(Unique("device"));
    fill(*req.mutable_device());
    return Must(&Stub::CreateDevice, req).device();
  }
  static pb::Device FindDevice(const std::string& id) {
    pb::FindDeviceRequest req;
    req.set_id(id);
    return Must(&Stub::FindDevice, req).device();
  }

  // The server's lines that hold every one of `parts`, once it has logged
  // all it did for the calls made so far.
  static std::vector<std::string> LinesWith(const std::vector<std::string>& parts) {
    const std::string marker = Unique("marker");
    pb::FindTagRequest req;
    req.set_id(marker);
    pb::FindTagResponse resp;
    Call(stub(), &Stub::FindTag, req, &resp);
    EXPECT_TRUE(server_->WaitForLine(marker, 5s));
    std::vector<std::string> found;
    for (const auto& line : server_->Lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }

  static inline std::string app_;
  static inline std::unique_ptr<Process> server_;
  static inline std::unique_ptr<Stub> stub_;
  static inline std::unique_ptr<FailPoints> fail_points_;
};

// One resource of the five shapes. `fill` gives a new record's fields
// (unique where the store wants them unique), `change` every mutable field
// replaced and at least one stored field left out, `select` a list filter
// that selects the record.
template <class Msg, auto kCreate, auto kFind, auto kList, auto kUpdate, auto kDelete>
struct Resource {
  const char* one;      // the resource's field in the create, update and find messages
  const char* many;     // its field in the list response
  const char* no_such;  // the delete's NOT_FOUND text
  std::function<Msg()> fill;
  std::function<Msg()> change;
  std::function<void(RequestOf<kList>&, const Msg&)> select;
  bool acting_updater = false;  // the acting account becomes the updater, not the message's
  bool deleter = false;         // the message shows its deleter
  bool lists_deleted = false;   // the kind's lists show soft-deleted records
  bool fresh_ids = false;       // a create always stores under a new id
};
#define FENDAL_RESOURCE_ROW(Name, Plural)                                                           \
  using Name##Row = Resource<pb::Name, &Stub::Create##Name, &Stub::Find##Name, &Stub::Find##Plural, \
                             &Stub::Update##Name, &Stub::Delete##Name>
FENDAL_RESOURCE_ROW(SshKey, SshKeys);
FENDAL_RESOURCE_ROW(ChassisType, ChassisTypes);
FENDAL_RESOURCE_ROW(DataSource, DataSources);
FENDAL_RESOURCE_ROW(Template, Templates);
FENDAL_RESOURCE_ROW(ServiceInstance, ServiceInstances);
#undef FENDAL_RESOURCE_ROW

// Create, find, list, update and delete of one resource, with every status
// the shapes answer themselves.
template <class Msg, auto kCreate, auto kFind, auto kList, auto kUpdate, auto kDelete>
void ExpectShapes(Stub& stub, const Resource<Msg, kCreate, kFind, kList, kUpdate, kDelete>& r) {
  using CreateReq = RequestOf<kCreate>;
  using UpdateReq = RequestOf<kUpdate>;
  const std::string missing = Unique("missing");
  auto create = [&](const Msg& m, Msg* out) {
    CreateReq req;
    Sub<Msg>(req, r.one) = m;
    ResponseOf<kCreate> resp;
    grpc::Status s = Call(stub, kCreate, req, &resp);
    if (s.ok()) *out = Sub<Msg>(resp, r.one);
    return s;
  };
  auto find = [&](const std::string& id) {
    RequestOf<kFind> req;
    req.set_id(id);
    ResponseOf<kFind> resp;
    EXPECT_TRUE(Ok(Call(stub, kFind, req, &resp))) << id;
    return Sub<Msg>(resp, r.one);
  };
  auto listed = [&](const Msg& m) {
    RequestOf<kList> req;
    r.select(req, m);
    ResponseOf<kList> resp;
    EXPECT_TRUE(Ok(Call(stub, kList, req, &resp))) << req.ShortDebugString();
    return IDs(resp, r.many);
  };
  auto remove = [&](const std::string& id, const Metadata& md) {
    RequestOf<kDelete> req;
    req.set_id(id);
    ResponseOf<kDelete> resp;
    return Call(stub, kDelete, req, &resp, md);
  };
  const std::string missing_text = std::string("missing ") + r.one;

  // Without its resource message nothing is stored.
  ResponseOf<kCreate> no_create;
  EXPECT_TRUE(Is(Call(stub, kCreate, CreateReq(), &no_create), grpc::StatusCode::INVALID_ARGUMENT, missing_text));
  ResponseOf<kUpdate> no_update;
  EXPECT_TRUE(Is(Call(stub, kUpdate, UpdateReq(), &no_update), grpc::StatusCode::INVALID_ARGUMENT, missing_text));

  // A new record gets an id and its creation time, and reads back as sent.
  const Msg sent = r.fill();
  Msg created;
  ASSERT_TRUE(Ok(create(sent, &created)));
  EXPECT_EQ(created.id().size(), 20u) << created.id();
  EXPECT_GT(created.created_at().seconds(), time(nullptr) - 600);
  Msg want = sent;
  want.set_id(created.id());
  EXPECT_TRUE(Same(Timeless(created), Timeless(want)));
  const Msg found = find(created.id());
  EXPECT_TRUE(Same(Timeless(found), Timeless(created)));
  EXPECT_LE(std::abs(Millis(found.created_at()) - Millis(created.created_at())), 1);
  EXPECT_FALSE(Has(found, "deleted_at"));
  EXPECT_EQ(listed(found), std::vector<std::string>{created.id()});

  // An id of the caller's is kept, unless the kind always makes its own; one
  // already taken fails in the store and replaces nothing.
  const std::string own_id = Unique("own");
  Msg with_own = r.fill(), stored_own;
  with_own.set_id(own_id);
  ASSERT_TRUE(Ok(create(with_own, &stored_own)));
  EXPECT_EQ(stored_own.id() == own_id, !r.fresh_ids) << stored_own.id();
  Msg taken = r.fill(), stored_taken;
  taken.set_id(created.id());
  grpc::Status twice = create(taken, &stored_taken);
  if (r.fresh_ids) {
    EXPECT_TRUE(Ok(twice));
    EXPECT_NE(stored_taken.id(), created.id());
  } else {
    EXPECT_EQ(twice.error_code(), grpc::StatusCode::INTERNAL) << twice.error_message();
    EXPECT_EQ(twice.error_message().rfind("E11000 duplicate key error", 0), 0u) << twice.error_message();
    EXPECT_TRUE(Same(Timeless(find(created.id())), Timeless(found)));
  }

  // An update replaces every mutable field, also with nothing; the creation
  // stays, and the updater is the message's (or the acting account's).
  Msg change = r.change();
  change.set_id(created.id());
  SetText(change, "created_by_account_id", Unique("not-the-creator"));
  SetText(change, "updated_by_account_id", "updater-in-message");
  UpdateReq update;
  Sub<Msg>(update, r.one) = change;
  ResponseOf<kUpdate> update_resp;
  ASSERT_TRUE(Ok(Call(stub, kUpdate, update, &update_resp, {{"currentuserid", "acting-updater"}})));
  const Msg updated = Sub<Msg>(update_resp, r.one);
  want = change;
  SetText(want, "created_by_account_id", created.created_by_account_id());
  SetText(want, "updated_by_account_id", r.acting_updater ? "acting-updater" : "updater-in-message");
  EXPECT_TRUE(Same(Timeless(updated), Timeless(want)));
  EXPECT_GE(Millis(updated.updated_at()), Millis(created.created_at()));
  EXPECT_EQ(Millis(updated.created_at()), Millis(found.created_at()));
  const Msg refound = find(created.id());
  EXPECT_TRUE(Same(Timeless(refound), Timeless(updated)));
  EXPECT_EQ(listed(refound), std::vector<std::string>{created.id()});

  // Unknown ids: the store's "not found", or the delete's own text.
  RequestOf<kFind> find_missing;
  find_missing.set_id(missing);
  ResponseOf<kFind> find_missing_resp;
  EXPECT_TRUE(Is(Call(stub, kFind, find_missing, &find_missing_resp), grpc::StatusCode::NOT_FOUND, "not found"));
  change.set_id(missing);
  Sub<Msg>(update, r.one) = change;
  EXPECT_TRUE(Is(Call(stub, kUpdate, update, &update_resp), grpc::StatusCode::NOT_FOUND, "not found"));
  EXPECT_TRUE(Is(remove(missing, {}), grpc::StatusCode::NOT_FOUND, r.no_such));

  // A soft delete keeps the record for look-ups by id, with the first acting
  // account as deleter (metadata keys travel in lower case, whatever case the
  // handlers name "currentUserID" in); lists hide it unless the kind shows
  // deleted records.
  ASSERT_TRUE(Ok(remove(created.id(), {{"currentuserid", "deleter-1"}, {"currentuserid", "deleter-2"}})));
  const Msg gone = find(created.id());
  ASSERT_TRUE(Has(gone, "deleted_at")) << gone.ShortDebugString();
  EXPECT_GE(Millis(Sub<google::protobuf::Timestamp>(gone, "deleted_at")), Millis(updated.updated_at()));
  if (r.deleter) {
    EXPECT_EQ(Text(gone, "deleted_by_account_id"), "deleter-1");
  }
  EXPECT_EQ(listed(gone), r.lists_deleted ? std::vector<std::string>{created.id()} : std::vector<std::string>{});
  Msg rest = Timeless(gone);
  if (const auto* f = rest.GetDescriptor()->FindFieldByName("deleted_by_account_id"))
    rest.GetReflection()->ClearField(&rest, f);
  EXPECT_TRUE(Same(rest, Timeless(refound)));

  // Deleting it again records the new deleter: none.
  ASSERT_TRUE(Ok(remove(created.id(), {})));
  if (r.deleter) {
    EXPECT_EQ(Text(find(created.id()), "deleted_by_account_id"), "");
  }
}

// Two resources without references to other records, for the shapes.
SshKeyRow SshKeys() {
  return SshKeyRow{
      .one = "ssh_key",
      .many = "ssh_keys",
      .no_such = "No such ssh Key",
      .fill =
          [] {
            pb::SshKey m;
            m.set_name(Unique("key"));
            m.set_public_key("ssh-ed25519 AAAA" + Unique("pub"));
            m.set_fingerprint("SHA256:" + Unique("fp"));
            m.set_created_by_account_id(Unique("creator"));
            return m;
          },
      .change =
          [] {
            // Every SSH key needs a fingerprint of its own: an absent one counts as
            // the empty text, which only one key may have.
            pb::SshKey m;
            m.set_name(Unique("key2"));
            m.set_public_key("ssh-rsa AAAA" + Unique("pub2"));
            m.set_fingerprint("SHA256:" + Unique("fp2"));
            return m;
          },
      .select = [](pb::FindSshKeysRequest& req,
                   const pb::SshKey& m) { req.mutable_filter()->set_created_by_account_id(m.created_by_account_id()); },
      .deleter = true,
  };
}

ChassisTypeRow ChassisTypes() {
  return ChassisTypeRow{
      .one = "chassis_type",
      .many = "chassis_types",
      .no_such = "No such chassis type",
      .fill =
          [] {
            pb::ChassisType m;
            m.set_manufacturer("Acme");
            m.set_model(Unique("model"));
            m.set_part_number("P-1");
            m.set_type(Unique("rack"));
            m.set_url("https://example.com/1");
            m.mutable_capabilities()->set_device_capacity(4);
            m.mutable_capabilities()->set_has_node_ident_led(true);
            m.set_created_by_account_id(Unique("creator"));
            return m;
          },
      .change =
          [] {
            // No part number or URL: they are cleared. The stored capabilities
            // hold both figures, so the flag comes back as false.
            pb::ChassisType m;
            m.set_manufacturer("Other");
            m.set_model(Unique("model2"));
            m.set_type(Unique("rack2"));
            m.mutable_capabilities()->set_device_capacity(8);
            m.mutable_capabilities()->set_has_node_ident_led(false);
            return m;
          },
      .select = [](pb::FindChassisTypesRequest& req,
                   const pb::ChassisType& m) { req.mutable_filter()->set_type(m.type()); },
      .acting_updater = true,
      .lists_deleted = true,
  };
}

TEST_F(RecordsTest, FiveShapesOverResourcesOfEveryFamily) {
  const pb::Account owner = NewAccount();
  const pb::Service service = NewService();
  const pb::Plan plan = NewPlan(service.id());

  const SshKeyRow ssh_keys = SshKeys();
  const ChassisTypeRow chassis_types = ChassisTypes();

  DataSourceRow data_sources{
      .one = "data_source",
      .many = "data_sources",
      .no_such = "No such dataSource",
      .fill =
          [&] {
            pb::DataSource m;
            m.set_type(pb::DST_Prometheus);
            m.set_name(Unique("source"));
            m.set_url("https://metrics.example.com/1");
            m.set_description("first");
            (*m.mutable_properties())["a"] = "1";
            m.set_owner_account_id(owner.id());
            return m;
          },
      .change =
          [&] {
            // No description, type 0, other properties: all replaced.
            pb::DataSource m;
            m.set_name(Unique("source2"));
            m.set_url("https://metrics.example.com/2");
            (*m.mutable_properties())["b"] = "2";
            m.set_owner_account_id(owner.id());
            return m;
          },
      .select = [](pb::FindDataSourcesRequest& req,
                   const pb::DataSource& m) { req.mutable_filter()->set_name(m.name()); },
  };

  TemplateRow templates{
      .one = "template",
      .many = "templates",
      .no_such = "No such template",
      .fill =
          [&] {
            pb::Template m;
            m.set_name(Unique("template"));
            m.set_service_id(service.id());
            m.set_contents("first {{.}}");
            return m;
          },
      .change =
          [] {
            // No service any more.
            pb::Template m;
            m.set_name(Unique("template2"));
            m.set_contents("second");
            return m;
          },
      .select = [](pb::FindTemplatesRequest& req, const pb::Template& m) { req.mutable_filter()->set_name(m.name()); },
      .deleter = true,
  };

  ServiceInstanceRow service_instances{
      .one = "service_instance",
      .many = "service_instances",
      .no_such = "No such service instance",
      .fill =
          [&] {
            pb::ServiceInstance m;
            m.set_owner_account_id(owner.id());
            m.set_service_id(service.id());
            m.set_plan_id(plan.id());
            (*m.mutable_metadata())["k"] = "v";
            (*m.mutable_private_metadata())["p"] = "q";
            m.set_stripe_subscription_id("sub_1");
            m.set_dashboard_url("https://dash.example.com/1");
            m.set_created_by_account_id(Unique("creator"));
            return m;
          },
      .change =
          [&] {
            // No private metadata or dashboard any more.
            pb::ServiceInstance m;
            m.set_owner_account_id(owner.id());
            m.set_service_id(service.id());
            m.set_plan_id(plan.id());
            (*m.mutable_metadata())["k2"] = "v2";
            m.set_stripe_subscription_id("sub_2");
            return m;
          },
      .select =
          [](pb::FindServiceInstancesRequest& req, const pb::ServiceInstance& m) {
            req.mutable_filter()->set_created_by_account_id(m.created_by_account_id());
          },
      .deleter = true,
      .fresh_ids = true,
  };

  auto expect = [&](const auto& r) {
    SCOPED_TRACE(r.one);
    ExpectShapes(stub(), r);
  };
  std::apply([&](const auto&... r) { (expect(r), ...); },
             std::tie(ssh_keys, chassis_types, data_sources, templates, service_instances));
}

// A device that names one record of each kind its related records load at
// once: chassis (in a facility), device type, HAT, plan and tag.
TEST_F(RecordsTest, RelatedRecordsOfADeviceLoadAtOnce) {
  pb::CreateFacilityRequest facility;
  facility.mutable_facility()->set_name(Unique("facility"));
  const std::string facility_id = Must(&Stub::CreateFacility, facility).facility().id();
  pb::CreateChassisRequest chassis;
  chassis.mutable_chassis()->set_name(Unique("chassis"));
  chassis.mutable_chassis()->set_facility_id(facility_id);
  const std::string chassis_id = Must(&Stub::CreateChassis, chassis).chassis().id();
  pb::CreateDeviceTypeRequest type;
  type.mutable_device_type()->set_model(Unique("model"));
  const std::string type_id = Must(&Stub::CreateDeviceType, type).device_type().id();
  pb::CreateTagRequest tag;
  tag.mutable_tag()->set_name(Unique("tag"));
  const std::string tag_id = Must(&Stub::CreateTag, tag).tag().id();
  const std::string plan_id = NewPlan(NewService().id()).id();
  const pb::Device device = NewDevice([&](pb::Device& d) {
    d.set_chassis_id(chassis_id);
    d.set_device_type_id(type_id);
    d.add_compatible_plan_ids(plan_id);
    d.add_tag_ids(tag_id);
  });
  pb::CreateHatRequest hat;
  hat.mutable_hat()->set_device_id(device.id());
  const std::string hat_id = Must(&Stub::CreateHat, hat).hat().id();
  EXPECT_EQ(FindDevice(device.id()).hat_id(), hat_id);

  pb::FindDeviceRequest req;
  req.set_id(device.id());
  req.set_include_related(true);
  const pb::FindDeviceResponse plain = Must(&Stub::FindDevice, req);
  const pb::DeviceRelations& r = plain.relations();
  EXPECT_EQ(IDs(r, "chasses"), std::vector<std::string>{chassis_id});
  EXPECT_EQ(IDs(r, "facilities"), std::vector<std::string>{facility_id});
  EXPECT_EQ(IDs(r, "device_types"), std::vector<std::string>{type_id});
  EXPECT_EQ(IDs(r, "hats"), std::vector<std::string>{hat_id});
  EXPECT_EQ(IDs(r, "plans"), std::vector<std::string>{plan_id});
  EXPECT_EQ(IDs(r, "tags"), std::vector<std::string>{tag_id});
  EXPECT_EQ(r.chassis_types_size() + r.hat_types_size() + r.file_infos_size(), 0);

  // Every query of the binary now waits; the device's own look-up and the six
  // loads are seven queries, which one after another would take seven waits.
  // At once they take two; three would mean that no more than three loads
  // ran together.
  constexpr int kBlockMs = 400;
  fail_points_->Set(
      app_, R"("alwaysOn")",
      R"("failCommands": ["find"], "blockConnection": true, "blockTimeMS": )" + std::to_string(kBlockMs));
  const auto start = Process::Clock::now();
  pb::FindDeviceResponse blocked;
  grpc::Status s = Call(stub(), &Stub::FindDevice, req, &blocked);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Process::Clock::now() - start);
  EXPECT_EQ(fail_points_->Off(app_), 7) << "one query per load";
  ASSERT_TRUE(Ok(s));
  EXPECT_TRUE(Same(blocked, plain));
  EXPECT_GE(took.count(), 2 * kBlockMs - 20);
  EXPECT_LT(took.count(), 4 * kBlockMs) << "serially " << 7 * kBlockMs << " ms";
}

pb::DeviceConfig Config(const std::string& agent_id, const std::string& service) {
  pb::DeviceConfig c;
  c.set_agent_id(agent_id);
  auto* s = c.add_systemd_services();
  s->set_name(service);
  s->set_started(true);
  c.add_file_ids("file-1");
  return c;
}

// Configurations are stored once per content and found by their key; the
// device of the configuration's agent is pointed at the one it runs.
TEST_F(RecordsTest, DeviceConfigurationsByContentKey) {
  const std::string agent = Unique("agent");
  const pb::Device device = NewDevice([&](pb::Device& d) { d.set_agent_id(agent); });
  auto store = [&](const pb::DeviceConfig& c, pb::CreateOrFindDeviceConfigResponse* resp) {
    pb::CreateOrFindDeviceConfigRequest req;
    *req.mutable_device_config() = c;
    return Call(stub(), &Stub::CreateOrFindDeviceConfig, req, resp);
  };
  // The key: the configuration's JSON text, then the MD5 digest of nothing.
  const std::string md5_of_nothing("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16);
  const std::string first_service = Unique("svc");

  pb::CreateOrFindDeviceConfigResponse first, again, other, back;
  ASSERT_TRUE(Ok(store(Config(agent, first_service), &first)));
  const std::string& key = first.hash_md5();
  ASSERT_GT(key.size(), 16u);
  EXPECT_EQ(key.front(), '{');
  EXPECT_EQ(key.substr(key.size() - 16), md5_of_nothing);
  EXPECT_NE(key.find(first_service), std::string::npos) << key;
  EXPECT_EQ(first.device_config().id().size(), 20u);
  EXPECT_EQ(FindDevice(device.id()).config_id(), first.device_config().id());

  // The same content: the stored record, by the same key.
  ASSERT_TRUE(Ok(store(Config(agent, first_service), &again)));
  EXPECT_TRUE(Same(again, first));
  // Other content: a new record, and the device runs it; then the first again.
  ASSERT_TRUE(Ok(store(Config(agent, Unique("svc")), &other)));
  EXPECT_NE(other.device_config().id(), first.device_config().id());
  EXPECT_NE(other.hash_md5(), key);
  EXPECT_EQ(FindDevice(device.id()).config_id(), other.device_config().id());
  ASSERT_TRUE(Ok(store(Config(agent, first_service), &back)));
  EXPECT_EQ(back.device_config().id(), first.device_config().id());
  EXPECT_EQ(FindDevice(device.id()).config_id(), first.device_config().id());

  pb::FindDeviceConfigRequest find;
  find.set_id(first.device_config().id());
  pb::FindDeviceConfigResponse found;
  ASSERT_TRUE(Ok(Call(stub(), &Stub::FindDeviceConfig, find, &found)));
  EXPECT_TRUE(Same(found.device_config(), first.device_config()));
  EXPECT_EQ(found.hash_md5(), "");
  find.set_id(Unique("missing"));
  EXPECT_TRUE(Is(Call(stub(), &Stub::FindDeviceConfig, find, &found), grpc::StatusCode::NOT_FOUND, "not found"));

  // New content sent by several callers at once: their look-ups by key are
  // held until all have missed, so all but one lose the race to store it.
  // One record, which all answer.
  const std::string shared_service = Unique("svc");
  std::vector<pb::CreateOrFindDeviceConfigResponse> racing(8);
  std::vector<grpc::Status> statuses(racing.size());
  fail_points_->Set(app_, R"({"times": 8})",
                    R"("failCommands": ["find"], "blockConnection": true, "blockTimeMS": 200)");
  {
    std::vector<std::thread> callers;
    for (size_t i = 0; i < racing.size(); i++)
      callers.emplace_back([&, i] { statuses[i] = store(Config(agent, shared_service), &racing[i]); });
    for (auto& t : callers) t.join();
  }
  EXPECT_EQ(fail_points_->Off(app_), 8);
  for (size_t i = 0; i < racing.size(); i++) {
    EXPECT_TRUE(Ok(statuses[i])) << i;
    EXPECT_EQ(racing[i].device_config().id(), racing[0].device_config().id()) << i;
  }
  EXPECT_EQ(LinesWith({"level=debug msg=\"Created new device config\" component=StoreGrpcServer hash=" +
                       Hex(racing[0].hash_md5())})
                .size(),
            1u);

  // No device for the agent: the configuration is stored, the answer fails.
  // Without an agent it belongs to no device, and none without an agent is
  // pointed at it.
  const pb::Device agentless = NewDevice([](pb::Device&) {});
  pb::CreateOrFindDeviceConfigResponse failed;
  EXPECT_TRUE(Is(store(Config(Unique("nobody"), Unique("svc")), &failed), grpc::StatusCode::INTERNAL, "not found"));
  EXPECT_TRUE(Is(store(Config("", Unique("svc")), &failed), grpc::StatusCode::INTERNAL, "not found"));
  EXPECT_EQ(FindDevice(agentless.id()).config_id(), "");

  pb::CreateOrFindDeviceConfigRequest empty;
  EXPECT_EQ(Call(stub(), &Stub::CreateOrFindDeviceConfig, empty, &failed).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

// Entry lines name the method, with the request only where the handler shows
// it; failures carry the handler's text and the error; a missing record is
// not a failure worth a line; and no secret of a request reaches the log.
TEST_F(RecordsTest, HandlersLogEntriesAndFailuresButNoSecrets) {
  const std::string entry = "level=trace msg=\"";
  const std::string component = "()\" component=StoreGrpcServer";

  pb::CreateTagRequest create;
  create.mutable_tag()->set_name(Unique("tag"));
  const std::string tag_id = Must(&Stub::CreateTag, create).tag().id();
  create.mutable_tag()->set_id(tag_id);
  pb::CreateTagResponse ignored;
  EXPECT_EQ(Call(stub(), &Stub::CreateTag, create, &ignored).error_code(), grpc::StatusCode::INTERNAL);
  pb::DeleteTagRequest del;
  del.set_id(tag_id);
  Must(&Stub::DeleteTag, del);
  const std::string missing = Unique("missing");
  pb::FindTagRequest find;
  find.set_id(missing);
  pb::FindTagResponse found;
  EXPECT_EQ(Call(stub(), &Stub::FindTag, find, &found).error_code(), grpc::StatusCode::NOT_FOUND);
  pb::CreateHatRequest hat;
  hat.mutable_hat()->set_device_id(missing);
  pb::CreateHatResponse no_hat;
  EXPECT_TRUE(
      Is(Call(stub(), &Stub::CreateHat, hat, &no_hat), grpc::StatusCode::INVALID_ARGUMENT, "foreign key not found"));

  const std::string quoted_id = "\\\"" + tag_id + "\\\"";
  struct Line {
    std::vector<std::string> parts;
    size_t count;
  };
  const std::vector<Line> lines = {
      {{entry + "DeleteTag" + component + " req=\"id: " + quoted_id + "\""}, 1},
      {{entry + "FindTag" + component + " req=\"id: \\\"" + missing + "\\\"\""}, 1},
      {{"level=error msg=\"Failed creating new tag\" component=StoreGrpcServer error=\"E11000 duplicate key error",
        "dup key: { _id: " + quoted_id + " }\""},
       1},
      {{"msg=\"Failed finding tag\""}, 0},
      {{"level=debug msg=\"Failed creating new HAT\" component=StoreGrpcServer error=\"foreign key not found\""}, 1},
  };
  for (const Line& l : lines) EXPECT_EQ(LinesWith(l.parts).size(), l.count) << l.parts.front();
  size_t creates = 0, bare_creates = 0;
  for (const auto& line : server_->Lines()) {
    if (line.find(entry + "CreateTag" + component) == std::string::npos) continue;
    creates++;
    bare_creates += line.size() >= component.size() &&
                    line.compare(line.size() - component.size(), component.size(), component) == 0;
  }
  EXPECT_GE(creates, 2u);
  EXPECT_EQ(bare_creates, creates) << "a create shows no request";

  // Secrets in the requests: a password hash, API keys, token values.
  const std::string password = Unique("hashed-password-secret");
  const std::string key = Unique("private-key-secret");
  const std::string access = Unique("access-token-secret"), refresh = Unique("refresh-token-secret");
  pb::CreateAccountRequest account;
  account.mutable_account()->set_username(Unique("user"));
  account.mutable_account()->set_email(Unique("user") + "@example.com");
  account.mutable_account()->set_hashed_password(password);
  const pb::Account stored = Must(&Stub::CreateAccount, account).account();
  EXPECT_EQ(stored.hashed_password(), password);
  pb::UpdateAccountRequest update;
  *update.mutable_account() = stored;
  update.mutable_account()->set_hashed_password(password + "-2");
  Must(&Stub::UpdateAccount, update);

  const std::string creator = Unique("creator");
  pb::CreateApiKeyRequest api_key;
  api_key.mutable_api_key()->set_private_key(key);
  api_key.mutable_api_key()->set_created_by_account_id(creator);
  Must(&Stub::CreateApiKey, api_key);
  pb::CreateApiKeyResponse twice;
  EXPECT_EQ(Call(stub(), &Stub::CreateApiKey, api_key, &twice).error_code(), grpc::StatusCode::INTERNAL)
      << "the key is unique";
  pb::FindApiKeysRequest keys;
  keys.mutable_filter()->set_created_by_account_id(creator);
  keys.mutable_filter()->set_private_key(key);
  EXPECT_EQ(Must(&Stub::FindApiKeys, keys).api_keys_size(), 1);

  pb::CreateTokensRequest tokens;
  tokens.set_access_token(access);
  tokens.set_refresh_token(refresh);
  pb::CreateTokensResponse no_tokens;
  EXPECT_EQ(Call(stub(), &Stub::CreateTokens, tokens, &no_tokens).error_code(), grpc::StatusCode::UNAVAILABLE)
      << "no Redis here";
  pb::FindAccessTokenRequest token;
  token.set_id(access);
  pb::FindAccessTokenResponse no_token;
  EXPECT_EQ(Call(stub(), &Stub::FindAccessToken, token, &no_token).error_code(), grpc::StatusCode::UNAVAILABLE);

  EXPECT_EQ(LinesWith({entry + "FindApiKeys" + component + " req=\"filter { created_by_account_id: \\\"" + creator +
                       "\\\" }\""})
                .size(),
            1u);
  for (const std::string& secret : {password, key, access, refresh})
    EXPECT_EQ(LinesWith({secret}), std::vector<std::string>{});
}

// Record calls while the database is gone or answers nothing: each gets a
// status within the location's time limits, the process stays up, and the
// same calls succeed once the database is back. The database is one of the
// test's own, so that the other tests keep theirs.
TEST(RecordsOutageTest, CallsFailWithStatusesAndRecover) {
  mongotest::OwnServer db({"--replset", "rs0"});
  ASSERT_GT(db.Port(), 0);
  Process p(FENDAL_API_BIN, {"--port", "0"}, {{"MONGO_URL", db.DrillUrl(500, 800)}});
  const int port = p.WaitUntilServing();
  ASSERT_GT(port, 0) << p.Stderr();
  auto stub = Connect(port);

  pb::CreateTagRequest create;
  create.mutable_tag()->set_name(Unique("tag"));
  pb::CreateTagResponse created;
  ASSERT_TRUE(Ok(Call(*stub, &Stub::CreateTag, create, &created)));
  const std::string id = created.tag().id();

  // A look-up, a list, a create and an update (writes in transactions), all
  // at once.
  const std::vector<std::function<grpc::Status()>> calls = {
      [&] {
        pb::FindTagRequest req;
        req.set_id(id);
        pb::FindTagResponse resp;
        return Call(*stub, &Stub::FindTag, req, &resp, {}, 6s);
      },
      [&] {
        pb::FindTagsRequest req;
        req.mutable_filter()->add_ids(id);
        pb::FindTagsResponse resp;
        return Call(*stub, &Stub::FindTags, req, &resp, {}, 6s);
      },
      [&] {
        pb::CreateTagRequest req;
        req.mutable_tag()->set_name(Unique("tag"));
        pb::CreateTagResponse resp;
        return Call(*stub, &Stub::CreateTag, req, &resp, {}, 6s);
      },
      [&] {
        pb::UpdateTagRequest req;
        req.mutable_tag()->set_id(id);
        req.mutable_tag()->set_name(Unique("tag"));
        pb::UpdateTagResponse resp;
        return Call(*stub, &Stub::UpdateTag, req, &resp, {}, 6s);
      },
  };
  auto all = [&] {
    std::vector<grpc::Status> statuses(calls.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < calls.size(); i++) threads.emplace_back([&, i] { statuses[i] = calls[i](); });
    for (auto& t : threads) t.join();
    return statuses;
  };
  const std::set<grpc::StatusCode> outage_codes = {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::INTERNAL,
                                                   grpc::StatusCode::DEADLINE_EXCEEDED};

  for (const auto& d : mongotest::OwnServer::kDrills) {
    SCOPED_TRACE(d.what);
    ASSERT_TRUE((db.*d.start)());
    const auto start = Process::Clock::now();
    const auto failed = all();
    EXPECT_LT(Process::Clock::now() - start, 6500ms);
    for (size_t i = 0; i < failed.size(); i++)
      EXPECT_TRUE(outage_codes.count(failed[i].error_code())) << i << ": " << Ok(failed[i]).message();
    EXPECT_EQ(p.Wait(0s), std::nullopt) << "the process ended:\n" << p.Stderr();

    ASSERT_TRUE(db.Up());
    const auto deadline = Process::Clock::now() + 15s;
    std::vector<grpc::Status> back;
    do {
      back = all();
    } while (!std::all_of(back.begin(), back.end(), [](const grpc::Status& s) { return s.ok(); }) &&
             Process::Clock::now() < deadline && (std::this_thread::sleep_for(200ms), true));
    for (size_t i = 0; i < back.size(); i++) EXPECT_TRUE(Ok(back[i])) << i;
  }
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
}

// Contents of `n` bytes that differ for each seed.
std::string Contents(size_t n, uint32_t seed) { return fendal::testing::PatternedBytes<std::string>(n, seed); }

// Uploads `contents` named `name` (under `id` when given) in messages of
// 256 KiB, the first with the file info.
grpc::Status Upload(Stub& stub, const std::string& name, const std::string& contents, pb::FileInfo* stored,
                    const std::string& id = "") {
  constexpr size_t kPiece = 256 * 1024;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  pb::StreamUploadedFileResponse resp;
  auto writer = stub.StreamUploadedFile(&ctx, &resp);
  pb::StreamUploadedFileRequest msg;
  msg.mutable_file_info()->set_id(id);
  msg.mutable_file_info()->set_filename(name);
  msg.mutable_file_info()->set_size(static_cast<uint32_t>(contents.size()));
  size_t at = 0;
  do {
    msg.set_chunk(contents.substr(at, kPiece));
    at += kPiece;
    if (!writer->Write(msg)) break;
    msg.clear_file_info();
  } while (at < contents.size());
  writer->WritesDone();
  grpc::Status s = writer->Finish();
  if (s.ok()) *stored = resp.file_info();
  return s;
}

std::string Download(Stub& stub, const std::string& id) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  pb::StreamDownloadedFileRequest req;
  req.set_id(id);
  auto reader = stub.StreamDownloadedFile(&ctx, req);
  std::string out;
  pb::StreamDownloadedFileResponse chunk;
  while (reader->Read(&chunk)) out += chunk.chunk();
  EXPECT_TRUE(Ok(reader->Finish()));
  return out;
}

// The documents of a collection of the database "fendal" behind `url`.
size_t Count(const std::string& url, const char* coll) {
  Handle<mongoc_client_t, mongoc_client_destroy> client(mongoc_client_new(url.c_str()));
  Handle<mongoc_collection_t, mongoc_collection_destroy> c(mongoc_client_get_collection(client.get(), "fendal", coll));
  bson_t filter = BSON_INITIALIZER;
  bson_t* opts = BCON_NEW("projection", "{", "_id", BCON_INT32(1), "}");
  Handle<mongoc_cursor_t, mongoc_cursor_destroy> cursor(
      mongoc_collection_find_with_opts(c.get(), &filter, opts, nullptr));
  size_t n = 0;
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) n++;
  bson_error_t e;
  EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &e)) << e.message;
  bson_destroy(opts);
  return n;
}

bool WaitFor(const std::function<bool()>& done, Process::Clock::duration limit = 10s) {
  const auto deadline = Process::Clock::now() + limit;
  while (!done()) {
    if (Process::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The resident size of a process in bytes.
int64_t Resident(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  int64_t kib = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %" SCNd64, &kib) == 1) break;
  fclose(f);
  return kib * 1024;
}

// The highest resident size of a process from the making of this until
// Stop(), sampled every few milliseconds.
class PeakResident {
 public:
  explicit PeakResident(pid_t pid) : pid_(pid), before_(Resident(pid)), peak_(before_) {}
  ~PeakResident() { (void)Stop(); }  // a test that fails early has no peak to check
  int64_t before() const { return before_; }
  // Ends the sampling; the peak.
  int64_t Stop() {
    running_ = false;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  const pid_t pid_;
  const int64_t before_;
  std::atomic<int64_t> peak_;
  std::atomic<bool> running_{true};
  std::thread sampler_{[this] {
    while (running_) {
      peak_ = std::max(peak_.load(), Resident(pid_));
      std::this_thread::sleep_for(5ms);
    }
  }};
};

// fendal-api over a MongoDB test server of the test's own, so that every
// chunk in its database is one the test stored.
struct OwnStore {
  mongotest::OwnServer db{std::vector<std::string>{"--replset", "rs0"}};
  const std::string url = "mongodb://127.0.0.1:" + std::to_string(db.Port()) + "/fendal?replicaSet=rs0";
  Process p{FENDAL_API_BIN, {"--port", "0"}, {{"MONGO_URL", url}}};
  const int port = db.Port() > 0 ? p.WaitUntilServing() : -1;
  const std::unique_ptr<Stub> stub = port > 0 ? Connect(port) : nullptr;
};

// Uploads go to the database as they arrive: a file stored once is found
// again for the same contents and leaves no chunk of its own, one cut off by
// its client leaves none once cancelled, and four at once hold a few chunks
// each in memory, not their contents. The database is the test's own, so
// that every chunk in it is one of these uploads'.
TEST(RecordsUploadTest, WrittenAsTheyArriveAndNothingKeptOfWhatIsNotStored) {
  constexpr size_t kChunk = 261120;
  OwnStore own;
  ASSERT_GT(own.port, 0) << own.p.Stderr();
  const std::string& url = own.url;
  Process& p = own.p;
  Stub* stub = own.stub.get();

  const std::string first = Contents(3 << 20, 1);
  const size_t chunks = (first.size() + kChunk - 1) / kChunk;
  pb::FileInfo stored, again;
  ASSERT_TRUE(Ok(Upload(*stub, "a.bin", first, &stored)));
  EXPECT_EQ(stored.size(), first.size());
  EXPECT_TRUE(Download(*stub, stored.id()) == first);
  EXPECT_EQ(Count(url, "fs.chunks"), chunks);
  ASSERT_TRUE(Ok(Upload(*stub, "a.bin", first, &again)));
  EXPECT_EQ(again.id(), stored.id());
  EXPECT_EQ(Count(url, "fs.chunks"), chunks) << "right after the answer";
  EXPECT_EQ(Count(url, "fs.files"), 1u);
  // Other contents under the stored file's id: refused, the stored file
  // whole, and nothing of the refused one kept.
  pb::FileInfo clash;
  EXPECT_FALSE(Upload(*stub, "b.bin", Contents(1 << 20, 4), &clash, stored.id()).ok());
  EXPECT_EQ(Count(url, "fs.chunks"), chunks);
  EXPECT_EQ(Count(url, "fs.files"), 1u);
  EXPECT_TRUE(Download(*stub, stored.id()) == first);

  {
    grpc::ClientContext ctx;
    pb::StreamUploadedFileResponse resp;
    auto writer = stub->StreamUploadedFile(&ctx, &resp);
    pb::StreamUploadedFileRequest msg;
    msg.mutable_file_info()->set_filename("cut-off.bin");
    const std::string piece = Contents(256 * 1024, 2);
    for (int i = 0; i < 8; i++) {
      msg.set_chunk(piece);
      ASSERT_TRUE(writer->Write(msg));
      msg.clear_file_info();
    }
    // Stored while the upload is still open.
    EXPECT_TRUE(WaitFor([&] { return Count(url, "fs.chunks") >= chunks + 7; })) << Count(url, "fs.chunks");
    ctx.TryCancel();
    EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  EXPECT_TRUE(WaitFor([&] { return Count(url, "fs.chunks") == chunks; })) << Count(url, "fs.chunks");
  EXPECT_EQ(Count(url, "fs.files"), 1u);

  // Four at once: the process grows by a few chunks for each, and by far
  // less than one upload's contents.
  constexpr int kUploads = 4;
  constexpr size_t kSize = size_t{32} << 20;
  const std::string big = Contents(kSize, 3);
  PeakResident resident(p.Pid());
  const int64_t before = resident.before();
  std::vector<pb::FileInfo> infos(kUploads);
  std::vector<grpc::Status> statuses(kUploads);
  {
    std::vector<std::thread> uploaders;
    for (int i = 0; i < kUploads; i++)
      uploaders.emplace_back([&, i] { statuses[i] = Upload(*stub, "big-" + std::to_string(i), big, &infos[i]); });
    for (auto& t : uploaders) t.join();
  }
  [[maybe_unused]] const int64_t peak = resident.Stop();
  [[maybe_unused]] const int64_t after = Resident(p.Pid());  // checked without the sanitizers
  for (int i = 0; i < kUploads; i++) {
    ASSERT_TRUE(Ok(statuses[i])) << i;
    EXPECT_EQ(infos[i].size(), kSize);
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators keep what is freed
  const int64_t bound = kUploads * 16 * int64_t{kChunk};
  EXPECT_LT(peak - before, bound) << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
  EXPECT_LT(after - before, bound) << "after " << (after >> 20) << " MiB, before " << (before >> 20) << " MiB";
#endif
  EXPECT_EQ(Count(url, "fs.chunks"), chunks + kUploads * ((kSize + kChunk - 1) / kChunk));
  EXPECT_TRUE(Download(*stub, infos.back().id()) == big);
}

// A download of `id`, each message compared with `expected` as it arrives;
// `after_each` runs after every message (a slow reader waits in it).
struct Downloaded {
  grpc::Status status;
  size_t bytes = 0, messages = 0;
  bool equal = true;
};
Downloaded DownloadComparing(Stub& stub, const std::string& id, const std::string& expected,
                             const std::function<void()>& after_each = nullptr) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  pb::StreamDownloadedFileRequest req;
  req.set_id(id);
  auto reader = stub.StreamDownloadedFile(&ctx, req);
  Downloaded got;
  pb::StreamDownloadedFileResponse msg;
  while (reader->Read(&msg)) {
    const std::string& chunk = msg.chunk();
    got.equal = got.equal && expected.compare(got.bytes, chunk.size(), chunk) == 0;
    got.bytes += chunk.size();
    got.messages++;
    if (after_each) after_each();
  }
  got.status = reader->Finish();
  return got;
}

// Downloads send what they read, a few chunks at a time: four of one large
// file at once, one of them read slowly while the others run, hold a few MiB
// of the process, and each gets the file's bytes in messages of 100,000.
TEST(RecordsDownloadTest, FourAtOnceHoldAFewChunksEachAndASlowReaderHoldsItsOwnBack) {
  OwnStore own;
  ASSERT_GT(own.port, 0) << own.p.Stderr();
  Process& p = own.p;
  Stub* stub = own.stub.get();

  // Large enough that holding it whole shows many times over; bench/files
  // runs the same with 300 MiB.
  constexpr size_t kSize = size_t{64} << 20;
  const std::string contents = Contents(kSize, 8);
  pb::FileInfo stored;
  ASSERT_TRUE(Ok(Upload(*stub, "large.bin", contents, &stored)));
  // One download first, so that what every download needs once is there.
  EXPECT_TRUE(DownloadComparing(*stub, stored.id(), contents).equal);

  constexpr int kDownloads = 4;
  PeakResident resident(p.Pid());
  std::vector<Downloaded> got(kDownloads);
  std::atomic<int> fast_done{0};
  {
    std::vector<std::thread> readers;
    for (int i = 1; i < kDownloads; i++)
      readers.emplace_back([&, i] {
        got[i] = DownloadComparing(*stub, stored.id(), contents);
        ++fast_done;
      });
    readers.emplace_back([&] {
      got[0] = DownloadComparing(*stub, stored.id(), contents, [&] {
        if (fast_done < kDownloads - 1) std::this_thread::sleep_for(5ms);
      });
    });
    for (auto& t : readers) t.join();
  }
  [[maybe_unused]] const int64_t peak = resident.Stop(), before = resident.before();
  for (int i = 0; i < kDownloads; i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Ok(got[i].status));
    EXPECT_EQ(got[i].bytes, kSize);
    EXPECT_EQ(got[i].messages, (kSize + 99999) / 100000);
    EXPECT_TRUE(got[i].equal);
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators keep what is freed
  EXPECT_LT(peak - before, int64_t{16} << 20) << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
#endif
}

// Memory comes back after a peak: four uploads at once, each one message of
// many MiB, take the process far above its idle size, and within a minute of
// their end it is near that size again.
TEST(RecordsMemoryTest, ComesBackAfterAPeak) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep what is freed";
#endif
  OwnStore own;
  ASSERT_GT(own.port, 0) << own.p.Stderr();
  Process& p = own.p;

  constexpr int kUploads = 4;
  constexpr size_t kMessage = size_t{48} << 20;
  PeakResident resident(p.Pid());
  {
    std::vector<std::thread> uploads;
    for (int i = 0; i < kUploads; i++)
      uploads.emplace_back([&, i] {
        // A connection each: the front bounds what one connection buffers.
        auto connection = Connect(own.port);
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 120s);
        pb::StreamUploadedFileResponse resp;
        auto writer = connection->StreamUploadedFile(&ctx, &resp);
        pb::StreamUploadedFileRequest msg;
        msg.mutable_file_info()->set_filename("peak-" + std::to_string(i));
        msg.set_chunk(Contents(kMessage, 20 + i));
        writer->Write(msg);
        writer->WritesDone();
        EXPECT_TRUE(Ok(writer->Finish())) << i;
      });
    for (auto& t : uploads) t.join();
  }
  const int64_t peak = resident.Stop(), before = resident.before();
  const auto ended = Process::Clock::now();
  // Near idle: the allocator keeps a little free for reuse, and its caches.
  constexpr int64_t kNear = int64_t{48} << 20;
  int64_t now = Resident(p.Pid());
  while (now - before > kNear && Process::Clock::now() - ended < 60s) {
    std::this_thread::sleep_for(100ms);
    now = Resident(p.Pid());
  }
  EXPECT_GT(peak - before, int64_t{kUploads} * int64_t{kMessage}) << "no peak to come back from";
  EXPECT_LT(now - before, kNear) << "before " << (before >> 20) << " MiB, peak " << (peak >> 20)
                                             << " MiB, a minute after " << (now >> 20) << " MiB";
}

// One MongoDB client in the pool (maxPoolSize=1): the service starts and
// answers calls of every shape, some at once, uploads that are stored, found
// and refused, and the health check, since no call holds its client while it
// waits for another (a nested wait would never end and the call
// would run into its deadline). Along the way: the reset time of a Redfish
// computer system keeps its offset in the upsert's answer only, and deleting
// a service instance releases a device an account reserved.
TEST(RecordsOneClientTest, StartsAndServesEveryShape) {
  const char* url = std::getenv("FENDAL_TEST_MONGO_APP_URL");
  if (!url) GTEST_SKIP() << "FENDAL_TEST_MONGO_APP_URL is not set";
  std::string mongo = url;
  mongo += (mongo.find('?') == std::string::npos ? "?" : "&") + std::string("maxPoolSize=1");
  Process p(FENDAL_API_BIN, {"--port", "0"}, {{"MONGO_URL", mongo}});
  const int port = p.WaitUntilServing();
  ASSERT_GT(port, 0) << p.Stderr();
  auto stub = Connect(port);
  auto must = [&](auto method, const auto& req) {
    typename RpcOf<decltype(method)>::Response resp;
    EXPECT_TRUE(Ok(Call(*stub, method, req, &resp))) << req.GetTypeName() << " " << req.ShortDebugString();
    return resp;
  };

  ExpectShapes(*stub, SshKeys());
  ExpectShapes(*stub, ChassisTypes());

  // Related records of a device, loaded at once, by several callers at once.
  pb::CreateFacilityRequest facility;
  facility.mutable_facility()->set_name(Unique("facility"));
  const std::string facility_id = must(&Stub::CreateFacility, facility).facility().id();
  pb::CreateChassisRequest chassis;
  chassis.mutable_chassis()->set_name(Unique("chassis"));
  chassis.mutable_chassis()->set_facility_id(facility_id);
  const std::string chassis_id = must(&Stub::CreateChassis, chassis).chassis().id();
  pb::CreateTagRequest tag;
  tag.mutable_tag()->set_name(Unique("tag"));
  const std::string tag_id = must(&Stub::CreateTag, tag).tag().id();
  pb::CreateDeviceRequest device;
  device.mutable_device()->set_name(Unique("device"));
  device.mutable_device()->set_chassis_id(chassis_id);
  device.mutable_device()->add_tag_ids(tag_id);
  device.mutable_device()->set_reserved_by_account_id(Unique("account"));
  const pb::Device created = must(&Stub::CreateDevice, device).device();
  ASSERT_TRUE(created.has_reserved_by_account_id());
  const std::string device_id = created.id();
  pb::FindDeviceRequest related;
  related.set_id(device_id);
  related.set_include_related(true);
  {
    std::vector<grpc::Status> statuses(8);
    std::vector<pb::FindDeviceResponse> found(statuses.size());
    std::vector<std::thread> callers;
    for (size_t i = 0; i < statuses.size(); i++)
      callers.emplace_back([&, i] { statuses[i] = Call(*stub, &Stub::FindDevice, related, &found[i]); });
    for (auto& t : callers) t.join();
    for (size_t i = 0; i < statuses.size(); i++) {
      ASSERT_TRUE(Ok(statuses[i])) << i;
      EXPECT_EQ(IDs(found[i].relations(), "chasses"), std::vector<std::string>{chassis_id});
      EXPECT_EQ(IDs(found[i].relations(), "facilities"), std::vector<std::string>{facility_id});
      EXPECT_EQ(IDs(found[i].relations(), "tags"), std::vector<std::string>{tag_id});
    }
  }
  pb::LocateDeviceRequest locate;
  locate.set_id(device_id);
  EXPECT_EQ(must(&Stub::LocateDevice, locate).facility().id(), facility_id);

  // A device reserved by an account alone, and one reserved by another
  // instance, both listed by the instance deleted.
  pb::CreateDeviceRequest elsewhere;
  elsewhere.mutable_device()->set_name(Unique("device"));
  elsewhere.mutable_device()->set_reserved_by_service_instance_id(Unique("other-instance"));
  const std::string elsewhere_id = must(&Stub::CreateDevice, elsewhere).device().id();
  pb::CreateServiceInstanceRequest instance;
  instance.mutable_service_instance()->add_device_ids(device_id);
  instance.mutable_service_instance()->add_device_ids(elsewhere_id);
  pb::DeleteServiceInstanceRequest del;
  del.set_id(must(&Stub::CreateServiceInstance, instance).service_instance().id());
  must(&Stub::DeleteServiceInstance, del);
  pb::FindDeviceRequest find;
  find.set_id(device_id);
  EXPECT_FALSE(must(&Stub::FindDevice, find).device().has_reserved_by_account_id());
  find.set_id(elsewhere_id);
  EXPECT_TRUE(must(&Stub::FindDevice, find).device().has_reserved_by_service_instance_id());

  // Streams both ways: a new file, the same again (found, and what it wrote
  // removed), and other contents under the first's id, which the store
  // refuses in the transaction that would move its chunks there.
  const std::string contents = Contents(600000, 4);
  const std::string name = Unique("file"), id = Unique("file-id");
  pb::FileInfo stored, again, refused_file;
  ASSERT_TRUE(Ok(Upload(*stub, name, contents, &stored, id)));
  EXPECT_EQ(stored.id(), id);
  ASSERT_TRUE(Ok(Upload(*stub, name, contents, &again)));
  EXPECT_EQ(again.id(), id);
  EXPECT_FALSE(Upload(*stub, name, Contents(300000, 5), &refused_file, id).ok());
  EXPECT_TRUE(Download(*stub, id) == contents);

  // The health check asks the database too.
  EXPECT_EQ(Health(port).status, 200);

  // An upsert answers the reset time with the offset it was sent with; the
  // store keeps the instant, which a find answers in UTC. An offset that
  // carries it past the years 1 to 9999 stores nothing.
  pb::UpsertRedfishComputerSystemRequest upsert;
  upsert.set_id(device_id);
  upsert.mutable_redfish_computer_system()->set_last_reset_time("2021-03-04T07:08:09.5+02:00");
  EXPECT_EQ(must(&Stub::UpsertRedfishComputerSystem, upsert).redfish_computer_system().last_reset_time(),
            "2021-03-04T07:08:09+02:00");
  pb::FindRedfishComputerSystemRequest system;
  system.set_id(device_id);
  EXPECT_EQ(must(&Stub::FindRedfishComputerSystem, system).redfish_computer_system().last_reset_time(),
            "2021-03-04T05:08:09Z");
  upsert.mutable_redfish_computer_system()->set_last_reset_time("9999-12-31T23:59:59-01:00");
  pb::UpsertRedfishComputerSystemResponse refused;
  EXPECT_TRUE(Is(Call(*stub, &Stub::UpsertRedfishComputerSystem, upsert, &refused), grpc::StatusCode::INTERNAL,
                 "parsing time \"9999-12-31T23:59:59-01:00\" as RFC 3339: outside the years 1 to 9999 in UTC"));
  EXPECT_EQ(must(&Stub::FindRedfishComputerSystem, system).redfish_computer_system().last_reset_time(),
            "2021-03-04T05:08:09Z");

  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
}

}  // namespace
}  // namespace fendal::e2e
