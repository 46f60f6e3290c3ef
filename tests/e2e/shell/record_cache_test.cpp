// The record cache from outside: two fendal-api processes on one database,
// one keeping copies of records in Redis and one without, must answer every
// find with the same bytes after any write sent to the caching one, and what
// the caching one stores must equal what a process without caching stores
// for the same writes on a database of its own. Beside the randomized run,
// one case per way a copy went wrong, updates racing deletes, and lists of
// many ids.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "e2e/shell/grpc_calls.h"
#include "e2e/shell/process.h"
#include "support/bson_text.h"
#include "util/handle.h"

namespace fendal::e2e {
namespace {

using Client = Handle<mongoc_client_t, mongoc_client_destroy>;
using Collection = Handle<mongoc_collection_t, mongoc_collection_destroy>;
using Cursor = Handle<mongoc_cursor_t, mongoc_cursor_destroy>;

// The test server's URL with the database `db` named in it.
std::string WithDatabase(const std::string& url, const std::string& db) {
  const size_t scheme = url.find("://");
  const size_t path = url.find('/', scheme + 3);
  const size_t query = url.find('?');
  return url.substr(0, path == std::string::npos ? query : path) + "/" + db +
         (query == std::string::npos ? "" : url.substr(query));
}

// One database of the test server, read and written directly.
class Database {
 public:
  Database(const std::string& url, std::string name) : name_(std::move(name)) {
    mongoc_init();
    client_.reset(mongoc_client_new(url.c_str()));
  }
  ~Database() {
    if (!client_) return;
    Handle<mongoc_database_t, mongoc_database_destroy> db(mongoc_client_get_database(client_.get(), name_.c_str()));
    mongoc_database_drop(db.get(), nullptr);
  }

  // Every document of `coll` as JSON, by id, with every time replaced by "T"
  // (two runs never write the same instants).
  std::map<std::string, std::string> Documents(const std::string& coll) {
    static const std::regex kDate(R"(\{ "\$date" : \{ "\$numberLong" : "-?\d+" \} \})");
    std::map<std::string, std::string> out;
    Collection c(mongoc_client_get_collection(client_.get(), name_.c_str(), coll.c_str()));
    bson_t filter = BSON_INITIALIZER;
    Cursor cursor(mongoc_collection_find_with_opts(c.get(), &filter, nullptr, nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      bson_iter_t it;
      if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_UTF8(&it)) continue;
      char* json = bson_as_canonical_extended_json(doc, nullptr);
      out[bson_iter_utf8(&it, nullptr)] = std::regex_replace(json, kDate, "\"T\"");
      bson_free(json);
    }
    bson_destroy(&filter);
    return out;
  }

  // Inserts `doc` (extended JSON) into `coll` behind the service's back.
  bool Insert(const std::string& coll, const std::string& doc) {
    Collection c(mongoc_client_get_collection(client_.get(), name_.c_str(), coll.c_str()));
    const model::BsonDoc d = fendal::testing::BsonFromJson(doc);
    bson_error_t e;
    const bool ok = mongoc_collection_insert_one(c.get(), d.get(), nullptr, nullptr, &e);
    EXPECT_TRUE(ok) << e.message;
    return ok;
  }

  // Applies `update` (extended JSON) to the document {_id: id} behind the
  // service's back.
  bool Change(const std::string& coll, const std::string& id, const std::string& update) {
    Collection c(mongoc_client_get_collection(client_.get(), name_.c_str(), coll.c_str()));
    bson_t* filter = BCON_NEW("_id", BCON_UTF8(id.c_str()));
    const model::BsonDoc u = fendal::testing::BsonFromJson(update);
    bson_error_t e;
    const bool ok = mongoc_collection_update_one(c.get(), filter, u.get(), nullptr, nullptr, &e);
    EXPECT_TRUE(ok) << e.message;
    bson_destroy(filter);
    return ok;
  }

 private:
  std::string name_;
  Client client_;
};

// The first line of Redis's reply to one command, sent over a connection of
// its own ("" when nothing answers).
std::string Redis(int port, const std::vector<std::string>& argv) {
  const int fd = ConnectTcp(port);
  if (fd < 0) return "";
  std::string cmd = "*" + std::to_string(argv.size()) + "\r\n";
  for (const std::string& a : argv) cmd += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  std::string reply;
  if (SendAll(fd, cmd)) {
    char buf[256];
    for (ssize_t n; reply.find("\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

// The commands Redis runs, as MONITOR shows them (those of scripts too),
// from when it is made to when Seen() is asked.
class RedisMonitor {
 public:
  explicit RedisMonitor(int port) : port_(port), fd_(ConnectTcp(port)) {
    timeval limit{5, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (fd_ < 0 || !SendAll(fd_, "*1\r\n$7\r\nMONITOR\r\n") || !ReadUntil("+OK\r\n")) ok_ = false;
  }
  ~RedisMonitor() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  // What was run until now: a mark is sent on another connection, and what
  // came before it is the answer.
  std::string Seen() {
    const std::string mark = Unique("monitor-mark");
    Redis(port_, {"ECHO", mark});
    if (!ReadUntil("\"" + mark + "\"")) ADD_FAILURE() << "the monitor saw no mark";
    return std::exchange(seen_, {});
  }
  // How often `text` occurs in `seen`.
  static int Count(const std::string& seen, const std::string& text) {
    int n = 0;
    for (size_t at = seen.find(text); at != std::string::npos; at = seen.find(text, at + text.size())) ++n;
    return n;
  }

 private:
  bool ReadUntil(const std::string& text) {
    char buf[65536];
    while (seen_.find(text) == std::string::npos) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  int port_;
  int fd_;
  bool ok_ = true;
  std::string seen_;
};

// A record kind of the Store, driven by reflection over its messages: the
// field of its requests that holds the resource, and the fields that name
// other records.
struct Link {
  const char* field;
  const char* target;
  bool list;
};
struct Kind {
  std::string name;  // the kind's own name in this test: "device"
  bool cached;       // its records have copies
  std::vector<Link> links;
  std::function<std::unique_ptr<Message>(int n)> make;  // a new record's fields
  std::function<grpc::Status(Stub&, const Message&, std::string* id)> create;
  // The find's answer, serialized deterministically; chassis and devices
  // with their related records when `related`.
  std::function<grpc::Status(Stub&, const std::string& id, bool related, std::string* bytes,
                             std::unique_ptr<Message>* record)>
      find;
  std::function<grpc::Status(Stub&, const Message&)> update;
  std::function<grpc::Status(Stub&, const std::string& id)> remove;
};

std::string Deterministic(const Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  coded.Trim();
  return out;
}

template <class Msg, auto kCreate, auto kFind, auto kUpdate, auto kDelete>
Kind MakeKind(std::string name, std::string one, bool cached, std::vector<Link> links,
              std::function<void(Msg&, int)> fill) {
  Kind k{std::move(name), cached, std::move(links), {}, {}, {}, {}, {}};
  k.make = [fill](int n) {
    auto m = std::make_unique<Msg>();
    fill(*m, n);
    return m;
  };
  k.create = [one](Stub& stub, const Message& m, std::string* id) {
    RequestOf<kCreate> req;
    Sub<Msg>(req, one).CopyFrom(m);
    ResponseOf<kCreate> resp;
    grpc::Status s = Call(stub, kCreate, req, &resp);
    if (s.ok()) *id = Sub<Msg>(resp, one).id();
    return s;
  };
  k.find = [one](Stub& stub, const std::string& id, bool related, std::string* bytes,
                 std::unique_ptr<Message>* record) {
    RequestOf<kFind> req;
    req.set_id(id);
    if (const auto* f = req.GetDescriptor()->FindFieldByName("include_related"))
      req.GetReflection()->SetBool(&req, f, related);
    ResponseOf<kFind> resp;
    grpc::Status s = Call(stub, kFind, req, &resp);
    if (bytes) *bytes = s.ok() ? Deterministic(resp) : "status " + std::to_string(s.error_code()) + s.error_message();
    if (record && s.ok()) *record = std::make_unique<Msg>(Sub<Msg>(resp, one));
    return s;
  };
  k.update = [one](Stub& stub, const Message& m) {
    RequestOf<kUpdate> req;
    Sub<Msg>(req, one).CopyFrom(m);
    ResponseOf<kUpdate> resp;
    return Call(stub, kUpdate, req, &resp);
  };
  k.remove = [](Stub& stub, const std::string& id) {
    RequestOf<kDelete> req;
    req.set_id(id);
    ResponseOf<kDelete> resp;
    return Call(stub, kDelete, req, &resp, {{"currentuserid", "deleter"}});
  };
  return k;
}

// Every kind whose writes change chassis, devices, HATs or teams. A service
// instance and a plan need a service and a plan that the runs create first.
std::vector<Kind> Kinds(const std::string& service, const std::string& plan) {
  auto named = [](const std::string& prefix) {
    return [prefix](auto& m, int n) { m.set_name(prefix + std::to_string(n)); };
  };
  return {
      MakeKind<pb::Team, &Stub::CreateTeam, &Stub::FindTeam, &Stub::UpdateTeam, &Stub::DeleteTeam>(
          "team", "team", true,
          {{"device_ids", "device", true},
           {"chassis_ids", "chassis", true},
           {"facility_ids", "facility", true},
           {"lambda_ids", "lambda", true},
           {"lambda_trigger_ids", "lambdaTriggerType", true},
           {"member_account_ids", "account", true}},
          named("team ")),
      MakeKind<pb::Account, &Stub::CreateAccount, &Stub::FindAccount, &Stub::UpdateAccount, &Stub::DeleteAccount>(
          "account", "account", false, {{"team_ids", "team", true}},
          [](pb::Account& m, int n) {
            m.set_username("user" + std::to_string(n));
            m.set_email("user" + std::to_string(n) + "@example.com");
          }),
      MakeKind<pb::Chassis, &Stub::CreateChassis, &Stub::FindChassis, &Stub::UpdateChassis, &Stub::DeleteChassis>(
          "chassis", "chassis", true,
          {{"owner_team_id", "team", false},
           {"parent_chassis_id", "chassis", false},
           {"facility_id", "facility", false},
           {"device_ids", "device", true},
           {"child_chassis_ids", "chassis", true}},
          named("chassis ")),
      MakeKind<pb::Device, &Stub::CreateDevice, &Stub::FindDevice, &Stub::UpdateDevice, &Stub::DeleteDevice>(
          "device", "device", true,
          {{"chassis_id", "chassis", false},
           {"owner_team_id", "team", false},
           {"hat_id", "hat", false},
           {"service_instance_ids", "serviceInstance", true},
           {"endpoint_ids", "endpoint", true}},
          named("device ")),
      MakeKind<pb::Hat, &Stub::CreateHat, &Stub::FindHat, &Stub::UpdateHat, &Stub::DeleteHat>(
          "hat", "hat", true, {{"device_id", "device", false}},
          [](pb::Hat& m, int n) { m.set_description("hat " + std::to_string(n)); }),
      MakeKind<pb::Facility, &Stub::CreateFacility, &Stub::FindFacility, &Stub::UpdateFacility,
               &Stub::DeleteFacility>("facility", "facility", false,
                                      {{"owner_team_id", "team", false},
                                       {"parent_facility_id", "facility", false},
                                       {"chassis_ids", "chassis", true}},
                                      named("facility ")),
      MakeKind<pb::Lambda, &Stub::CreateLambda, &Stub::FindLambda, &Stub::UpdateLambda, &Stub::DeleteLambda>(
          "lambda", "lambda", false, {{"owner_team_id", "team", false}}, named("lambda ")),
      MakeKind<pb::LambdaTriggerType, &Stub::CreateLambdaTriggerType, &Stub::FindLambdaTriggerType,
               &Stub::UpdateLambdaTriggerType, &Stub::DeleteLambdaTriggerType>(
          "lambdaTriggerType", "lambda_trigger_type", false, {{"owner_team_id", "team", false}},
          named("trigger ")),
      MakeKind<pb::ServiceInstance, &Stub::CreateServiceInstance, &Stub::FindServiceInstance,
               &Stub::UpdateServiceInstance, &Stub::DeleteServiceInstance>(
          "serviceInstance", "service_instance", false,
          {{"owner_account_id", "account", false}, {"device_ids", "device", true}},
          [service, plan](pb::ServiceInstance& m, int n) {
            m.set_service_id(service);
            m.set_plan_id(plan);
            m.set_dashboard_url("https://dash.example.com/" + std::to_string(n));
          }),
      MakeKind<pb::Endpoint, &Stub::CreateEndpoint, &Stub::FindEndpoint, &Stub::UpdateEndpoint,
               &Stub::DeleteEndpoint>(
          "endpoint", "endpoint", false,
          {{"device_id", "device", false}, {"service_instance_id", "serviceInstance", false}}, named("endpoint ")),
  };
}

// The ids a record's link fields name.
std::vector<std::pair<std::string, std::string>> Named(const Kind& kind, const Message& m) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto* r = m.GetReflection();
  for (const Link& l : kind.links) {
    const auto* f = m.GetDescriptor()->FindFieldByName(l.field);
    if (!f) continue;
    if (l.list) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) out.emplace_back(l.target, r->GetRepeatedString(m, f, i));
    } else if (std::string id = r->GetString(m, f); !id.empty()) {
      out.emplace_back(l.target, id);
    }
  }
  return out;
}

// Every text of `m` (nested and repeated ones too) that `ids` maps, mapped.
void Translate(Message& m, const std::map<std::string, std::string>& ids) {
  const auto* r = m.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    using FD = google::protobuf::FieldDescriptor;
    if (f->cpp_type() == FD::CPPTYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i)
          if (auto it = ids.find(r->GetRepeatedString(m, f, i)); it != ids.end())
            r->SetRepeatedString(&m, f, i, it->second);
      } else if (auto it = ids.find(r->GetString(m, f)); it != ids.end()) {
        r->SetString(&m, f, it->second);
      }
    } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE && !f->is_map()) {
      if (f->is_repeated())
        for (int i = 0; i < r->FieldSize(m, f); ++i) Translate(*r->MutableRepeatedMessage(&m, f, i), ids);
      else
        Translate(*r->MutableMessage(&m, f), ids);
    }
  }
}

// A caching process and one without on database A, one without on database
// B; Redis for the first.
class RecordCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* mongo = std::getenv("FENDAL_TEST_MONGO_URL");
    const char* redis = std::getenv("FENDAL_TEST_REDIS_URL");
    if (!mongo || !redis) return;
    redis_url_ = redis;
    const std::string a = "record-cache-a-" + RunTag(), b = "record-cache-b-" + RunTag();
    db_a_ = std::make_unique<Database>(mongo, a);
    db_b_ = std::make_unique<Database>(mongo, b);
    auto start = [&](const std::string& db, bool caching) {
      std::vector<std::string> args = {"--port", "0"};
      std::map<std::string, std::string> env = {{"MONGO_URL", WithDatabase(mongo, db)}};
      if (caching) {
        args.push_back("--enable-redis-model-caching");
        env["REDIS_URL"] = redis_url_;
      }
      auto p = std::make_unique<Process>(FENDAL_API_BIN, args, env);
      const int port = p->WaitUntilServing();
      processes_.push_back(std::move(p));
      return port ? Connect(port) : nullptr;
    };
    cached_ = start(a, true);
    plain_ = start(a, false);
    reference_ = start(b, false);
  }
  static void TearDownTestSuite() {
    cached_.reset();
    plain_.reset();
    reference_.reset();
    processes_.clear();
    db_a_.reset();
    db_b_.reset();
  }
  void SetUp() override {
    if (!db_a_) GTEST_SKIP() << "FENDAL_TEST_MONGO_URL or FENDAL_TEST_REDIS_URL is not set";
    std::string lines;
    for (auto& p : processes_) lines += p->Stderr();
    ASSERT_TRUE(cached_ && plain_ && reference_) << lines;
  }

  static int RedisPort() {
    std::smatch m;
    return std::regex_search(redis_url_, m, std::regex(":(\\d+)(/|$)")) ? std::stoi(m[1]) : 0;
  }

  // The find of `id` answers the same bytes from the caching process and the
  // plain one.
  static ::testing::AssertionResult SameFromBoth(const Kind& kind, const std::string& id, bool related = false) {
    std::string from_copy, from_db;
    kind.find(*cached_, id, related, &from_copy, nullptr);
    kind.find(*plain_, id, related, &from_db, nullptr);
    if (from_copy == from_db) return ::testing::AssertionSuccess();
    std::unique_ptr<Message> a, b;
    kind.find(*cached_, id, related, nullptr, &a);
    kind.find(*plain_, id, related, nullptr, &b);
    return ::testing::AssertionFailure() << kind.name << " " << id << (related ? " with related records" : "")
                                       << "\ncached: " << (a ? a->ShortDebugString() : from_copy)
                                       << "\nstored: " << (b ? b->ShortDebugString() : from_db);
  }

  static inline std::string redis_url_;
  static inline std::unique_ptr<Database> db_a_, db_b_;
  static inline std::vector<std::unique_ptr<Process>> processes_;
  static inline std::unique_ptr<Stub> cached_, plain_, reference_;
};

const Kind& Find(const std::vector<Kind>& kinds, const std::string& name) {
  return *std::find_if(kinds.begin(), kinds.end(), [&](const Kind& k) { return k.name == name; });
}

// Team T owning chassis C inside chassis O, device D in C (so of team T),
// HAT H on D; created through `stub`, each id ending in `s`.
struct Nest {
  std::string team, outer, chassis, device, hat;
};
Nest MakeNest(Stub& stub, const std::string& s) {
  Nest n{"T-" + s, "O-" + s, "C-" + s, "D-" + s, "H-" + s};
  pb::CreateTeamRequest t;
  t.mutable_team()->set_id(n.team);
  t.mutable_team()->set_name("team");
  pb::CreateTeamResponse tr;
  EXPECT_TRUE(Ok(Call(stub, &Stub::CreateTeam, t, &tr)));
  for (const auto& [id, parent] : {std::pair{n.outer, std::string()}, {n.chassis, n.outer}}) {
    pb::CreateChassisRequest c;
    c.mutable_chassis()->set_id(id);
    c.mutable_chassis()->set_name("chassis");
    c.mutable_chassis()->set_owner_team_id(n.team);
    if (!parent.empty()) c.mutable_chassis()->set_parent_chassis_id(parent);
    pb::CreateChassisResponse cr;
    EXPECT_TRUE(Ok(Call(stub, &Stub::CreateChassis, c, &cr)));
  }
  pb::CreateDeviceRequest d;
  d.mutable_device()->set_id(n.device);
  d.mutable_device()->set_name("device");
  d.mutable_device()->set_chassis_id(n.chassis);
  pb::CreateDeviceResponse dr;
  EXPECT_TRUE(Ok(Call(stub, &Stub::CreateDevice, d, &dr)));
  pb::CreateHatRequest h;
  h.mutable_hat()->set_id(n.hat);
  h.mutable_hat()->set_device_id(n.device);
  pb::CreateHatResponse hr;
  EXPECT_TRUE(Ok(Call(stub, &Stub::CreateHat, h, &hr)));
  return n;
}

// A few hundred random creates, updates and deletes of every kind that links
// to cached records, sent to the caching process and, the same, to the
// reference process. After each write the finds of the records it named
// answer the same bytes from the caching and the plain process (every record
// of a cached kind, now and then, with related records for chassis and
// devices); the documents of the two databases agree throughout.
TEST_F(RecordCacheTest, EveryFindAnswersAsTheDatabaseAfterRandomWrites) {
  const std::string tag = Unique("rnd");
  pb::CreateServiceRequest service;
  service.mutable_service()->set_id("svc-" + tag);
  service.mutable_service()->set_name("service " + tag);
  pb::CreatePlanRequest plan;
  plan.mutable_plan()->set_id("plan-" + tag);
  plan.mutable_plan()->set_name("plan " + tag);
  plan.mutable_plan()->set_service_id(service.service().id());
  for (Stub* stub : {cached_.get(), reference_.get()}) {
    pb::CreateServiceResponse s;
    ASSERT_TRUE(Ok(Call(*stub, &Stub::CreateService, service, &s)));
    pb::CreatePlanResponse p;
    ASSERT_TRUE(Ok(Call(*stub, &Stub::CreatePlan, plan, &p)));
  }
  const std::vector<Kind> kinds = Kinds(service.service().id(), plan.plan().id());

  std::mt19937 rng(20261216);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  std::map<std::string, std::vector<std::string>> ids;  // kind -> ids on database A
  std::map<std::string, std::string> to_b, to_a;        // ids that differ between the runs
  constexpr size_t kMostPerKind = 8;
  int n = 0, ops = 0, compared = 0;

  // Random targets for every link field of `m`, never the record itself.
  auto relink = [&](const Kind& kind, Message& m, const std::string& own, bool all) {
    const auto* r = m.GetReflection();
    for (const Link& l : kind.links) {
      if (!all && !chance(0.5)) continue;
      const auto* f = m.GetDescriptor()->FindFieldByName(l.field);
      std::vector<std::string> pool;
      for (const std::string& id : ids[l.target])
        if (id != own) pool.push_back(id);
      if (l.list) {
        r->ClearField(&m, f);
        for (size_t i = pool.empty() ? 0 : pick(3); i > 0; --i) r->AddString(&m, f, pool[pick(pool.size())]);
      } else {
        r->SetString(&m, f, pool.empty() || chance(0.3) ? "" : pool[pick(pool.size())]);
      }
    }
  };
  auto check_documents = [&] {
    for (const char* coll : {"teams", "users", "chasses", "devices", "hats", "facilities", "lambdas",
                             "lambdaTriggerTypes", "serviceInstances", "endpoints", "services"}) {
      auto a = db_a_->Documents(coll);
      std::map<std::string, std::string> b;
      for (auto [id, doc] : db_b_->Documents(coll)) {
        for (const auto& [from, into] : to_a)
          for (size_t at; (at = doc.find(from)) != std::string::npos;) doc.replace(at, from.size(), into);
        b[to_a.count(id) ? to_a[id] : id] = doc;
      }
      EXPECT_EQ(a, b) << coll << " after " << ops << " writes";
    }
  };

  // The stored record, unless it is gone for good (a HAT that its device
  // replaced), which then leaves the pool.
  auto gone = [&](const Kind& kind, const std::string& id, std::unique_ptr<Message>* m) {
    grpc::Status found = kind.find(*plain_, id, false, nullptr, m);
    EXPECT_TRUE(found.ok() || found.error_code() == grpc::StatusCode::NOT_FOUND) << kind.name << " " << id;
    if (found.ok()) return false;
    std::erase(ids[kind.name], id);
    return true;
  };
  for (; ops < 300; ++ops) {
    const Kind& kind = kinds[pick(kinds.size())];
    std::vector<std::string>& pool = ids[kind.name];
    std::set<std::pair<std::string, std::string>> touched;
    grpc::Status a, b;
    std::string what;
    const double roll = std::uniform_real_distribution<double>(0, 1)(rng);
    if (pool.empty() || (roll < 0.4 && pool.size() < kMostPerKind)) {
      what = "create";
      std::unique_ptr<Message> m = kind.make(n);
      const std::string id = kind.name + "-" + std::to_string(n++) + "-" + tag;
      SetText(*m, "id", id);
      relink(kind, *m, id, true);
      for (const auto& t : Named(kind, *m)) touched.insert(t);
      std::string id_a, id_b;
      a = kind.create(*cached_, *m, &id_a);
      Translate(*m, to_b);
      b = kind.create(*reference_, *m, &id_b);
      if (a.ok() && b.ok()) {
        pool.push_back(id_a);
        touched.emplace(kind.name, id_a);
        if (id_a != id_b) {
          to_b[id_a] = id_b;
          to_a[id_b] = id_a;
        }
      }
    } else if (roll < 0.85) {
      what = "update";
      const std::string id = pool[pick(pool.size())];
      std::unique_ptr<Message> m;
      if (gone(kind, id, &m)) continue;
      for (const auto& t : Named(kind, *m)) touched.insert(t);
      relink(kind, *m, id, false);
      if (const auto* f = m->GetDescriptor()->FindFieldByName("description"))
        m->GetReflection()->SetString(m.get(), f, "update " + std::to_string(ops));
      for (const auto& t : Named(kind, *m)) touched.insert(t);
      touched.emplace(kind.name, id);
      a = kind.update(*cached_, *m);
      Translate(*m, to_b);
      b = kind.update(*reference_, *m);
    } else {
      what = "delete";
      const std::string id = pool[pick(pool.size())];
      std::unique_ptr<Message> m;
      if (gone(kind, id, &m)) continue;
      for (const auto& t : Named(kind, *m)) touched.insert(t);
      touched.emplace(kind.name, id);
      a = kind.remove(*cached_, id);
      b = kind.remove(*reference_, to_b.count(id) ? to_b[id] : id);
    }
    ASSERT_EQ(a.error_code(), b.error_code()) << what << " " << kind.name << ": " << a.error_message() << " / "
                                              << b.error_message();
    ASSERT_EQ(a.error_message(), b.error_message()) << what << " " << kind.name;

    // Every record of a cached kind now and then (which also leaves copies
    // of all of them), else those the write named before and after.
    if (ops % 20 == 19) {
      touched.clear();
      for (const Kind& k : kinds)
        if (k.cached)
          for (const std::string& id : ids[k.name]) touched.emplace(k.name, id);
    }
    for (const auto& [kind_name, id] : touched) {
      const Kind& k = Find(kinds, kind_name);
      if (!k.cached) continue;
      const bool related = (kind_name == "chassis" || kind_name == "device") && ops % 2 == 0;
      EXPECT_TRUE(SameFromBoth(k, id, related)) << "after " << what << " of a " << kind.name << ", write " << ops;
      ++compared;
    }
    if (HasFailure()) break;
    if (ops % 50 == 49) check_documents();
  }
  check_documents();
  EXPECT_GT(compared, 600);
  std::cout << ops << " writes, " << compared << " finds compared\n";
}

// The writes seen to leave stale copies of records they changed through the
// other side of a relation, or by taking a target from its holder, or by
// handing a team on: with the copies warmed first, afterwards each copy
// answers what the database holds. The first finds after the creates answer
// from the copies the writes left, at the database's precision.
TEST_F(RecordCacheTest, WritesOfEveryKindEvictTheCopiesTheyChange) {
  const std::string s = Unique("direct");
  const std::vector<Kind> kinds = Kinds("", "");
  const Kind& team = Find(kinds, "team");
  const Kind& chassis = Find(kinds, "chassis");
  const Kind& device = Find(kinds, "device");
  const Kind& hat = Find(kinds, "hat");
  const Nest n = MakeNest(*cached_, s);
  for (const auto& [kind, id] : {std::pair{&team, n.team}, {&chassis, n.chassis}, {&device, n.device}, {&hat, n.hat}})
    EXPECT_TRUE(SameFromBoth(*kind, id)) << "from the copy its write left";
  pb::CreateServiceRequest svc;
  svc.mutable_service()->set_name("service " + s);
  pb::CreateServiceResponse svc_r;
  ASSERT_TRUE(Ok(Call(*cached_, &Stub::CreateService, svc, &svc_r)));
  pb::CreatePlanRequest plan;
  plan.mutable_plan()->set_name("plan " + s);
  plan.mutable_plan()->set_service_id(svc_r.service().id());
  pb::CreatePlanResponse plan_r;
  ASSERT_TRUE(Ok(Call(*cached_, &Stub::CreatePlan, plan, &plan_r)));
  pb::CreateTeamRequest second;
  second.mutable_team()->set_id("T2-" + s);
  second.mutable_team()->set_name("second team");
  pb::CreateTeamResponse second_r;
  ASSERT_TRUE(Ok(Call(*cached_, &Stub::CreateTeam, second, &second_r)));

  using Records = std::vector<std::pair<const Kind*, std::string>>;
  struct Case {
    const char* name;
    Records changed;  // through the other side of a relation
    std::function<grpc::Status()> write;
  };
  const std::vector<Case> cases = {
      {"an account joining the team", {{&team, n.team}},
       [&] {
         pb::CreateAccountRequest r;
         r.mutable_account()->set_username("member-" + s);
         r.mutable_account()->set_email("member-" + s + "@example.com");
         r.mutable_account()->add_team_ids(n.team);
         pb::CreateAccountResponse resp;
         return Call(*cached_, &Stub::CreateAccount, r, &resp);
       }},
      {"a facility of the team holding the chassis", {{&chassis, n.chassis}, {&team, n.team}},
       [&] {
         pb::CreateFacilityRequest r;
         r.mutable_facility()->set_name("facility");
         r.mutable_facility()->set_owner_team_id(n.team);
         r.mutable_facility()->add_chassis_ids(n.chassis);
         pb::CreateFacilityResponse resp;
         return Call(*cached_, &Stub::CreateFacility, r, &resp);
       }},
      {"a lambda of the team", {{&team, n.team}},
       [&] {
         pb::CreateLambdaRequest r;
         r.mutable_lambda()->set_name("lambda");
         r.mutable_lambda()->set_owner_team_id(n.team);
         pb::CreateLambdaResponse resp;
         return Call(*cached_, &Stub::CreateLambda, r, &resp);
       }},
      {"a service instance on the device", {{&device, n.device}},
       [&] {
         pb::CreateServiceInstanceRequest r;
         r.mutable_service_instance()->set_service_id(svc_r.service().id());
         r.mutable_service_instance()->set_plan_id(plan_r.plan().id());
         r.mutable_service_instance()->add_device_ids(n.device);
         pb::CreateServiceInstanceResponse resp;
         return Call(*cached_, &Stub::CreateServiceInstance, r, &resp);
       }},
      {"an endpoint on the device", {{&device, n.device}},
       [&] {
         pb::CreateEndpointRequest r;
         r.mutable_endpoint()->set_name("endpoint");
         r.mutable_endpoint()->set_device_id(n.device);
         pb::CreateEndpointResponse resp;
         return Call(*cached_, &Stub::CreateEndpoint, r, &resp);
       }},
      {"a new HAT put on the device", {{&hat, n.hat}, {&device, n.device}},
       [&] {
         pb::CreateHatRequest r;
         r.mutable_hat()->set_id("H2-" + s);
         r.mutable_hat()->set_device_id(n.device);
         pb::CreateHatResponse resp;
         return Call(*cached_, &Stub::CreateHat, r, &resp);
       }},
      {"the device's HAT taken off (and removed)", {{&hat, "H2-" + s}},
       [&] {
         pb::FindDeviceRequest f;
         f.set_id(n.device);
         pb::FindDeviceResponse found;
         Call(*plain_, &Stub::FindDevice, f, &found);
         pb::UpdateDeviceRequest r;
         *r.mutable_device() = found.device();
         r.mutable_device()->clear_hat_id();
         pb::UpdateDeviceResponse resp;
         return Call(*cached_, &Stub::UpdateDevice, r, &resp);
       }},
      {"the chassis handed to another team", {{&device, n.device}, {&team, n.team}, {&team, "T2-" + s}},
       [&] {
         pb::FindChassisRequest f;
         f.set_id(n.chassis);
         pb::FindChassisResponse found;
         Call(*plain_, &Stub::FindChassis, f, &found);
         pb::UpdateChassisRequest r;
         *r.mutable_chassis() = found.chassis();
         r.mutable_chassis()->set_owner_team_id("T2-" + s);
         pb::UpdateChassisResponse resp;
         return Call(*cached_, &Stub::UpdateChassis, r, &resp);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& [kind, id] : k.changed)
      ASSERT_TRUE(kind->find(*cached_, id, false, nullptr, nullptr).ok()) << "a copy to go stale";
    ASSERT_TRUE(Ok(k.write()));
    for (const auto& [kind, id] : k.changed) EXPECT_TRUE(SameFromBoth(*kind, id));
  }
}

// What a write starts from is read from the database, never from a copy: a
// chassis given a facility behind the cache's back places a new device in
// that facility, and an update of a device deleted behind the cache's back
// leaves it deleted.
TEST_F(RecordCacheTest, WritesStartFromTheDatabaseNotFromCopies) {
  const std::string s = Unique("stale");
  const std::vector<Kind> kinds = Kinds("", "");
  pb::CreateFacilityRequest f;
  f.mutable_facility()->set_id("F-" + s);
  f.mutable_facility()->set_name("facility");
  pb::CreateFacilityResponse fr;
  ASSERT_TRUE(Ok(Call(*cached_, &Stub::CreateFacility, f, &fr)));
  pb::CreateChassisRequest c;
  c.mutable_chassis()->set_id("C-" + s);
  c.mutable_chassis()->set_name("chassis");
  pb::CreateChassisResponse cr;
  ASSERT_TRUE(Ok(Call(*cached_, &Stub::CreateChassis, c, &cr)));
  ASSERT_TRUE(db_a_->Change("chasses", c.chassis().id(), R"({"$set": {"facility": ")" + f.facility().id() + "\"}}"));

  pb::CreateDeviceRequest d;
  d.mutable_device()->set_id("D-" + s);
  d.mutable_device()->set_name("device");
  d.mutable_device()->set_chassis_id(c.chassis().id());
  pb::CreateDeviceResponse dr;
  ASSERT_TRUE(Ok(Call(*cached_, &Stub::CreateDevice, d, &dr)));
  EXPECT_EQ(std::vector<std::string>(dr.device().ancestor_facility_ids().begin(),
                                     dr.device().ancestor_facility_ids().end()),
            std::vector<std::string>{f.facility().id()});

  const Kind& device = Find(kinds, "device");
  std::unique_ptr<Message> copy;
  ASSERT_TRUE(Ok(device.find(*cached_, d.device().id(), false, nullptr, &copy)));
  ASSERT_TRUE(db_a_->Change("devices", d.device().id(),
                            R"({"$set": {"deletedAt": {"$date": "2026-01-02T03:04:05.006Z"}, "deletedBy": "other"}})"));
  pb::UpdateDeviceRequest u;
  *u.mutable_device() = static_cast<const pb::Device&>(*copy);
  u.mutable_device()->set_description("edited");
  pb::UpdateDeviceResponse ur;
  ASSERT_TRUE(Ok(Call(*cached_, &Stub::UpdateDevice, u, &ur)));
  EXPECT_TRUE(ur.device().has_deleted_at());
  EXPECT_EQ(ur.device().deleted_by_account_id(), "other");
  EXPECT_TRUE(SameFromBoth(device, d.device().id()));
  pb::FindDeviceRequest fd;
  fd.set_id(d.device().id());
  pb::FindDeviceResponse stored;
  ASSERT_TRUE(Ok(Call(*plain_, &Stub::FindDevice, fd, &stored)));
  EXPECT_EQ(stored.device().description(), "edited");
  EXPECT_EQ(Millis(stored.device().deleted_at()), Millis(ur.device().deleted_at()));
}

// A look-up whose record feeds a write writes no copy of it: the chassis a
// new device is placed in (its ancestry), the device an update starts from.
// The write's own copy goes in once.
TEST_F(RecordCacheTest, LookUpsThatFeedAWriteWriteNoCopies) {
  const Nest n = MakeNest(*cached_, Unique("feeds"));
  const int port = RedisPort();
  ASSERT_GT(port, 0) << redis_url_;
  const std::string created = Unique("D2");
  struct Case {
    const char* name;
    std::function<grpc::Status()> write;
    std::map<std::string, int> copies;  // key: the copies written of it
  };
  const std::vector<Case> cases = {
      {"a device created in a chassis",
       [&] {
         pb::CreateDeviceRequest d;
         d.mutable_device()->set_id(created);
         d.mutable_device()->set_chassis_id(n.chassis);
         pb::CreateDeviceResponse resp;
         return Call(*cached_, &Stub::CreateDevice, d, &resp);
       },
       {{"m:chassis:" + n.chassis, 0}, {"m:chassis:" + n.outer, 0}, {"m:device:" + created, 1}}},
      {"a device updated",
       [&] {
         pb::UpdateDeviceRequest u;
         u.mutable_device()->set_id(n.device);
         u.mutable_device()->set_chassis_id(n.chassis);
         u.mutable_device()->set_description("edited");
         pb::UpdateDeviceResponse resp;
         return Call(*cached_, &Stub::UpdateDevice, u, &resp);
       },
       {{"m:device:" + n.device, 1}, {"m:chassis:" + n.chassis, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisMonitor monitor(port);
    ASSERT_TRUE(monitor.ok());
    ASSERT_TRUE(Ok(c.write()));
    const std::string seen = monitor.Seen();
    for (const auto& [key, copies] : c.copies)
      EXPECT_EQ(RedisMonitor::Count(seen, "\"HSET\" \"" + key + "\""), copies) << key;
  }
}

// The related records loaded beside a chassis or a device leave copies with
// their full lifetime.
TEST_F(RecordCacheTest, RelatedRecordsLeaveCopies) {
  const Nest n = MakeNest(*cached_, Unique("related"));
  const int port = RedisPort();
  ASSERT_GT(port, 0) << redis_url_;

  struct Case {
    const char* name;
    std::function<grpc::Status()> find;
    std::vector<std::string> keys;  // the copies the find writes
  };
  const std::vector<Case> cases = {
      {"a device's related records",
       [&] {
         pb::FindDeviceRequest r;
         r.set_id(n.device);
         r.set_include_related(true);
         pb::FindDeviceResponse resp;
         return Call(*cached_, &Stub::FindDevice, r, &resp);
       },
       {"m:chassis:" + n.outer, "m:chassis:" + n.chassis, "m:hat:" + n.hat}},
      {"a chassis's related records",
       [&] {
         pb::FindChassisRequest r;
         r.set_id(n.chassis);
         r.set_include_related(true);
         pb::FindChassisResponse resp;
         return Call(*cached_, &Stub::FindChassis, r, &resp);
       },
       {"m:device:" + n.device, "m:chassis:" + n.outer}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const std::string& key : k.keys) ASSERT_EQ(Redis(port, {"DEL", key}).substr(0, 1), ":") << key;
    ASSERT_TRUE(Ok(k.find()));
    for (const std::string& key : k.keys) {
      const std::string ttl = Redis(port, {"TTL", key});
      ASSERT_EQ(ttl.substr(0, 1), ":") << key;
      EXPECT_GT(std::stoi(ttl.substr(1)), 55) << key;
      EXPECT_LE(std::stoi(ttl.substr(1)), 60) << key;
    }
  }
}

// An update racing a delete of the same device: whichever wins, the device
// ends deleted with no record listing it, or live and listed by its chassis,
// its team and its HAT. Through either process.
TEST_F(RecordCacheTest, AnUpdateRacingADeleteNeverRevivesTheRecord) {
  int deleted = 0, live = 0;
  for (Stub* stub : {cached_.get(), plain_.get()}) {
    for (int round = 0; round < 12; ++round) {
      const Nest n = MakeNest(*stub, Unique("race"));
      pb::FindDeviceRequest fd;
      fd.set_id(n.device);
      pb::FindDeviceResponse found;
      ASSERT_TRUE(Ok(Call(*stub, &Stub::FindDevice, fd, &found)));

      pb::UpdateDeviceRequest u;
      *u.mutable_device() = found.device();
      u.mutable_device()->set_description("round " + std::to_string(round));
      grpc::Status updated, removed;
      std::thread updater([&] {
        pb::UpdateDeviceResponse resp;
        updated = Call(*stub, &Stub::UpdateDevice, u, &resp);
      });
      std::thread deleter([&] {
        pb::DeleteDeviceRequest r;
        r.set_id(n.device);
        pb::DeleteDeviceResponse resp;
        removed = Call(*stub, &Stub::DeleteDevice, r, &resp);
      });
      updater.join();
      deleter.join();
      ASSERT_TRUE(Ok(updated));
      ASSERT_TRUE(Ok(removed));

      // The database's view, then the same through the process raced.
      pb::FindDeviceResponse dev;
      ASSERT_TRUE(Ok(Call(*plain_, &Stub::FindDevice, fd, &dev)));
      pb::FindChassisRequest fc;
      fc.set_id(n.chassis);
      pb::FindChassisResponse chassis;
      ASSERT_TRUE(Ok(Call(*plain_, &Stub::FindChassis, fc, &chassis)));
      pb::FindTeamRequest ft;
      ft.set_id(n.team);
      pb::FindTeamResponse team;
      ASSERT_TRUE(Ok(Call(*plain_, &Stub::FindTeam, ft, &team)));
      pb::FindHatRequest fh;
      fh.set_id(n.hat);
      pb::FindHatResponse hat;
      ASSERT_TRUE(Ok(Call(*plain_, &Stub::FindHat, fh, &hat)));
      auto lists = [&](const auto& ids) { return std::find(ids.begin(), ids.end(), n.device) != ids.end(); };
      const bool is_deleted = dev.device().has_deleted_at();
      SCOPED_TRACE(std::string(stub == cached_.get() ? "caching" : "plain") + " round " + std::to_string(round));
      EXPECT_EQ(lists(chassis.chassis().device_ids()), !is_deleted);
      EXPECT_EQ(lists(team.team().device_ids()), !is_deleted);
      EXPECT_EQ(hat.hat().device_id() == n.device, !is_deleted);
      if (!is_deleted) {
        EXPECT_EQ(dev.device().chassis_id(), n.chassis);
        EXPECT_EQ(dev.device().owner_team_id(), n.team);
        EXPECT_EQ(dev.device().hat_id(), n.hat);
      }
      (is_deleted ? deleted : live)++;
      const std::vector<Kind> kinds = Kinds("", "");
      EXPECT_TRUE(SameFromBoth(Find(kinds, "device"), n.device));
      EXPECT_TRUE(SameFromBoth(Find(kinds, "chassis"), n.chassis));
      EXPECT_TRUE(SameFromBoth(Find(kinds, "team"), n.team));
      EXPECT_TRUE(SameFromBoth(Find(kinds, "hat"), n.hat));
    }
  }
  std::cout << "races: " << deleted << " ended deleted, " << live << " live\n";
}

// An update of one of its devices racing the related-record load of a chassis
// with 300 of them, which writes a copy of each device it read: round after
// round, no copy is older than the update once both have answered.
TEST_F(RecordCacheTest, AnUpdateRacingARelatedLoadLeavesNoOlderCopy) {
  constexpr int kDevices = 300, kRounds = 100;
  const std::string s = Unique("racing");
  std::vector<std::string> ids(kDevices);
  {
    std::vector<std::thread> creators;
    std::atomic<int> failed{0};
    for (int t = 0; t < 6; ++t)
      creators.emplace_back([&, t] {
        for (int i = t; i < kDevices; i += 6) {
          pb::CreateDeviceRequest d;
          d.mutable_device()->set_id("D" + std::to_string(i) + "-" + s);
          d.mutable_device()->set_name("device " + std::to_string(i));
          pb::CreateDeviceResponse dr;
          if (!Call(*cached_, &Stub::CreateDevice, d, &dr).ok()) ++failed;
          ids[i] = d.device().id();
        }
      });
    for (auto& t : creators) t.join();
    ASSERT_EQ(failed.load(), 0);
  }
  pb::CreateChassisRequest c;
  c.mutable_chassis()->set_id("C-" + s);
  c.mutable_chassis()->set_name("chassis");
  for (const std::string& id : ids) c.mutable_chassis()->add_device_ids(id);
  pb::CreateChassisResponse cr;
  ASSERT_TRUE(Ok(Call(*cached_, &Stub::CreateChassis, c, &cr)));

  const std::vector<Kind> kinds = Kinds("", "");
  const Kind& device = Find(kinds, "device");
  std::mt19937 rng(300);
  int stale = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string& id = ids[rng() % kDevices];
    pb::FindDeviceRequest fd;
    fd.set_id(id);
    pb::FindDeviceResponse stored;
    ASSERT_TRUE(Ok(Call(*plain_, &Stub::FindDevice, fd, &stored)));
    pb::UpdateDeviceRequest u;
    *u.mutable_device() = stored.device();
    u.mutable_device()->set_description("round " + std::to_string(round));

    grpc::Status loaded;
    std::thread loader([&] {
      pb::FindChassisRequest f;
      f.set_id(c.chassis().id());
      f.set_include_related(true);
      pb::FindChassisResponse related;
      loaded = Call(*cached_, &Stub::FindChassis, f, &related);
    });
    // The update lands while the load reads the devices, or about then.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    pb::UpdateDeviceResponse updated;
    ASSERT_TRUE(Ok(Call(*cached_, &Stub::UpdateDevice, u, &updated)));
    loader.join();
    ASSERT_TRUE(Ok(loaded));
    pb::FindDeviceResponse after;
    ASSERT_TRUE(Ok(Call(*cached_, &Stub::FindDevice, fd, &after)));
    if (after.device().description() != u.device().description()) ++stale;
    EXPECT_TRUE(SameFromBoth(device, id)) << "round " << round;
  }
  EXPECT_EQ(stale, 0) << "rounds whose find answered a copy older than the update";
}

// The CPU time the process has used so far (user and system).
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long long user = 0, system = 0;
  fields >> user >> system;
  return std::chrono::milliseconds((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

// A field of a found record as a text: "<absent>" for an unset field, a
// repeated field by its size, a time by its seconds.
std::string Shown(const Message& m, const std::string& name) {
  using FD = google::protobuf::FieldDescriptor;
  const auto* f = FieldOf(m, name);
  const auto* r = m.GetReflection();
  if (f->is_repeated()) return "n=" + std::to_string(r->FieldSize(m, f));
  if (f->has_presence() && !r->HasField(m, f)) return "<absent>";
  std::ostringstream out;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_STRING: return r->GetString(m, f);
    case FD::CPPTYPE_FLOAT: out << r->GetFloat(m, f); break;
    case FD::CPPTYPE_BOOL: out << (r->GetBool(m, f) ? "true" : "false"); break;
    case FD::CPPTYPE_MESSAGE:
      out << static_cast<const google::protobuf::Timestamp&>(r->GetMessage(m, f)).seconds();
      break;
    default: out << "?";
  }
  return out.str();
}

// One of the kinds whose records hold a free-form map, read by its find and
// its list (none for computer systems), each answer as its bytes or its
// status: "status <code> <message>".
struct Stored {
  std::string kind, coll, map;  // the map's stored key
  std::string map_field;        // the message field that carries it as JSON
  std::function<std::string(Stub&, const std::string& id, std::unique_ptr<Message>*)> find;
  std::function<std::string(Stub&, const std::string& id)> list;  // selects the record `id` alone
  std::string extra;  // stored beside the case's fields (what the list selects by)
};

template <class Resp>
std::string Answer(const grpc::Status& s, const Resp& resp) {
  return s.ok() ? Deterministic(resp) : "status " + std::to_string(s.error_code()) + " " + s.error_message();
}

// A find by id through `method`, the record taken from its answer by `get`.
template <class Req, class Resp, class Get>
auto Finder(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), Get get) {
  return [method, get](Stub& stub, const std::string& id, std::unique_ptr<Message>* record) {
    Req req;
    req.set_id(id);
    Resp resp;
    grpc::Status s = Call(stub, method, req, &resp);
    if (s.ok() && record) *record = std::make_unique<std::remove_cvref_t<decltype(get(resp))>>(get(resp));
    return Answer(s, resp);
  };
}

// A list through `method` whose filter `select` sets to the record `id`.
template <class Req, class Resp, class Select>
auto Lister(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), Select select) {
  return [method, select](Stub& stub, const std::string& id) {
    Req req;
    select(req, id);
    Resp resp;
    return Answer(Call(stub, method, req, &resp), resp);
  };
}

std::vector<Stored> StoredKinds() {
  std::vector<Stored> out;
  out.push_back({"chassis", "chasses", "oem", "oem_json",
                 Finder(&Stub::FindChassis, [](const pb::FindChassisResponse& r) -> const auto& { return r.chassis(); }),
                 Lister(&Stub::FindChasses,
                        [](pb::FindChassesRequest& r, const std::string& id) { r.mutable_filter()->add_ids(id); }),
                 ""});
  out.push_back({"device", "devices", "oem", "oem_json",
                 Finder(&Stub::FindDevice, [](const pb::FindDeviceResponse& r) -> const auto& { return r.device(); }),
                 Lister(&Stub::FindDevices,
                        [](pb::FindDevicesRequest& r, const std::string& id) { r.mutable_filter()->add_ids(id); }),
                 ""});
  for (const auto& [map, field] : {std::pair<std::string, std::string>{"metadata", "metadata_json"},
                                   {"privateMetadata", "private_metadata_json"}})
    out.push_back({"plan", "plans", map, field,
                   Finder(&Stub::FindPlan, [](const pb::FindPlanResponse& r) -> const auto& { return r.plan(); }),
                   Lister(&Stub::FindPlans,
                          [](pb::FindPlansRequest& r, const std::string& id) {
                            r.mutable_filter()->set_service_id("service-of-" + id);
                          }),
                   "\"service\": \"service-of-ID\""});
  out.push_back({"computer system", "redfishComputerSystems", "oem", "oem_json",
                 Finder(&Stub::FindRedfishComputerSystem,
                        [](const pb::FindRedfishComputerSystemResponse& r) -> const auto& {
                          return r.redfish_computer_system();
                        }),
                 nullptr, ""});
  return out;
}

// What the platform's other services leave in the records: every stored kind
// in each free-form map, and in the scalar fields of chassis and devices,
// answers the same from the caching process (first from the database, then
// from the copy it left) as from the plain one, in finds and lists. A value a
// record cannot hold fails that record's calls with INTERNAL naming the key
// (its list too, which a record it cannot read fails), and the line of the
// failure names the record; a value the answer cannot carry (JSON has no NaN,
// and RFC 3339 no year 10000) fails its calls alike, and leaves no copy.
TEST_F(RecordCacheTest, WhatOtherWritersStoreReadsAlikeFromCopiesAndDocuments) {
  const std::string every_kind =
      R"({"t": {"$date": {"$numberLong": "0"}}, "ms": {"$date": "2021-03-04T05:06:07.123Z"},)"
      R"( "i32": {"$numberInt": "7"}, "i64": {"$numberLong": "9007199254740993"}, "d": {"$numberDouble": "2.5"},)"
      R"( "w": {"$numberDouble": "5.0"}, "n": null, "s": "x", "b": true,)"
      R"( "m": {"t": {"$date": {"$numberLong": "-1"}}, "k.y": 1}, "l": [{"$date": {"$numberLong": "1"}}, 1, "z"]})";
  const std::string every_kind_json =
      R"({"b":true,"d":2.5,"i32":7,"i64":9007199254740993,"l":["1970-01-01T00:00:00.001Z",1,"z"],)"
      R"("m":{"k.y":1,"t":"1969-12-31T23:59:59.999Z"},"ms":"2021-03-04T05:06:07.123Z","n":null,"s":"x",)"
      R"("t":"1970-01-01T00:00:00Z","w":5})";
  struct Case {
    const char* what;
    std::string kinds;   // "" for every kind, else the one kind
    std::string fields;  // stored beside the id; MAP stands for the kind's map key
    std::string field;   // the message field to look at; MAP for the kind's map field
    std::string shown;   // what it shows when the record reads
    std::string error;   // the INTERNAL message when it does not
  };
  const std::vector<Case> cases = {
      {"every kind in a map", "", R"("MAP": )" + every_kind, "MAP", every_kind_json, ""},
      {"an empty map", "", R"("MAP": {})", "MAP", "<absent>", ""},
      {"a null map", "", R"("MAP": null)", "MAP", "<absent>", ""},
      {"binary in a map", "", R"("MAP": {"x": {"$binary": {"base64": "AA==", "subType": "00"}}})", "MAP", "",
       "error decoding key MAP: cannot decode binary into a free-form value"},
      {"a map that is a text", "", R"("MAP": "x")", "MAP", "",
       "error decoding key MAP: cannot decode string into an embedded document"},
      {"NaN in a map", "", R"("MAP": {"x": {"$numberDouble": "NaN"}})", "MAP", "", "json: unsupported value: NaN"},
      {"a time past year 9999 in a map", "", R"("MAP": {"t": {"$date": {"$numberLong": "253402300800000"}}})", "MAP",
       "", "Time.MarshalJSON: year outside of range [0,9999]"},
      {"a 32-bit integer for a float", "chassis", R"("depth": 300)", "depth_mm", "300", ""},
      {"a 64-bit integer for a float", "chassis", R"("depth": {"$numberLong": "300"})", "depth_mm", "300", ""},
      {"a double for a float", "chassis", R"("depth": 300.5)", "depth_mm", "300.5", ""},
      {"null for a float", "chassis", R"("depth": null)", "depth_mm", "<absent>", ""},
      {"an integer no double holds", "chassis", R"("depth": {"$numberLong": "9007199254740993"})", "depth_mm", "",
       "error decoding key depth: cannot decode 64-bit integer 9007199254740993 into a float without loss"},
      {"a text for a float", "chassis", R"("depth": "300")", "depth_mm", "",
       "error decoding key depth: cannot decode string into a float"},
      {"a time for a float", "chassis", R"("depth": {"$date": {"$numberLong": "0"}})", "depth_mm", "",
       "error decoding key depth: cannot decode UTC datetime into a float"},
      {"null for a flag", "chassis", R"("hotPluggable": null)", "hot_pluggable", "<absent>", ""},
      {"an integer for a flag", "chassis", R"("hotPluggable": 1)", "hot_pluggable", "",
       "error decoding key hotPluggable: cannot decode 32-bit integer into a boolean"},
      {"no creation time", "", "", "created_at", "-62135596800", ""},
      {"null for a time", "", R"("createdAt": null)", "created_at", "-62135596800", ""},
      {"an integer for a time", "", R"("createdAt": {"$numberLong": "1700000000000"})", "created_at", "",
       "error decoding key createdAt: cannot decode 64-bit integer into a time"},
      {"a time past year 9999", "", R"("updatedAt": {"$date": {"$numberLong": "253402300800000"}})", "updated_at",
       "253402300800", ""},
      {"a 32-bit integer for a text", "device", R"("name": 5)", "name", "",
       "error decoding key name: cannot decode 32-bit integer into a string"},
      {"null for a text", "device", R"("name": null)", "name", "", ""},
      {"null for a list", "device", R"("macAddrs": null)", "mac_addrs", "n=0", ""},
      {"a text for a list", "device", R"("macAddrs": "aa")", "mac_addrs", "",
       "error decoding key macAddrs: cannot decode string into an array"},
  };
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  Process& plain_process = *processes_[1];
  for (const Stored& k : StoredKinds()) {
    for (const Case& c : cases) {
      if (!c.kinds.empty() && c.kinds != k.kind) continue;
      if (k.kind == "computer system" && (c.field == "created_at" || c.field == "updated_at"))
        continue;  // a computer system has no audit times
      SCOPED_TRACE(k.kind + " " + k.map + ": " + c.what);
      const std::string id = Unique("stored");
      std::string doc = "{\"_id\": \"" + id + "\"";
      if (!k.extra.empty()) doc += ", " + replace(k.extra, "ID", id);
      if (!c.fields.empty()) doc += ", " + replace(c.fields, "MAP", k.map);
      ASSERT_TRUE(db_a_->Insert(k.coll, doc + "}"));

      std::unique_ptr<Message> record;
      const std::string from_db = k.find(*plain_, id, &record);
      EXPECT_EQ(k.find(*cached_, id, nullptr), from_db) << "the caching process's first read";
      EXPECT_EQ(k.find(*cached_, id, nullptr), from_db) << "the caching process's read of its copy";
      if (k.list) {
        const std::string listed = k.list(*plain_, id);
        EXPECT_EQ(k.list(*cached_, id), listed);
        if (c.error.empty()) {
          EXPECT_EQ(listed.rfind("status", 0), std::string::npos) << listed;
        } else {
          EXPECT_EQ(listed, "status 13 " + replace(c.error, "MAP", k.map));
        }
      }
      if (c.error.empty()) {
        ASSERT_TRUE(record) << from_db;
        EXPECT_EQ(Shown(*record, c.field == "MAP" ? k.map_field : c.field), c.shown);
        continue;
      }
      EXPECT_EQ(from_db, "status 13 " + replace(c.error, "MAP", k.map));
      auto line = plain_process.WaitForLine("id=" + id, 2s);
      ASSERT_TRUE(line) << "no line names the record";
      EXPECT_NE(line->find("level=error"), std::string::npos) << *line;
      EXPECT_NE(line->find(replace(c.error, "MAP", k.map)), std::string::npos) << *line;
    }
  }
}

// An update that sends a free-form map back as it was read (a time as its
// text, every number a double) leaves each value in the kind it is stored in;
// a value it changes is stored as sent.
TEST_F(RecordCacheTest, AnUpdateThatLeavesAMapAsReadKeepsItsStoredKinds) {
  const std::string id = Unique("kept");
  ASSERT_TRUE(db_a_->Insert("devices", "{\"_id\": \"" + id + R"(", "name": "d", "oem": {"t": {"$date":)"
                                           R"( {"$numberLong": "0"}}, "i": {"$numberInt": "7"}, "m": {"u": )"
                                           R"({"$date": {"$numberLong": "5"}}}, "s": "old"}})"));
  const std::vector<Kind> kinds = Kinds("", "");
  const Kind& device = Find(kinds, "device");
  std::unique_ptr<Message> found;
  ASSERT_TRUE(Ok(device.find(*cached_, id, false, nullptr, &found)));
  pb::UpdateDeviceRequest u;
  *u.mutable_device() = static_cast<const pb::Device&>(*found);
  u.mutable_device()->set_description("edited");
  std::string oem = u.device().oem_json();
  oem.replace(oem.find("\"old\""), 5, "\"new\"");
  u.mutable_device()->set_oem_json(oem);
  pb::UpdateDeviceResponse ur;
  ASSERT_TRUE(Ok(Call(*cached_, &Stub::UpdateDevice, u, &ur)));
  EXPECT_EQ(ur.device().oem_json(), R"({"i":7,"m":{"u":"1970-01-01T00:00:00.005Z"},"s":"new","t":"1970-01-01T00:00:00Z"})");
  const std::string stored = db_a_->Documents("devices")[id];
  EXPECT_NE(stored.find(R"("oem" : { "i" : { "$numberInt" : "7" }, "m" : { "u" : "T" }, "s" : "new", "t" : "T" })"),
            std::string::npos)
      << stored;
  EXPECT_TRUE(SameFromBoth(device, id));
}

// A list of 100,000 ids, nearly all naming nothing, answers in about a second
// through the caching process, on create and on update; the same create
// abandoned at its deadline stops there: the process goes idle at once and
// nothing of it is stored.
TEST_F(RecordCacheTest, ListsOfManyIDsAnswerInAboutASecond) {
  const std::string s = Unique("long");
  pb::CreateTagRequest tag;
  tag.mutable_tag()->set_id("tag-" + s);
  tag.mutable_tag()->set_name("tag");
  pb::CreateTagResponse tag_r;
  ASSERT_TRUE(Ok(Call(*cached_, &Stub::CreateTag, tag, &tag_r)));
  pb::CreateChassisRequest c;
  c.mutable_chassis()->set_name("chassis");
  for (int i = 0; i < 100000; ++i) {
    c.mutable_chassis()->add_tag_ids("missing-" + std::to_string(i));
    if (i == 50000) c.mutable_chassis()->add_tag_ids(tag.tag().id());
  }
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  pb::CreateChassisResponse created;
  ASSERT_TRUE(Ok(Call(*cached_, &Stub::CreateChassis, c, &created, {}, 20s)));
  const auto create_took = Clock::now() - start;
  EXPECT_EQ(std::vector<std::string>(created.chassis().tag_ids().begin(), created.chassis().tag_ids().end()),
            std::vector<std::string>{tag.tag().id()});
  pb::UpdateChassisRequest u;
  *u.mutable_chassis() = c.chassis();
  u.mutable_chassis()->set_id(created.chassis().id());
  start = Clock::now();
  pb::UpdateChassisResponse updated;
  ASSERT_TRUE(Ok(Call(*cached_, &Stub::UpdateChassis, u, &updated, {}, 20s)));
  const auto update_took = Clock::now() - start;
  EXPECT_EQ(updated.chassis().tag_ids_size(), 1);
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(ms(create_took), 10000);  // generous for sanitizer builds; a pass per id takes minutes
  EXPECT_LT(ms(update_took), 10000);
  std::cout << "100k ids: create " << ms(create_took) << " ms, update " << ms(update_took) << " ms\n";

  c.mutable_chassis()->set_id("abandoned-" + s);
  pb::CreateChassisResponse abandoned;
  const grpc::Status left = Call(*cached_, &Stub::CreateChassis, c, &abandoned, {}, 50ms);
  ASSERT_EQ(left.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << left.error_message();
  std::this_thread::sleep_for(250ms);
  const pid_t pid = processes_.front()->Pid();
  const auto cpu = CpuTime(pid);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(CpuTime(pid) - cpu, 150ms) << "still working on the abandoned call";
  pb::FindChassisRequest f;
  f.set_id(c.chassis().id());
  pb::FindChassisResponse found;
  EXPECT_EQ(Call(*plain_, &Stub::FindChassis, f, &found).error_code(), grpc::StatusCode::NOT_FOUND);
}

}  // namespace
}  // namespace fendal::e2e
