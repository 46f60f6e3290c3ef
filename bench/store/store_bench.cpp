// The record handlers and the record cache end to end: the real fendal-api as
// a child process, driven over gRPC, each call side by side in one run with
// its baseline, a gRPC Noop plus the same store commands the handler sends,
// issued directly (MongoDB through libmongoc, Redis through our client):
//
//   find       FindDevice                     Noop + find by id
//   related    FindDevice, include_related     Noop + find by id + the related finds
//   list       FindDevices of 1,000 devices     Noop + the find read to its end
//   create     CreateDevice                    Noop + transaction: foreign-key finds, insert
//   cached     FindDevice from the record cache Noop + HGETALL; and the same
//              device found by a second fendal-api that has no cache
//   load       calls/s with 64 concurrent callers: Noop, FindDevice and
//              CreateDevice, the last two beside their commands issued
//              directly from as many threads
//   profile    a CPU profile of fendal-api under the FindDevice load (or that of
//              --profile-of find|related|list|create), as text
//
// Rounds alternate the sides (each takes every place in turn), so both meet
// the same load of a shared machine. The MongoDB side is the project's own
// wire-protocol test server, so the figures show round-trip costs rather
// than a MongoDB server's speed.
//
//   store_bench [--rounds N] [--only NAME] [--callers N] [--profile-seconds N]
//               [--profile-of CALL] [--bin PATH]
//
// Locations: FENDAL_TEST_MONGO_URL and FENDAL_TEST_REDIS_URL (`source
// scripts/lib/servers.sh; start_test_servers`). google-pprof (Debian package
// google-perftools) renders the profile.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/shell/process.h"
#include "fendal/store/v1/store_service.grpc.pb.h"
#include "log/logger.h"
#include "model/bson_codec.h"
#include "model/inventory.h"
#include "mongo/bson.h"
#include "mongo/cursor.h"
#include "mongo/pool.h"
#include "redis/client.h"
#include "util/executor.h"
#include "util/id.h"
#include "util/status_code.h"

namespace {

using namespace fendal;
namespace pb = fendal::store::v1;
using Clock = std::chrono::steady_clock;

// The fendal-api processes started, ended by Die too (exit runs no destructors).
std::vector<pid_t> children;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  for (pid_t pid : children) ::kill(pid, SIGKILL);
  std::exit(1);
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double LoadAverage() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// The MongoDB URL with `db` as its database ("mongodb://h:p/?x" -> "mongodb://h:p/db?x").
std::string WithDatabase(const std::string& url, const std::string& db) {
  size_t hosts = url.find("://");
  if (hosts == std::string::npos) Die("not a MongoDB URL: " + url);
  size_t slash = url.find('/', hosts + 3), query = url.find('?', hosts + 3);
  std::string base = url.substr(0, std::min(slash, query));
  return base + "/" + db + (query == std::string::npos ? "" : url.substr(query));
}

// One GET on a connection of its own; the body of a 200 answer, else empty.
std::string HttpGet(int port, const std::string& path) {
  int fd = e2e::ConnectTcp(port);
  if (fd < 0) return {};
  e2e::SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t head = got.find("\r\n\r\n");
  if (head == std::string::npos || got.compare(0, 12, "HTTP/1.1 200") != 0) return {};
  std::string headers = got.substr(0, head), body = got.substr(head + 4);
  std::transform(headers.begin(), headers.end(), headers.begin(), ::tolower);
  if (headers.find("transfer-encoding: chunked") == std::string::npos) return body;
  std::string out;
  for (size_t at = 0;;) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) break;
    size_t size = std::strtoul(body.c_str() + at, nullptr, 16);
    if (size == 0) break;
    out.append(body, eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return out;
}

// A fendal-api of its own, and a channel to it.
struct Service {
  std::unique_ptr<e2e::Process> process;
  int port = 0;
  std::unique_ptr<pb::Store::Stub> stub;

  Service(const std::string& bin, const std::map<std::string, std::string>& env) {
    process = std::make_unique<e2e::Process>(bin, std::vector<std::string>{"--port", "0"}, env);
    if (process->Started()) children.push_back(process->Pid());
    port = process->WaitUntilServing();
    if (!port) Die("fendal-api did not start:\n" + process->Stderr());
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    stub = pb::Store::NewStub(channel);
  }
  ~Service() {
    process->Signal(SIGTERM);
    process->Wait(std::chrono::seconds(10));
  }
};

// The answer of `rpc`, which must succeed.
template <class Req, class Resp>
Resp Must(pb::Store::Stub& stub, grpc::Status (pb::Store::Stub::*rpc)(grpc::ClientContext*, const Req&, Resp*),
          const Req& req) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  Resp resp;
  grpc::Status st = (stub.*rpc)(&ctx, req, &resp);
  if (!st.ok()) Die(req.GetDescriptor()->name() + ": " + st.error_message());
  return resp;
}

bool Noop(pb::Store::Stub& stub) {
  grpc::ClientContext ctx;
  pb::NoopResponse resp;
  return stub.Noop(&ctx, pb::NoopRequest(), &resp).ok();
}

bool FindDevice(pb::Store::Stub& stub, const std::string& id, bool related) {
  grpc::ClientContext ctx;
  pb::FindDeviceRequest req;
  req.set_id(id);
  req.set_include_related(related);
  pb::FindDeviceResponse resp;
  return stub.FindDevice(&ctx, req, &resp).ok() && resp.device().id() == id;
}

// FindDevices without a filter; how many devices it gave, -1 on failure.
int ListDevices(pb::Store::Stub& stub) {
  grpc::ClientContext ctx;
  pb::FindDevicesResponse resp;
  return stub.FindDevices(&ctx, pb::FindDevicesRequest(), &resp).ok() ? resp.devices_size() : -1;
}

// What `command` writes on its standard output.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The records a device refers to, so that a create checks references and a
// find with related records has something to load at both levels.
struct Fixture {
  std::string facility, chassis_type, chassis, device_type, hat_type, hat, device;
  std::vector<std::string> tags;
};

// A device as the platform stores one; `n` makes its addresses its own.
pb::Device SampleDevice(const Fixture& f, const std::string& n) {
  pb::Device d;
  d.set_name("edge-node-" + n);
  d.set_serial_number("SN-" + n);
  d.set_manufacturer("Raspberry Pi Ltd");
  d.set_model("Raspberry Pi 4 Model B Rev 1.4");
  d.set_deb_host_arch("arm64");
  d.set_last_hostname("edge-node-" + n + ".lan");
  d.set_last_ip_addr("192.168.20.17");
  d.add_mac_addrs("mac-" + n + "-0");
  d.add_mac_addrs("mac-" + n + "-1");
  (*d.mutable_mac_addr_by_interface())["eth0"] = "mac-" + n + "-0";
  (*d.mutable_mac_addr_by_interface())["wlan0"] = "mac-" + n + "-1";
  (*d.mutable_ipv4_addr_by_interface())["eth0"] = "192.168.20.17";
  d.set_description("Rack 4, shelf 2");
  d.set_device_type_id(f.device_type);
  for (const auto& t : f.tags) d.add_tag_ids(t);
  return d;
}

Fixture MakeFixture(pb::Store::Stub& s) {
  using Stub = pb::Store::Stub;
  Fixture f;
  pb::CreateFacilityRequest facility;
  facility.mutable_facility()->set_name("bench facility");
  f.facility = Must(s, &Stub::CreateFacility, facility).facility().id();
  pb::CreateChassisTypeRequest chassis_type;
  chassis_type.mutable_chassis_type()->set_model("rack 42U");
  f.chassis_type = Must(s, &Stub::CreateChassisType, chassis_type).chassis_type().id();
  pb::CreateChassisRequest chassis;
  chassis.mutable_chassis()->set_name("bench rack");
  chassis.mutable_chassis()->set_facility_id(f.facility);
  chassis.mutable_chassis()->set_chassis_type_id(f.chassis_type);
  f.chassis = Must(s, &Stub::CreateChassis, chassis).chassis().id();
  pb::CreateDeviceTypeRequest device_type;
  device_type.mutable_device_type()->set_model("4 Model B");
  f.device_type = Must(s, &Stub::CreateDeviceType, device_type).device_type().id();
  for (const char* name : {"edge", "lab"}) {
    pb::CreateTagRequest tag;
    tag.mutable_tag()->set_name(name);
    f.tags.push_back(Must(s, &Stub::CreateTag, tag).tag().id());
  }
  pb::CreateHatTypeRequest hat_type;
  hat_type.mutable_hat_type()->set_model("PoE HAT");
  f.hat_type = Must(s, &Stub::CreateHatType, hat_type).hat_type().id();
  pb::CreateHatRequest hat;
  hat.mutable_hat()->set_hat_type_id(f.hat_type);
  f.hat = Must(s, &Stub::CreateHat, hat).hat().id();
  pb::CreateDeviceRequest device;
  *device.mutable_device() = SampleDevice(f, "found");
  device.mutable_device()->set_chassis_id(f.chassis);
  device.mutable_device()->set_hat_id(f.hat);
  f.device = Must(s, &Stub::CreateDevice, device).device().id();
  return f;
}

// Operations timed side by side: each round runs every one once, each
// taking every place in the round in turn.
struct Op {
  std::string name;
  std::function<bool()> run;
  std::vector<double> us;
};

void Alternate(std::vector<Op>& ops, int rounds, const std::function<void(int)>& between = {}) {
  for (Op& op : ops) op.us.reserve(static_cast<size_t>(rounds));
  for (int r = 0; r < rounds; ++r) {
    if (between) between(r);
    for (size_t k = 0; k < ops.size(); ++k) {
      Op& op = ops[(k + static_cast<size_t>(r)) % ops.size()];
      auto start = Clock::now();
      if (!op.run()) Die(op.name + " failed");
      op.us.push_back(Us(Clock::now() - start));
    }
  }
}

void Header(const char* what, int rounds) {
  std::printf("\n%s: %d rounds, load average %.1f; microseconds per call\n", what, rounds, LoadAverage());
  std::printf("  %-46s %9s %9s\n", "", "p50", "p90");
}

void Row(const Op& op) {
  std::printf("  %-46s %9.1f %9.1f\n", op.name.c_str(), Percentile(op.us, 0.5), Percentile(op.us, 0.9));
}

// The handler (ops[0]) against the sum of Noop (ops[1]) and the direct
// commands (ops[2]); any further ops are shown only.
void ReportAgainstSum(const std::vector<Op>& ops) {
  for (const Op& op : ops) Row(op);
  for (double p : {0.5, 0.9}) {
    double sum = Percentile(ops[1].us, p) + Percentile(ops[2].us, p);
    std::printf("  %-46s %9.1f  ratio %.2fx\n", p == 0.5 ? "Noop + direct, p50" : "Noop + direct, p90", sum,
                Percentile(ops[0].us, p) / sum);
  }
}

// The direct side: the same database through libmongoc.
struct Direct {
  std::unique_ptr<mongo::Pool> pool;
  Context ctx = Context::Background();

  mongo::Conn Conn() const {
    auto c = pool->Acquire(ctx);
    if (!c.ok()) Die("MongoDB: " + c.error().Text());
    return std::move(c).value();
  }

  // Reads the find's documents to the end; how many there were, -1 on failure.
  static int ReadFind(const mongo::Conn& conn, std::string_view coll, const mongo::Bson& filter, mongo::Bson& opts) {
    auto cursor = conn.Find(coll, filter, opts);
    if (!cursor.ok()) return -1;
    int n = 0;
    Error err = mongo::ForEach(conn.ctx(), std::move(cursor).value(), [&](const bson_t*) {
      ++n;
      return Error();
    });
    return err ? -1 : n;
  }

  static bool FindByID(const mongo::Conn& conn, std::string_view coll, const std::string& id) {
    mongo::Bson filter, opts;
    filter.Text("_id", id);
    opts.Int64("limit", 1);
    return ReadFind(conn, coll, filter, opts) == 1;
  }

  // The records of `ids`; those deleted softly left out where the kind can be.
  static int FindByIDs(const mongo::Conn& conn, std::string_view coll, const std::vector<std::string>& ids,
                       bool soft_deleted = true) {
    mongo::Bson filter, opts;
    if (soft_deleted) filter.Null("deletedAt");
    filter.Document("_id", [&](mongo::BsonWriter& in) { in.Texts("$in", ids); });
    return ReadFind(conn, coll, filter, opts);
  }

  // How many of `ids` exist, as a reference check asks: ids only.
  static int CountIDs(const mongo::Conn& conn, std::string_view coll, const std::vector<std::string>& ids) {
    mongo::Bson filter, opts;
    filter.Document("_id", [&](mongo::BsonWriter& in) { in.Texts("$in", ids); });
    opts.Document("projection", [](mongo::BsonWriter& p) { p.Int32("_id", 1); });
    return ReadFind(conn, coll, filter, opts);
  }
};

// The record CreateDevice stores for SampleDevice(f, n), for the codec the
// service writes its documents with.
model::Device DeviceRecord(const Fixture& f, const std::string& id, const std::string& n) {
  model::Device d;
  d.ID = id;
  d.AncestorChassisIDs = std::vector<std::string>{};
  d.AncestorFacilityIDs = std::vector<std::string>{};
  d.DebHostArch = "arm64";
  d.Description = "Rack 4, shelf 2";
  d.DeviceTypeID = f.device_type;
  d.Ipv4AddrByInterface = std::map<std::string, std::string>{{"eth0", "192.168.20.17"}};
  d.LastHostname = "edge-node-" + n + ".lan";
  d.LastIpAddr = "192.168.20.17";
  d.MacAddrByInterface = std::map<std::string, std::string>{{"eth0", "mac-" + n + "-0"}, {"wlan0", "mac-" + n + "-1"}};
  d.MacAddrs = std::vector<std::string>{"mac-" + n + "-0", "mac-" + n + "-1"};
  d.Manufacturer = "Raspberry Pi Ltd";
  d.Model = "Raspberry Pi 4 Model B Rev 1.4";
  d.Name = "edge-node-" + n;
  d.SerialNumber = "SN-" + n;
  d.TagIDs = f.tags;
  d.CreatedAt = d.UpdatedAt = model::Time::Now();
  return d;
}

struct Options {
  int rounds = 1000;
  int callers = 64;
  int profile_seconds = 5;
  std::string profile_of = "find";
  std::string only;
  std::string bin = FENDAL_API_BIN;
  bool Wants(const char* name) const { return only.empty() || only == name; }
};

// `callers` threads calling `call` for `seconds`; calls per second.
double Load(int callers, double seconds, const std::function<bool()>& call) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int t = 0; t < callers; ++t)
    threads.emplace_back([&] {
      while (Clock::now() < until && !failed) {
        if (!call()) failed = true;
        ++done;
      }
    });
  for (auto& th : threads) th.join();
  if (failed) Die("a call under load failed");
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (i + 1 == argc) Die(flag + " needs a value");
    std::string value = argv[i + 1];
    if (flag == "--rounds") o.rounds = std::max(20, std::atoi(value.c_str()));
    else if (flag == "--only") o.only = value;
    else if (flag == "--callers") o.callers = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--profile-seconds") o.profile_seconds = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--profile-of") o.profile_of = value;
    else if (flag == "--bin") o.bin = value;
    else Die("unknown flag " + flag);
  }
  const char* mongo_env = std::getenv("FENDAL_TEST_MONGO_URL");
  const char* redis_env = std::getenv("FENDAL_TEST_REDIS_URL");
  if (!mongo_env || !redis_env) Die("FENDAL_TEST_MONGO_URL and FENDAL_TEST_REDIS_URL must be set");
  log::SetLevel(log::Level::Warning);

  const std::string db = "store_bench_" + NewID();
  const std::string mongo_url = WithDatabase(mongo_env, db);
  Direct direct;
  {
    auto pool = mongo::Pool::New(mongo_env, db);
    if (!pool.ok()) Die(pool.error().Text());
    direct.pool = std::move(pool).value();
  }
  // One service reads MongoDB only, the other keeps copies of records in Redis.
  Service plain(o.bin, {{"MONGO_URL", mongo_url}});
  std::printf("fendal-api on port %d (MongoDB only), database %s; load average %.1f at the start\n", plain.port,
              db.c_str(), LoadAverage());
  pb::Store::Stub& api = *plain.stub;
  const Fixture f = MakeFixture(api);

  if (o.Wants("find")) {
    std::vector<Op> ops = {
        {"FindDevice", [&] { return FindDevice(api, f.device, false); }, {}},
        {"Noop", [&] { return Noop(api); }, {}},
        {"find by id, direct", [&] { return Direct::FindByID(direct.Conn(), "devices", f.device); }, {}},
    };
    Alternate(ops, o.rounds);
    Header("FindDevice", o.rounds);
    ReportAgainstSum(ops);
  }

  if (o.Wants("related")) {
    Executor executor(5);  // the five first-level finds of a call at once, as the handler runs them
    auto related_direct = [&] {
      if (!Direct::FindByID(direct.Conn(), "devices", f.device)) return false;
      std::atomic<bool> ok{true};
      {
        TaskGroup tasks(executor);
        auto go = [&](std::function<bool()> find) {
          tasks.Go([&ok, find = std::move(find)] {
            if (!find()) ok = false;
          });
        };
        go([&] { return Direct::FindByIDs(direct.Conn(), "chasses", {f.chassis}) == 1; });
        go([&] { return Direct::FindByID(direct.Conn(), "deviceTypes", f.device_type); });
        go([&] { return Direct::FindByIDs(direct.Conn(), "facilities", {f.facility}) == 1; });
        go([&] { return Direct::FindByID(direct.Conn(), "hats", f.hat); });
        go([&] { return Direct::FindByIDs(direct.Conn(), "tags", f.tags) == static_cast<int>(f.tags.size()); });
        tasks.Wait();
      }
      return ok && Direct::FindByIDs(direct.Conn(), "chassisTypes", {f.chassis_type}, false) == 1 &&
             Direct::FindByID(direct.Conn(), "hatTypes", f.hat_type);
    };
    std::vector<Op> ops = {
        {"FindDevice, include_related", [&] { return FindDevice(api, f.device, true); }, {}},
        {"Noop", [&] { return Noop(api); }, {}},
        {"find by id + related finds, direct", related_direct, {}},
    };
    Alternate(ops, o.rounds / 2);
    Header("FindDevice with related records (5 finds at once, then 2)", o.rounds / 2);
    ReportAgainstSum(ops);
  }

  // The fixture's device and 999 more, before anything else creates devices.
  if (o.Wants("list") || (o.Wants("profile") && o.profile_of == "list")) {
    std::vector<std::thread> fill;
    for (int t = 0; t < 8; ++t)
      fill.emplace_back([&, t] {
        for (int i = t; i < 999; i += 8) {
          pb::CreateDeviceRequest req;
          *req.mutable_device() = SampleDevice(f, "list-" + std::to_string(i));
          Must(api, &pb::Store::Stub::CreateDevice, req);
        }
      });
    for (auto& th : fill) th.join();
  }

  if (o.Wants("list")) {
    auto list = [&] { return ListDevices(api) == 1000; };
    auto list_direct = [&] {
      mongo::Bson filter, opts;
      filter.Null("deletedAt");
      return Direct::ReadFind(direct.Conn(), "devices", filter, opts) == 1000;
    };
    // What of the call's time is its answer's parsing here, in the client.
    std::string answer;
    {
      grpc::ClientContext ctx;
      pb::FindDevicesResponse resp;
      if (!api.FindDevices(&ctx, pb::FindDevicesRequest(), &resp).ok()) Die("FindDevices failed");
      answer = resp.SerializeAsString();
    }
    auto parse = [&] {
      pb::FindDevicesResponse resp;
      return resp.ParseFromString(answer) && resp.devices_size() == 1000;
    };
    std::vector<Op> ops = {
        {"FindDevices (1,000 devices)", list, {}},
        {"Noop", [&] { return Noop(api); }, {}},
        {"find read to the end, direct", list_direct, {}},
        {"  within it: this client parsing the answer", parse, {}},
    };
    const int rounds = std::max(20, o.rounds / 20);
    Alternate(ops, rounds);
    Header("FindDevices", rounds);
    ReportAgainstSum(ops);
  }

  std::atomic<int> created{0};
  auto create = [&](pb::Store::Stub& stub) {
    pb::CreateDeviceRequest req;
    *req.mutable_device() = SampleDevice(f, "c-" + std::to_string(created++));
    grpc::ClientContext ctx;
    pb::CreateDeviceResponse resp;
    return stub.CreateDevice(&ctx, req, &resp).ok() && !resp.device().id().empty();
  };
  auto create_direct = [&] {
    const std::string n = "d-" + std::to_string(created++);
    const std::string id = NewID();
    Error err = direct.pool->WithTransaction(direct.ctx, [&](const mongo::Conn& conn) -> Error {
      if (Direct::CountIDs(conn, "deviceTypes", {f.device_type}) != 1) return Error::Status(code::kNotFound, "type");
      if (Direct::CountIDs(conn, "tags", f.tags) != static_cast<int>(f.tags.size()))
        return Error::Status(code::kNotFound, "tags");
      model::BsonDoc doc;
      if (Error err = model::ToBson(DeviceRecord(f, id, n), doc.get())) return err;
      auto inserted = conn.InsertOne("devices", doc.get());
      return inserted.ok() ? Error() : inserted.error();
    });
    return !err;
  };
  if (o.Wants("create")) {
    std::vector<Op> ops = {
        {"CreateDevice", [&] { return create(api); }, {}},
        {"Noop", [&] { return Noop(api); }, {}},
        {"transaction: reference finds + insert, direct", [&] { return create_direct(); }, {}},
    };
    const int rounds = std::max(20, o.rounds / 2);
    Alternate(ops, rounds);
    Header("CreateDevice", rounds);
    ReportAgainstSum(ops);
  }

  if (o.Wants("load")) {
    const int rounds = 3;
    const double seconds = 1.5;
    std::vector<std::pair<std::string, std::function<bool()>>> kinds = {
        {"Noop", [&] { return Noop(api); }},
        {"FindDevice", [&] { return FindDevice(api, f.device, false); }},
        {"  find by id, direct", [&] { return Direct::FindByID(direct.Conn(), "devices", f.device); }},
        {"CreateDevice", [&] { return create(api); }},
        {"  transaction: reference finds + insert, direct", [&] { return create_direct(); }},
    };
    std::vector<std::vector<double>> per_sec(kinds.size());
    for (int r = 0; r < rounds; ++r)
      for (size_t k = 0; k < kinds.size(); ++k) per_sec[k].push_back(Load(o.callers, seconds, kinds[k].second));
    std::printf("\n%d concurrent callers (one gRPC channel; %d threads on the direct side), median of %d runs of "
                "%.1f s; load average %.1f\n",
                o.callers, o.callers, rounds, seconds, LoadAverage());
    for (size_t k = 0; k < kinds.size(); ++k)
      std::printf("  %-46s %9.0f calls/s\n", kinds[k].first.c_str(), Percentile(per_sec[k], 0.5));
  }

  if (o.Wants("profile")) {
    // The call under load: FindDevice unless --profile-of names another.
    std::map<std::string, std::function<bool()>> calls = {
        {"find", [&] { return FindDevice(api, f.device, false); }},
        {"related", [&] { return FindDevice(api, f.device, true); }},
        {"list", [&] { return ListDevices(api) >= 0; }},
        {"create", [&] { return create(api); }},
    };
    if (!calls.count(o.profile_of)) Die("--profile-of takes find, related, list or create");
    std::string profile;
    std::thread fetch([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      profile = HttpGet(plain.port, "/debug/pprof/profile?seconds=" + std::to_string(o.profile_seconds));
    });
    Load(o.callers, o.profile_seconds + 0.5, calls[o.profile_of]);
    fetch.join();
    if (profile.empty()) Die("no profile from /debug/pprof/profile");
    const std::string path = "/tmp/store_bench_" + std::to_string(::getpid()) + ".prof";
    std::ofstream(path, std::ios::binary) << profile;
    std::printf("\nCPU profile of fendal-api, %d s of %s from %d callers, saved in %s\n", o.profile_seconds,
                o.profile_of.c_str(), o.callers, path.c_str());
    for (const char* order : {"", " --cum"}) {
      const std::string render = "google-pprof --text" + std::string(order) + " " + o.bin + " " + path;
      std::printf("  %s:\n", *order ? "with callees" : "own time");
      std::string text = Output(render + " 2>/dev/null");
      if (text.empty()) {
        std::printf("    (nothing rendered: run `%s`; google-pprof is in the Debian package google-perftools)\n",
                    render.c_str());
        break;
      }
      // The total line and the top entries.
      for (int lines = 0, at = 0; lines < 31 && at < static_cast<int>(text.size()); ++lines) {
        size_t eol = text.find('\n', static_cast<size_t>(at));
        std::printf("  %s\n", text.substr(static_cast<size_t>(at), eol - static_cast<size_t>(at)).c_str());
        at = eol == std::string::npos ? static_cast<int>(text.size()) : static_cast<int>(eol) + 1;
      }
    }
  }

  if (o.Wants("cached")) {
    Service cached(o.bin, {{"MONGO_URL", mongo_url}, {"REDIS_URL", redis_env}, {"ENABLE_REDIS_MODEL_CACHING", "true"}});
    auto redis = redis::OpenRedisClient(direct.ctx, redis_env);
    if (!redis.ok()) Die("Redis: " + redis.error().Text());
    const std::string key = "m:device:" + f.device;
    if (!FindDevice(*cached.stub, f.device, false)) Die("cached FindDevice failed");
    auto copy = (*redis)->Do(direct.ctx, {"EXISTS", key});
    if (!copy.ok() || copy->integer != 1) Die("the cached FindDevice left no copy at " + key);
    std::vector<Op> ops = {
        {"FindDevice, cached", [&] { return FindDevice(*cached.stub, f.device, false); }, {}},
        {"Noop", [&] { return Noop(*cached.stub); }, {}},
        {"HGETALL, direct", [&] { return (*redis)->Do(direct.ctx, {"HGETALL", key}).ok(); }, {}},
        {"FindDevice, uncached (the MongoDB-only service)", [&] { return FindDevice(api, f.device, false); }, {}},
    };
    // The copy lives a minute from its latest write; the bench keeps it alive.
    Alternate(ops, o.rounds, [&](int r) {
      if (r % 500 == 0) (*redis)->Do(direct.ctx, {"EXPIRE", key, "60"});
    });
    Header("FindDevice from the record cache", o.rounds);
    ReportAgainstSum(ops);
    std::printf("  %-46s %9.2fx\n", "uncached / cached, p50", Percentile(ops[3].us, 0.5) / Percentile(ops[0].us, 0.5));
    std::printf("  Redis pool of the caching service (/metrics):\n");
    std::string metrics = HttpGet(cached.port, "/v1/metrics");
    for (size_t at = 0; at < metrics.size();) {
      size_t eol = metrics.find('\n', at);
      std::string line = metrics.substr(at, eol - at);
      if (line.rfind("redis_pool_", 0) == 0) std::printf("    %s\n", line.c_str());
      at = eol == std::string::npos ? metrics.size() : eol + 1;
    }
  }

  // The bench's database goes with it.
  auto conn = direct.Conn();
  mongoc_database_t* handle = mongoc_client_get_database(conn.client(), db.c_str());
  mongoc_database_drop_with_opts(handle, nullptr, nullptr);
  mongoc_database_destroy(handle);
  return 0;
}
