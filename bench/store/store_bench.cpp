// The record handlers and the record cache end to end: the real fendal-api as
// a child process, driven over gRPC, each call side by side in one run with
// a hand-written server doing the same work (the peer, store/peer.h: this
// program with --peer, a process and a port of its own), and with the former
// floor, a gRPC Noop plus the same store commands issued directly
// (MongoDB through libmongoc, Redis through our client):
//
//   noop       Noop, and the capacity of each side with h2load (8
//              connections x 32 streams of Noop)
//   find       FindDevice
//   related    FindDevice, include_related (beside its former floor only)
//   list       FindDevices of 1,000 devices
//   create     CreateDevice
//   cached     FindDevice from the record cache, beside a peer that does the
//              HGETALL; and the same device found by a fendal-api with no cache
//   profile    CPU profiles of fendal-api and of the peer under the same load
//              of one caller (FindDevice, or --profile-of noop|find|list|create|cached)
//   breakdown  one Noop, FindDevice, FindDevices, CreateDevice, FindDevice
//              with related records and cached FindDevice taken apart, one
//              caller, on servers of their own that count their allocations
//              (alloc_counts.h): the wall time in phases
//              between the system calls that move a call on, with the wake-ups,
//              hand-offs between threads and system calls per call (perf,
//              call_phases.h), Redis's own time per command, and fendal-api's
//              instructions by part under callgrind (callgrind_split.h)
//
// Each side runs in blocks of calls, the blocks of the sides alternated (the
// order turned around every block), so both meet the same load of a shared
// machine; first with one caller, then with each number of --callers. Beside
// the times: the CPU time and the wake-ups (voluntary context switches) per
// call of the server process, and the MongoDB test server's CPU time per call,
// from /proc (the peer counts its wake-ups itself, since its threads come and
// go). The MongoDB side is the project's own wire-protocol test server,
// so the figures show round-trip costs rather than a MongoDB server's speed.
//
//   store_bench [--rounds N] [--block N] [--only NAME] [--callers 16,64]
//               [--seconds S] [--profile-seconds N] [--profile-of CALL] [--bin PATH]
//               [--against PATH]   (another fendal-api build measured beside the first)
//               [--threads 1]   (the servers' wake-ups and CPU time by thread too)
//               [--breakdown-calls N] [--callgrind 0]   (the breakdown's calls per side; no callgrind)
//
// Locations: FENDAL_TEST_MONGO_URL and FENDAL_TEST_REDIS_URL, and
// FENDAL_TEST_MONGO_PID for the MongoDB server's figures (`source
// scripts/lib/servers.sh; start_test_servers`). google-pprof (Debian package
// google-perftools) renders the profiles; h2load (nghttp2-client) measures
// the capacity; perf (linux-perf, as root) traces the breakdown's calls and
// valgrind counts their instructions.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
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
#include "store/alloc_counts.h"
#include "store/call_phases.h"
#include "store/callgrind_split.h"
#include "store/kernel_trace.h"
#include "store/peer.h"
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
  for (pid_t pid : children)
    if (pid > 0) ::kill(pid, SIGKILL);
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

// CPU time and wake-ups of a process.
struct Usage {
  double cpu_us = 0;
  double wakes = 0;  // voluntary context switches: each sleep ends in a wake-up
};

// Processes that give their own account of their usage (the peers: gRPC's
// server ends threads it no longer needs, and /proc forgets what they did).
std::map<pid_t, std::function<Usage()>> self_reporting;

// A server process of the benchmark (fendal-api or the peer), and a channel to it.
struct Server {
  std::unique_ptr<e2e::Process> process;
  int port = 0;
  std::unique_ptr<pb::Store::Stub> stub;
  long usage_asked = 0;

  pid_t Pid() const { return process->Pid(); }

  // A fendal-api of its own.
  static std::unique_ptr<Server> Api(const std::string& bin, const std::map<std::string, std::string>& env) {
    auto s = std::make_unique<Server>();
    s->Start(bin, {"--port", "0"}, env);
    s->port = s->process->WaitUntilServing();
    s->Connect("fendal-api");
    return s;
  }

  // A fendal-api run under another program (`under`: its path and the
  // arguments before the binary's), which may start slowly; nothing when it
  // does not serve within `limit`.
  static std::unique_ptr<Server> ApiUnder(const std::vector<std::string>& under, const std::string& bin,
                                          const std::map<std::string, std::string>& env, std::chrono::seconds limit) {
    auto s = std::make_unique<Server>();
    std::vector<std::string> args(under.begin() + 1, under.end());
    args.insert(args.end(), {bin, "--port", "0"});
    s->Start(under[0], args, env);
    std::smatch m;
    const auto listening = s->process->WaitForLine("Listening for gRPC via http2 on port", limit);
    if (!listening || !std::regex_search(*listening, m, std::regex("on port (\\d+)")) ||
        !s->process->WaitForLine("Fendal Store service started", limit))
      return nullptr;
    s->port = std::stoi(m[1]);
    s->Connect("fendal-api");
    return s;
  }

  // This program as the peer.
  static std::unique_ptr<Server> Peer(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env = {}) {
    auto s = std::make_unique<Server>();
    std::vector<std::string> all = {"--peer"};
    all.insert(all.end(), args.begin(), args.end());
    s->Start(std::filesystem::read_symlink("/proc/self/exe"), all, env);
    if (auto line = s->process->WaitForLine("peer serving on port"))
      s->port = std::atoi(line->c_str() + line->rfind(' ') + 1);
    s->Connect("the peer");
    self_reporting[s->Pid()] = [raw = s.get()] { return raw->OwnUsage(); };
    return s;
  }

  // The peer's own account (SIGUSR2), less the wake-up that each answer
  // costs its main thread.
  Usage OwnUsage() {
    process->Signal(SIGUSR2);
    const std::string want = "usage " + std::to_string(++usage_asked) + " ";
    for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
      const std::string out = process->Stdout();
      const size_t at = out.rfind(want);
      if (at == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      Usage u;
      std::istringstream(out.substr(at + want.size())) >> u.cpu_us >> u.wakes;
      u.wakes -= static_cast<double>(usage_asked);
      return u;
    }
    Die("the peer did not tell its usage");
  }

  ~Server() {
    self_reporting.erase(Pid());
    process->Signal(SIGTERM);
    process->Wait(std::chrono::seconds(10));
  }

 private:
  void Start(const std::string& bin, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    process = std::make_unique<e2e::Process>(bin, args, env);
    if (process->Started()) children.push_back(process->Pid());
  }
  void Connect(const std::string& what) {
    if (!port) Die(what + " did not start:\n" + process->Stderr());
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    stub = pb::Store::NewStub(channel);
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

// The peer does the work fendal-api does only if it answers the same device.
void SameDevice(pb::Store::Stub& ours, pb::Store::Stub& peer, const std::string& id, const std::string& what) {
  pb::FindDeviceResponse answers[2];
  pb::Store::Stub* stubs[2] = {&ours, &peer};
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext ctx;
    pb::FindDeviceRequest req;
    req.set_id(id);
    if (!stubs[i]->FindDevice(&ctx, req, &answers[i]).ok()) Die(what + " failed");
  }
  if (!google::protobuf::util::MessageDifferencer::Equals(answers[0], answers[1]))
    Die("the peer's " + what + " answers " + answers[1].ShortDebugString() + ", fendal-api " +
        answers[0].ShortDebugString());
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

// The direct side: the same database through libmongoc.
struct Direct {
  std::unique_ptr<mongo::Pool> pool;
  Context ctx = Context::Background();

  mongo::Conn Conn() const { return Conn(ctx); }
  mongo::Conn Conn(const Context& with) const {
    auto c = pool->Acquire(with);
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

// The process's CPU clock so far, which keeps what threads that have ended used.
double CpuOf(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The wake-ups and CPU time of each thread of a process so far, by thread id,
// with the thread's name.
struct ThreadUse {
  std::string name;
  Usage use;
};
std::map<std::string, ThreadUse> ThreadsOf(pid_t pid) {
  std::map<std::string, ThreadUse> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadUse& t = out[task.path().filename()];
    std::ifstream(task.path() / "comm") >> t.name;
    double ns = 0;
    std::ifstream(task.path() / "schedstat") >> ns;
    t.use.cpu_us = ns / 1000;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.use.wakes = std::atof(line.c_str() + 24);
  }
  return out;
}

// A process's usage at one moment, in all and by thread.
struct Snapshot {
  Usage total;
  bool own_wakes = false;  // the total's wake-ups are the process's own count
  std::map<std::string, ThreadUse> threads;
};

Snapshot SnapshotOf(pid_t pid) {
  Snapshot s;
  if (pid <= 0) return s;
  if (auto it = self_reporting.find(pid); it != self_reporting.end()) {
    s.total = it->second();
    s.own_wakes = true;
  } else {
    s.total.cpu_us = CpuOf(pid);
  }
  s.threads = ThreadsOf(pid);
  return s;
}

// A thread's usage between two snapshots; one made meanwhile counts from zero.
Usage Between(const std::map<std::string, ThreadUse>& before, const std::string& tid, const Usage& after) {
  auto it = before.find(tid);
  const Usage from = it == before.end() ? Usage{} : it->second.use;
  return {after.cpu_us - from.cpu_us, after.wakes - from.wakes};
}

// What a process used between two snapshots. The wake-ups are its own count
// when it gives one; otherwise the sum over the threads there are at the end,
// so that a thread that ends meanwhile takes its own with it (fendal-api keeps
// its threads while calls come).
Usage Between(const Snapshot& before, const Snapshot& after) {
  Usage u{after.total.cpu_us - before.total.cpu_us, after.total.wakes - before.total.wakes};
  if (after.own_wakes) return u;
  u.wakes = 0;
  for (const auto& [tid, t] : after.threads) u.wakes += Between(before.threads, tid, t.use).wakes;
  return u;
}

// The MongoDB test server's process, when the environment names it.
pid_t MongoPid() {
  const char* pid = std::getenv("FENDAL_TEST_MONGO_PID");
  return pid ? static_cast<pid_t>(std::atoi(pid)) : 0;
}

// What a side's line is compared as.
enum class Role {
  kService,  // fendal-api
  kPeer,     // the hand-written server
  kNoop,     // fendal-api's Noop, the former floor's first part
  kDirect,   // the same store commands issued directly, its second part
  kIdled,    // the same, with the store left idle between them as long as a Noop takes
  kBefore,   // another build of fendal-api (--against), for what a change bought
  kShown,    // shown only
};

// One side of a comparison, and what its blocks measured.
struct Side {
  Side(std::string n, Role r, std::function<bool()> c, pid_t s = 0)
      : name(std::move(n)), role(r), call(std::move(c)), server(s) {}

  std::string name;
  Role role;
  std::function<bool()> call;
  pid_t server;  // the process whose CPU time and wake-ups count: fendal-api or the peer
  // A pause after each call, outside its time (one caller only).
  Clock::duration idle_after{};
  std::vector<double> us;
  long calls = 0;
  double seconds = 0;
  Usage server_use, mongo_use;
  std::map<std::string, Usage> by_thread;  // the server's, by thread name (--threads)
};

// Whether the sides count their server's wake-ups and CPU time by thread too.
bool by_thread = false;

// Runs `block` with the usage of the side's server and of the MongoDB server
// counted around it.
void Counted(Side& s, const std::function<void()>& block) {
  const Snapshot server = SnapshotOf(s.server), mongo = SnapshotOf(MongoPid());
  const auto start = Clock::now();
  block();
  s.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  const Snapshot server_after = SnapshotOf(s.server), mongo_after = SnapshotOf(MongoPid());
  if (by_thread)
    for (const auto& [tid, after] : server_after.threads) {
      const Usage used = Between(server.threads, tid, after.use);
      Usage& sum = s.by_thread[after.name];
      sum.cpu_us += used.cpu_us;
      sum.wakes += used.wakes;
    }
  const Usage used = Between(server, server_after), mongo_used = Between(mongo, mongo_after);
  s.server_use.cpu_us += used.cpu_us;
  s.server_use.wakes += used.wakes;
  s.mongo_use.cpu_us += mongo_used.cpu_us;
  s.mongo_use.wakes += mongo_used.wakes;
}

// Waits, a quarter of a second at most, until the MongoDB test server has
// done what the last block left it (its CPU time stands still for 10 ms).
// The server goes on working for a while after a block of writes, and the
// next side's block was charged with it: Noop, which sends MongoDB nothing,
// showed up to 74 µs of its CPU time per call after the peer's creates.
void Settle() {
  const pid_t pid = MongoPid();
  if (pid <= 0) return;
  const auto until = Clock::now() + std::chrono::milliseconds(250);
  for (double was = CpuOf(pid); Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double now = CpuOf(pid);
    if (now - was < 50) return;
    was = now;
  }
}

// Block b runs the sides in order when b is even, in reverse when odd.
Side& InTurn(std::vector<Side>& sides, int b, size_t k) {
  return sides[b % 2 ? sides.size() - 1 - k : k];
}

void Reset(std::vector<Side>& sides) {
  for (Side& s : sides) {
    s.us.clear();
    s.calls = 0;
    s.seconds = 0;
    s.server_use = s.mongo_use = {};
    s.by_thread.clear();
  }
}

// One caller: `calls` calls per side, in blocks of `block`, after a few
// calls of each to warm up.
void Sequential(std::vector<Side>& sides, int calls, int block) {
  Reset(sides);
  for (Side& s : sides)
    for (int i = 0; i < std::min(block, 20); ++i)
      if (!s.call()) Die(s.name + " failed");
  const int blocks = std::max(2, calls / block);
  for (int b = 0; b < blocks; ++b)
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& s = InTurn(sides, b, k);
      Counted(s, [&] {
        for (int i = 0; i < block; ++i) {
          const auto start = Clock::now();
          if (!s.call()) Die(s.name + " failed");
          s.us.push_back(Us(Clock::now() - start));
          if (s.idle_after > Clock::duration::zero()) std::this_thread::sleep_for(s.idle_after);
        }
      });
      s.calls += block;
      Settle();
    }
}

// `callers` threads calling for `seconds` per block, `blocks` blocks per side.
void Concurrent(std::vector<Side>& sides, int callers, int blocks, double seconds) {
  Reset(sides);
  for (int b = 0; b < blocks; ++b)
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& s = InTurn(sides, b, k);
      std::vector<std::vector<double>> us(static_cast<size_t>(callers));
      std::atomic<bool> failed{false};
      Counted(s, [&] {
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::vector<std::thread> threads;
        for (int t = 0; t < callers; ++t)
          threads.emplace_back([&, t] {
            while (!failed && Clock::now() < until) {
              const auto start = Clock::now();
              if (!s.call()) failed = true;
              us[static_cast<size_t>(t)].push_back(Us(Clock::now() - start));
            }
          });
        for (auto& th : threads) th.join();
      });
      if (failed) Die(s.name + " failed under load");
      Settle();
      for (const auto& v : us) {
        s.us.insert(s.us.end(), v.begin(), v.end());
        s.calls += static_cast<long>(v.size());
      }
    }
}

const Side* WithRole(const std::vector<Side>& sides, Role role) {
  for (const Side& s : sides)
    if (s.role == role) return &s;
  return nullptr;
}

std::string PerCall(double total, const Side& s, bool counted) {
  if (!counted || s.calls == 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", total / static_cast<double>(s.calls));
  return buf;
}

void Line(const Side& s, bool load) {
  const bool counted = s.server > 0;
  const std::string cpu = PerCall(s.server_use.cpu_us, s, counted), wakes = PerCall(s.server_use.wakes, s, counted);
  const std::string mongo = PerCall(s.mongo_use.cpu_us, s, MongoPid() > 0);
  if (load)
    std::printf("  %-46s %9.0f %9.1f %9s %7s %9s\n", s.name.c_str(), static_cast<double>(s.calls) / s.seconds,
                Percentile(s.us, 0.5), cpu.c_str(), wakes.c_str(), mongo.c_str());
  else
    std::printf("  %-46s %9.1f %9.1f %9s %7s %9s\n", s.name.c_str(), Percentile(s.us, 0.5), Percentile(s.us, 0.9),
                cpu.c_str(), wakes.c_str(), mongo.c_str());
}

// The sides' lines, fendal-api against the peer (`limit`: the ratio of p50 it
// should stay within) and, one caller only, against the former floor.
void Report(const std::vector<Side>& sides, bool load, double limit) {
  if (load)
    std::printf("  %-46s %9s %9s %9s %7s %9s\n", "", "calls/s", "p50 µs", "CPU µs", "wakes", "MongoDB");
  else
    std::printf("  %-46s %9s %9s %9s %7s %9s\n", "", "p50 µs", "p90 µs", "CPU µs", "wakes", "MongoDB");
  for (const Side& s : sides) Line(s, load);
  for (const Side& s : sides) {
    if (s.by_thread.empty() || s.role == Role::kNoop) continue;
    std::printf("    %s, by thread (wakes and CPU µs per call):", s.name.c_str());
    for (const auto& [name, use] : s.by_thread)
      if (use.wakes > 0 || use.cpu_us > 0)
        std::printf(" %s %.2f %.0f;", name.c_str(), use.wakes / static_cast<double>(s.calls),
                    use.cpu_us / static_cast<double>(s.calls));
    std::printf("\n");
  }
  const Side* service = WithRole(sides, Role::kService);
  const Side* peer = WithRole(sides, Role::kPeer);
  if (service && peer) {
    const double cpu = peer->server_use.cpu_us > 0 ? (service->server_use.cpu_us / static_cast<double>(service->calls)) /
                                                         (peer->server_use.cpu_us / static_cast<double>(peer->calls))
                                                   : 0;
    if (load)
      std::printf("  %-46s %8.2fx %8.2fx %8.2fx\n", "fendal-api / peer",
                  (static_cast<double>(service->calls) / service->seconds) / (static_cast<double>(peer->calls) / peer->seconds),
                  Percentile(service->us, 0.5) / Percentile(peer->us, 0.5), cpu);
    else
      std::printf("  %-46s %8.2fx %8.2fx %8.2fx   (p50 at most %.2fx)\n", "fendal-api / peer",
                  Percentile(service->us, 0.5) / Percentile(peer->us, 0.5),
                  Percentile(service->us, 0.9) / Percentile(peer->us, 0.9), cpu, limit);
  }
  const Side* before = WithRole(sides, Role::kBefore);
  if (service && before) {
    const double cpu = (service->server_use.cpu_us / static_cast<double>(service->calls)) /
                       (before->server_use.cpu_us / static_cast<double>(before->calls));
    if (load)
      std::printf("  %-46s %8.2fx %8.2fx %8.2fx\n", "fendal-api / the --against build",
                  (static_cast<double>(service->calls) / service->seconds) / (static_cast<double>(before->calls) / before->seconds),
                  Percentile(service->us, 0.5) / Percentile(before->us, 0.5), cpu);
    else
      std::printf("  %-46s %8.2fx %8.2fx %8.2fx\n", "fendal-api / the --against build",
                  Percentile(service->us, 0.5) / Percentile(before->us, 0.5),
                  Percentile(service->us, 0.9) / Percentile(before->us, 0.9), cpu);
  }
  const Side* noop = WithRole(sides, Role::kNoop);
  for (const auto& [role, label] : {std::pair{Role::kDirect, "fendal-api / (Noop + direct)"},
                                    std::pair{Role::kIdled, "fendal-api / (Noop + direct, store idled)"}}) {
    const Side* direct = WithRole(sides, role);
    if (!service || !noop || !direct || load) continue;
    const double p50 = Percentile(noop->us, 0.5) + Percentile(direct->us, 0.5);
    const double p90 = Percentile(noop->us, 0.9) + Percentile(direct->us, 0.9);
    std::printf("  %-46s %8.2fx %8.2fx   (against %.1f and %.1f µs)\n", label, Percentile(service->us, 0.5) / p50,
                Percentile(service->us, 0.9) / p90, p50, p90);
  }
}

struct Options {
  int rounds = 1000;
  int block = 100;
  std::vector<int> callers = {16, 64};
  double seconds = 0.4;
  int load_blocks = 4;
  int profile_seconds = 5;
  std::string profile_of = "find";
  std::string only;
  std::string bin = FENDAL_API_BIN;
  std::string against;  // another fendal-api measured beside the first
  int breakdown_calls = 200;
  bool callgrind = true;
  bool Wants(const char* name) const { return only.empty() || only == name; }
};

// One comparison: `calls` sequential calls per side, then each number of
// callers with fendal-api and the peer. Gives the sides as one caller left them.
std::vector<Side> Compare(const Options& o, const char* what, std::vector<Side> sides, int calls, double limit) {
  const int block = std::max(5, std::min(o.block, calls / 5));
  Sequential(sides, calls, block);
  std::printf("\n%s: one caller, %d calls per side in blocks of %d; load average %.1f\n", what, calls, block,
              LoadAverage());
  Report(sides, false, limit);
  std::vector<Side> loaded;
  for (const Side& s : sides)
    if (s.role == Role::kService || s.role == Role::kPeer || s.role == Role::kBefore) loaded.push_back(s);
  for (int callers : o.callers) {
    if (loaded.size() < 2) break;
    Concurrent(loaded, callers, o.load_blocks, o.seconds);
    std::printf("%s: %d callers (one channel each side), %d blocks of %.1f s per side; load average %.1f\n", what,
                callers, o.load_blocks, o.seconds, LoadAverage());
    Report(loaded, true, limit);
  }
  return sides;
}

// h2load's requests per second for Noop, 8 connections x 32 streams; 0 when
// h2load is missing or a request failed.
double Capacity(int port, int calls) {
  static const std::string body = [] {
    std::string path = "/tmp/store_bench_noop_" + std::to_string(::getpid());
    std::ofstream(path, std::ios::binary) << std::string(5, '\0');
    return path;
  }();
  const std::string out = Output("h2load -n " + std::to_string(calls) + " -c 8 -m 32 -t 2 -d " + body +
                                 " -H 'content-type: application/grpc' -H 'te: trailers' http://127.0.0.1:" +
                                 std::to_string(port) + "/fendal.store.v1.Store/Noop 2>/dev/null");
  const size_t at = out.find("finished in");
  if (at == std::string::npos || out.find(std::to_string(calls) + " succeeded", at) == std::string::npos) return 0;
  return std::atof(out.c_str() + out.find(',', at) + 1);
}

// The first lines of google-pprof's text rendering of `profile`, own time and with callees.
void PrintProfile(const std::string& bin, const std::string& profile) {
  for (const char* order : {"", " --cum"}) {
    const std::string render = "google-pprof --text" + std::string(order) + " " + bin + " " + profile;
    std::printf("  %s:\n", *order ? "with callees" : "own time");
    std::string text = Output(render + " 2>/dev/null");
    if (text.empty()) {
      std::printf("    (nothing rendered: run `%s`; google-pprof is in the Debian package google-perftools)\n",
                  render.c_str());
      return;
    }
    std::istringstream lines(text);
    std::string line;
    for (int n = 0; n < 31 && std::getline(lines, line); ++n) std::printf("  %s\n", line.c_str());
  }
}

// CPU profiles of `api` and of the peer under the load of one caller making
// `call`, on each side in turn (fendal-api's from /debug/pprof, the peer's
// between two SIGUSR1), with the first lines of each.
void ProfileBoth(const Options& o, Server& api, Server& peer, const std::string& peer_profile,
                 const std::function<bool(pb::Store::Stub&)>& call) {
  auto run_for = [&](double seconds, pb::Store::Stub& stub) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long n = 0;
    for (; Clock::now() < until; ++n)
      if (!call(stub)) Die("a call under the profile's load failed");
    return static_cast<double>(n) / seconds;
  };
  std::string profile;
  std::thread fetch([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    profile = HttpGet(api.port, "/debug/pprof/profile?seconds=" + std::to_string(o.profile_seconds));
  });
  const double api_rate = run_for(o.profile_seconds + 0.5, *api.stub);
  fetch.join();
  if (profile.empty()) Die("no profile from /debug/pprof/profile");
  const std::string path = "/tmp/store_bench_" + std::to_string(::getpid()) + ".prof";
  std::ofstream(path, std::ios::binary) << profile;
  ::kill(peer.Pid(), SIGUSR1);
  const double peer_rate = run_for(o.profile_seconds, *peer.stub);
  ::kill(peer.Pid(), SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the peer writes its profile out
  std::printf("\nCPU profile of fendal-api, %d s of %s from one caller (%.0f calls/s), saved in %s\n",
              o.profile_seconds, o.profile_of.c_str(), api_rate, path.c_str());
  PrintProfile(o.bin, path);
  std::printf("\nCPU profile of the peer, %d s of %s from one caller (%.0f calls/s), saved in %s\n",
              o.profile_seconds, o.profile_of.c_str(), peer_rate, peer_profile.c_str());
  PrintProfile(std::filesystem::read_symlink("/proc/self/exe"), peer_profile);
}

// Redis's own account of its commands so far: calls and µs by command.
using CommandCounts = std::map<std::string, std::pair<double, double>>;
CommandCounts CommandStats(redis::RedisClient* redis) {
  CommandCounts out;
  if (!redis) return out;
  auto info = redis->Do(Context::Background(), {"INFO", "commandstats"});
  if (!info.ok()) return out;
  std::istringstream lines(info->str);
  // "cmdstat_hgetall:calls=3,usec=10,usec_per_call=3.33,..."
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("cmdstat_", 0) != 0) continue;
    const size_t colon = line.find(':');
    const size_t calls = line.find("calls="), usec = line.find(",usec=");
    if (colon == std::string::npos || calls == std::string::npos || usec == std::string::npos) continue;
    out[line.substr(8, colon - 8)] = {std::atof(line.c_str() + calls + 6), std::atof(line.c_str() + usec + 6)};
  }
  return out;
}

// One side of a call's breakdown: a server, the call, and the counts of its
// allocations when it was started with them.
struct BreakdownSide {
  std::string name;
  Server* server;
  std::function<bool()> call;
  bench::AllocCounts* allocs = nullptr;
};

// What the breakdown needs of the stores: where they are (and their
// processes, to trace them), and a client of Redis for its command counts.
struct BreakdownStores {
  std::vector<bench::CallParties::Store> stores;
  redis::RedisClient* redis = nullptr;
};

// The names of a process's threads now, by thread id.
std::map<pid_t, std::string> ThreadNames(pid_t pid) {
  std::map<pid_t, std::string> out;
  for (const auto& [tid, use] : ThreadsOf(pid)) out[std::atoi(tid.c_str())] = use.name;
  return out;
}

// The allocations between two counts, per call and by thread.
void PrintAllocations(pid_t pid, const bench::AllocUse& before, const bench::AllocUse& after, double calls) {
  std::printf("    allocations per call (tcmalloc's hook): %.1f, %.1f KiB; by thread:", (after.count - before.count) / calls,
              (after.bytes - before.bytes) / calls / 1024);
  const auto names = ThreadNames(pid);
  std::map<std::string, std::pair<double, double>> by_name;
  for (const auto& [tid, use] : after.by_thread) {
    const auto was = before.by_thread.count(tid) ? before.by_thread.at(tid) : std::pair<double, double>{};
    auto it = names.find(tid);
    auto& sum = by_name[it == names.end() ? "threads that ended" : it->second];
    sum.first += use.first - was.first;
    sum.second += use.second - was.second;
  }
  for (const auto& [name, use] : by_name)
    if (use.first / calls >= 0.05) std::printf(" %s %.1f (%.1f KiB);", name.c_str(), use.first / calls, use.second / calls / 1024);
  std::printf("\n");
}

// The Redis commands between two counts, per call, at Redis's own time each.
void PrintCommands(const CommandCounts& before, const CommandCounts& after, double calls) {
  std::string line;
  for (const auto& [cmd, now] : after) {
    const auto was = before.count(cmd) ? before.at(cmd) : std::pair<double, double>{};
    const double count = now.first - was.first, usec = now.second - was.second;
    if (count / calls < 0.05 || cmd == "info") continue;
    char buf[128];
    std::snprintf(buf, sizeof buf, " %s %.2f at %.1f µs;", cmd.c_str(), count / calls, usec / count);
    line += buf;
  }
  if (!line.empty()) std::printf("    Redis commands per call, at Redis's own µs each (INFO commandstats):%s\n", line.c_str());
}

// `calls` calls of a side as the benchmark makes them: their p50 (given
// back), the server's CPU time, wake-ups and allocations per call, the
// MongoDB test server's CPU time and Redis's own account of its commands.
double Untraced(const BreakdownSide& side, const BreakdownStores& stores, int calls) {
  const pid_t pid = side.server->Pid();
  const Snapshot before = SnapshotOf(pid);
  const double mongo_before = CpuOf(MongoPid());
  bench::AllocUse allocs_before, allocs_after;
  const bool allocs = side.allocs && side.allocs->Now(&allocs_before);
  const CommandCounts commands_before = CommandStats(stores.redis);
  std::vector<double> us;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    if (!side.call()) Die(side.name + " failed");
    us.push_back(Us(Clock::now() - start));
  }
  const CommandCounts commands_after = CommandStats(stores.redis);
  const Usage used = Between(before, SnapshotOf(pid));
  const double mongo_us = CpuOf(MongoPid()) - mongo_before;
  const double n = calls, p50 = Percentile(us, 0.5);
  std::printf("  %s, untraced: p50 %.1f µs; CPU %.1f µs and %.2f wake-ups per call (/proc)", side.name.c_str(), p50,
              used.cpu_us / n, used.wakes / n);
  if (mongo_us / n >= 0.05) std::printf("; the MongoDB test server's CPU %.1f µs per call", mongo_us / n);
  std::printf("\n");
  if (allocs && side.allocs->Now(&allocs_after)) PrintAllocations(pid, allocs_before, allocs_after, n);
  PrintCommands(commands_before, commands_after, n);
  return p50;
}

// `calls` calls of a side traced with perf, with the stores that run here,
// cut into phases; nothing (and why) when perf cannot trace them.
std::optional<bench::CallPhases> Traced(const BreakdownSide& side, const BreakdownStores& stores, int calls,
                                        std::string* why) {
  std::vector<pid_t> traced = {::getpid(), side.server->Pid()};
  for (const auto& s : stores.stores)
    if (s.pid) traced.push_back(s.pid);
  bench::KernelTrace trace(traced);
  const bool perf_running = trace.Pid() > 0;
  if (perf_running) children.push_back(trace.Pid());  // a failure below ends perf too
  for (int i = 0; i < calls; ++i) {
    bench::MarkCallStart();
    const bool ok = side.call();
    bench::MarkCallEnd();
    if (!ok) Die(side.name + " failed while traced");
  }
  const bool stopped = trace.Stop();
  if (perf_running) children.pop_back();
  if (!stopped) {
    *why = trace.error();
    return std::nullopt;
  }
  bench::CallParties parties;
  parties.client = ::getpid();
  parties.server = side.server->Pid();
  parties.server_port = side.server->port;
  parties.stores = stores.stores;
  return bench::PhasesOf(trace, parties);
}

// The steps of a call in fendal-api, by the functions that take them, for
// its instructions (with what each calls); a step whose function is renamed
// shows no more.
const std::vector<std::pair<std::string, std::string>> kCallSteps = {
    {"the front reads the request and starts the call", "fendal::net::Connection::ReadSome"},
    {"the handler, with its store round trips", "fendal::net::DirectUnaryCall::Handle"},
    {"  the request's message parsed", "grpc::GenericDeserialize"},
    {"  the record cache's read: the round trip and the copy decoded", "fendal::redis::ModelCache::Read"},
    {"    the Redis commands and replies", "fendal::redis::RedisClient::Exec"},
    {"    the hash of the reply", "fendal::redis::HashFromReply"},
    {"    the hash into the record", "fendal::redis::Marshal"},
    {"  MongoDB's finds by id (the related loads' too, on their threads)", "fendal::odm::mongo::DecodeByID"},
    {"  MongoDB's list read to the end", "fendal::mongo::ReadAll"},
    {"    libmongoc's", "mongoc_cursor_next"},
    {"    the document into the record", "fendal::model::DecodeBson"},
    {"  the related records' loads, started and waited for", "fendal::service::SideloadDeviceRelations"},
    {"  the create's transaction, with its commit", "fendal::mongo::Pool::WithTransaction"},
    {"  the device into its message", "fendal::serde::DeviceToPB"},
    {"  the answer's message serialized", "google::protobuf::MessageLite::AppendToString"},
    {"the answer written to the connection", "fendal::net::DirectUnaryCall::OnAnswer"},
    {"the event loop's turn between calls", "boost::asio::detail::epoll_reactor::run"},
};

// One call taken apart, on each side: first untraced, then traced with perf
// and cut into phases (store/call_phases.h); then the same store commands
// issued directly from here, and what `instructions` gives for fendal-api
// (callgrind).
void BreakDown(const Options& o, const std::string& what, std::vector<BreakdownSide> sides, const BreakdownStores& stores,
               const std::string& store_name, const std::function<bool()>& direct,
               const std::function<std::optional<bench::InstructionSplit>(int)>& instructions) {
  const int calls = o.breakdown_calls;
  std::printf("\nBreakdown of one %s: one caller, %d calls per side untraced, then %d traced; load average %.1f\n",
              what.c_str(), calls, calls, LoadAverage());
  std::vector<std::string> names;
  std::vector<double> p50;
  std::vector<bench::CallPhases> phases;
  std::string untraceable = bench::KernelTrace::Unusable();
  for (BreakdownSide& side : sides) {
    for (int i = 0; i < 20; ++i)
      if (!side.call()) Die(side.name + " failed");
    names.push_back(side.name);
    p50.push_back(Untraced(side, stores, calls));
    if (untraceable.empty())
      if (auto p = Traced(side, stores, calls, &untraceable)) phases.push_back(std::move(*p));
  }
  if (direct) {
    std::vector<double> us;
    for (int i = 0; i < calls; ++i) {
      const auto start = Clock::now();
      if (!direct()) Die("the direct " + store_name + " commands failed");
      us.push_back(Us(Clock::now() - start));
    }
    std::printf("  the same %s commands issued directly from here: p50 %.1f µs\n", store_name.c_str(), Percentile(us, 0.5));
  }
  if (phases.size() == sides.size()) {
    std::printf("  Traced with perf (%d whole calls of %d on the first side): the phases between the system calls that "
                "move the call on\n",
                phases.front().calls, calls);
    bench::PrintPhases(names, phases, p50, store_name);
  } else {
    std::printf("  (no phases: %s)\n", untraceable.c_str());
  }
  if (instructions) {
    const int counted = std::max(10, calls / 10);  // instruction counts hardly vary from call to call
    if (auto split = instructions(counted)) bench::PrintSplit(*split, counted, kCallSteps);
    else std::printf("  (no instruction counts: callgrind_control did not dump them)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--peer") {
    bench::PeerOptions peer;
    for (int i = 2; i + 1 < argc; i += 2) {
      const std::string flag = argv[i], value = argv[i + 1];
      if (flag == "--mongo") peer.mongo_url = value;
      else if (flag == "--database") peer.database = value;
      else if (flag == "--redis") peer.redis_url = value;
      else if (flag == "--cache") peer.cache = value == "1";
      else if (flag == "--profile") peer.profile_path = value;
    }
    return bench::ServePeer(peer);
  }
  Options o;
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (i + 1 == argc) Die(flag + " needs a value");
    std::string value = argv[i + 1];
    if (flag == "--rounds") o.rounds = std::max(20, std::atoi(value.c_str()));
    else if (flag == "--block") o.block = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--only") o.only = value;
    else if (flag == "--callers") {
      o.callers.clear();
      std::istringstream list(value);
      for (std::string n; std::getline(list, n, ',');)
        if (std::atoi(n.c_str()) > 0) o.callers.push_back(std::atoi(n.c_str()));
    } else if (flag == "--seconds") o.seconds = std::max(0.1, std::atof(value.c_str()));
    else if (flag == "--profile-seconds") o.profile_seconds = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--profile-of") o.profile_of = value;
    else if (flag == "--bin") o.bin = value;
    else if (flag == "--against") o.against = value;
    else if (flag == "--threads") by_thread = value == "1";
    else if (flag == "--breakdown-calls") o.breakdown_calls = std::max(20, std::atoi(value.c_str()));
    else if (flag == "--callgrind") o.callgrind = value == "1";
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
  auto plain = Server::Api(o.bin, {{"MONGO_URL", mongo_url}});
  const std::string peer_profile = "/tmp/store_bench_peer_" + std::to_string(::getpid()) + ".prof";
  auto peer = Server::Peer({"--mongo", mongo_url, "--database", db, "--profile", peer_profile});
  std::printf("fendal-api on port %d (MongoDB only), the peer on port %d, database %s; load average %.1f at the start\n",
              plain->port, peer->port, db.c_str(), LoadAverage());
  std::printf("Columns: CPU µs and wakes are the server process's CPU time and wake-ups per call; MongoDB is the "
              "test server's CPU µs per call.\n");
  pb::Store::Stub& api = *plain->stub;
  pb::Store::Stub& hand = *peer->stub;
  const Fixture f = MakeFixture(api);
  const pid_t api_pid = plain->Pid(), peer_pid = peer->Pid();
  std::unique_ptr<Server> other;
  if (!o.against.empty()) other = Server::Api(o.against, {{"MONGO_URL", mongo_url}});
  // fendal-api's side of a comparison, the other build's beside it, then `more`.
  using Call = std::function<bool(pb::Store::Stub&)>;
  auto with_api = [](Server& service, Server* against, Call call, std::vector<Side> more) {
    std::vector<Side> sides = {{"fendal-api", Role::kService, [&service, call] { return call(*service.stub); },
                                service.Pid()}};
    if (against)
      sides.emplace_back("fendal-api, the --against build", Role::kBefore, [against, call] { return call(*against->stub); },
                         against->Pid());
    for (Side& s : more) sides.push_back(std::move(s));
    return sides;
  };

  if (o.Wants("noop")) {
    Compare(o, "Noop",
            with_api(*plain, other.get(), [](pb::Store::Stub& s) { return Noop(s); },
                     {{"peer (plain gRPC port)", Role::kPeer, [&] { return Noop(hand); }, peer_pid}}),
            o.rounds, 1.05);
    const int calls = 60000;
    std::vector<double> ours, theirs, before;
    for (int r = 0; r < 3; ++r) {
      ours.push_back(Capacity(plain->port, calls));
      theirs.push_back(Capacity(peer->port, calls));
      if (other) before.push_back(Capacity(other->port, calls));
    }
    std::printf("Noop capacity, h2load 8 connections x 32 streams, median of 3 runs of %d calls; load average %.1f\n",
                calls, LoadAverage());
    std::printf("  %-46s %9.0f calls/s\n", "fendal-api", Percentile(ours, 0.5));
    if (other) std::printf("  %-46s %9.0f calls/s\n", "fendal-api, the --against build", Percentile(before, 0.5));
    std::printf("  %-46s %9.0f calls/s\n  %-46s %8.2fx\n", "peer (plain gRPC port)", Percentile(theirs, 0.5),
                "fendal-api / peer", Percentile(ours, 0.5) / std::max(1.0, Percentile(theirs, 0.5)));
    if (other)
      std::printf("  %-46s %8.2fx\n", "fendal-api / the --against build",
                  Percentile(ours, 0.5) / std::max(1.0, Percentile(before, 0.5)));
  }

  if (o.Wants("find")) {
    SameDevice(api, hand, f.device, "FindDevice");
    const Context limited = Context::Background().WithTimeout(std::chrono::seconds(30));
    Compare(o, "FindDevice",
            with_api(*plain, other.get(), [&](pb::Store::Stub& s) { return FindDevice(s, f.device, false); },
                     {{"peer", Role::kPeer, [&] { return FindDevice(hand, f.device, false); }, peer_pid},
                      {"Noop", Role::kNoop, [&] { return Noop(api); }, api_pid},
                      {"find by id, direct", Role::kDirect,
                       [&] { return Direct::FindByID(direct.Conn(), "devices", f.device); }},
                      // The MongoDB server's CPU time per command against what changes between the
                      // sides: a time limit in the command, and the pause before it.
                      {"  the same with maxTimeMS", Role::kShown,
                       [&] { return Direct::FindByID(direct.Conn(limited), "devices", f.device); }},
                      {"  the same after a 500 µs pause (in its time)", Role::kShown,
                       [&] {
                         std::this_thread::sleep_for(std::chrono::microseconds(500));
                         return Direct::FindByID(direct.Conn(), "devices", f.device);
                       }}}),
            o.rounds, 1.10);
  }

  Executor executor(5);  // the five first-level finds of a call at once, as the handler runs them
  auto related_direct = [&] {
    if (!Direct::FindByID(direct.Conn(), "devices", f.device)) return false;
    std::atomic<bool> ok{true};
    {
      TaskGroup tasks(executor);
      auto go = [&](std::function<bool()> find) {
        tasks.Go([&ok, find = std::move(find)] {
          if (!find()) ok = false;
          return Error();
        });
      };
      go([&] { return Direct::FindByIDs(direct.Conn(), "chasses", {f.chassis}) == 1; });
      go([&] { return Direct::FindByID(direct.Conn(), "deviceTypes", f.device_type); });
      go([&] { return Direct::FindByIDs(direct.Conn(), "facilities", {f.facility}) == 1; });
      go([&] { return Direct::FindByID(direct.Conn(), "hats", f.hat); });
      go([&] { return Direct::FindByIDs(direct.Conn(), "tags", f.tags) == static_cast<int>(f.tags.size()); });
      (void)tasks.Wait();  // the tasks' own results are in `ok`
    }
    return ok && Direct::FindByIDs(direct.Conn(), "chassisTypes", {f.chassis_type}, false) == 1 &&
           Direct::FindByID(direct.Conn(), "hatTypes", f.hat_type);
  };
  if (o.Wants("related")) {
    Compare(o, "FindDevice with related records (5 finds at once, then 2)",
            with_api(*plain, other.get(), [&](pb::Store::Stub& s) { return FindDevice(s, f.device, true); },
                     {{"Noop", Role::kNoop, [&] { return Noop(api); }, api_pid},
                      {"find by id + related finds, direct", Role::kDirect, related_direct}}),
            o.rounds / 2, 0);
  }

  // The fixture's device and 999 more, before anything else creates devices.
  if (o.Wants("list") || o.Wants("breakdown") || (o.Wants("profile") && o.profile_of == "list")) {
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

  Call list = [](pb::Store::Stub& s) { return ListDevices(s) == 1000; };
  auto list_direct = [&] {
    mongo::Bson filter, opts;
    filter.Null("deletedAt");
    return Direct::ReadFind(direct.Conn(), "devices", filter, opts) == 1000;
  };
  if (o.Wants("list")) {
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
    Compare(o, "FindDevices (1,000 devices)",
            with_api(*plain, other.get(), list,
                     {{"peer", Role::kPeer, [&] { return list(hand); }, peer_pid},
                      {"Noop", Role::kNoop, [&] { return Noop(api); }, api_pid},
                      {"find read to the end, direct", Role::kDirect, list_direct},
                      {"  within it: this client parsing the answer", Role::kShown, parse}}),
            std::max(20, o.rounds / 5), 1.15);
  }

  std::atomic<int> created{0};
  Call create = [&](pb::Store::Stub& stub) {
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
    Compare(o, "CreateDevice",
            with_api(*plain, other.get(), create,
                     {{"peer", Role::kPeer, [&] { return create(hand); }, peer_pid},
                      {"Noop", Role::kNoop, [&] { return Noop(api); }, api_pid},
                      {"transaction: reference finds + insert, direct", Role::kDirect, create_direct}}),
            std::max(20, o.rounds / 2), 1.15);
  }

  if (o.Wants("profile") && o.profile_of != "cached") {
    std::map<std::string, std::function<bool(pb::Store::Stub&)>> calls = {
        {"noop", [&](pb::Store::Stub& s) { return Noop(s); }},
        {"find", [&](pb::Store::Stub& s) { return FindDevice(s, f.device, false); }},
        {"list", [&](pb::Store::Stub& s) { return ListDevices(s) >= 0; }},
        {"create", [&](pb::Store::Stub& s) { return create(s); }},
    };
    if (!calls.count(o.profile_of)) Die("--profile-of takes noop, find, list, create or cached");
    ProfileBoth(o, *plain, *peer, peer_profile, calls[o.profile_of]);
  }

  const bool profile_cached = o.Wants("profile") && o.profile_of == "cached";
  if (o.Wants("cached") || profile_cached) {
    auto cached = Server::Api(o.bin, {{"MONGO_URL", mongo_url}, {"REDIS_URL", redis_env}, {"ENABLE_REDIS_MODEL_CACHING", "true"}});
    const std::string cache_peer_profile = "/tmp/store_bench_cache_peer_" + std::to_string(::getpid()) + ".prof";
    auto cache_peer = Server::Peer(
        {"--mongo", mongo_url, "--database", db, "--redis", redis_env, "--cache", "1", "--profile", cache_peer_profile});
    std::unique_ptr<Server> cached_other;
    if (other)
      cached_other = Server::Api(o.against, {{"MONGO_URL", mongo_url}, {"REDIS_URL", redis_env}, {"ENABLE_REDIS_MODEL_CACHING", "true"}});
    auto redis = redis::OpenRedisClient(direct.ctx, redis_env);
    if (!redis.ok()) Die("Redis: " + redis.error().Text());
    const std::string key = "m:device:" + f.device;
    if (!FindDevice(*cached->stub, f.device, false)) Die("cached FindDevice failed");
    auto copy = (*redis)->Do(direct.ctx, {"EXISTS", key});
    if (!copy.ok() || copy->integer != 1) Die("the cached FindDevice left no copy at " + key);
    SameDevice(*cached->stub, *cache_peer->stub, f.device, "cached FindDevice");
    // The copy lives a minute from its latest write; this keeps it alive (a
    // refresh that fails shows as cache misses in the figures).
    std::atomic<bool> done{false};
    std::thread keeper([&] {
      auto keep = redis::OpenRedisClient(direct.ctx, redis_env);
      while (keep.ok() && !done) {
        (void)(*keep)->Do(direct.ctx, {"EXPIRE", key, "60"});
        for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    if (profile_cached)
      ProfileBoth(o, *cached, *cache_peer, cache_peer_profile,
                  [&](pb::Store::Stub& s) { return FindDevice(s, f.device, false); });
    if (o.Wants("cached")) {
      // Within a cached call Redis idles between commands about as long as a
      // Noop takes; a server that idles longer wakes slower (on a VM whose
      // idle CPUs halt, by tens of µs), which back-to-back commands never see.
      std::vector<double> noops;
      for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        if (!Noop(*cached->stub)) Die("Noop failed");
        noops.push_back(Us(Clock::now() - start));
      }
      const auto idle = std::chrono::microseconds(static_cast<long>(Percentile(noops, 0.5)));
      std::vector<Side> sides = with_api(
          *cached, cached_other.get(), [&](pb::Store::Stub& s) { return FindDevice(s, f.device, false); },
          {{"peer (HGETALL)", Role::kPeer, [&] { return FindDevice(*cache_peer->stub, f.device, false); },
            cache_peer->Pid()},
           {"Noop", Role::kNoop, [&] { return Noop(*cached->stub); }, cached->Pid()},
           {"HGETALL, direct", Role::kDirect, [&] { return (*redis)->Do(direct.ctx, {"HGETALL", key}).ok(); }},
           {"HGETALL, direct, " + std::to_string(idle.count()) + " µs apart", Role::kIdled,
            [&] { return (*redis)->Do(direct.ctx, {"HGETALL", key}).ok(); }},
           {"FindDevice, uncached (the MongoDB-only service)", Role::kShown,
            [&] { return FindDevice(api, f.device, false); }, api_pid}});
      for (Side& s : sides)
        if (s.role == Role::kIdled) s.idle_after = idle;
      sides = Compare(o, "FindDevice from the record cache", sides, o.rounds, 1.10);
      std::printf("  %-46s %8.2fx\n", "uncached / cached, p50",
                  Percentile(sides.back().us, 0.5) / Percentile(sides.front().us, 0.5));
    }
    done = true;
    keeper.join();
    if (o.Wants("cached")) {
      std::printf("  Redis pool of the caching service (/metrics):\n");
      std::string metrics = HttpGet(cached->port, "/v1/metrics");
      for (size_t at = 0; at < metrics.size();) {
        size_t eol = metrics.find('\n', at);
        std::string line = metrics.substr(at, eol - at);
        if (line.rfind("redis_pool_", 0) == 0) std::printf("    %s\n", line.c_str());
        at = eol == std::string::npos ? metrics.size() : eol + 1;
      }
    }
  }

  if (o.Wants("breakdown")) {
    // Servers of their own, which count their allocations, and fendal-api
    // under callgrind for the instructions.
    const std::string tmp = "/tmp/store_bench_" + std::to_string(::getpid());
    bench::AllocCounts plain_allocs(tmp + "_allocs_plain"), cached_allocs(tmp + "_allocs_cached"),
        peer_allocs(tmp + "_allocs_peer"), cache_peer_allocs(tmp + "_allocs_cache_peer");
    auto counting = [](std::map<std::string, std::string> env, const bench::AllocCounts& allocs) {
      for (auto& [k, v] : bench::AllocCountEnv(allocs.path())) env[k] = v;
      return env;
    };
    const std::map<std::string, std::string> plain_env = {{"MONGO_URL", mongo_url}};
    const std::map<std::string, std::string> cached_env = {
        {"MONGO_URL", mongo_url}, {"REDIS_URL", redis_env}, {"ENABLE_REDIS_MODEL_CACHING", "true"}};
    auto plain_b = Server::Api(o.bin, counting(plain_env, plain_allocs));
    auto cached_b = Server::Api(o.bin, counting(cached_env, cached_allocs));
    auto peer_b = Server::Peer({"--mongo", mongo_url, "--database", db}, counting({}, peer_allocs));
    auto cache_peer_b = Server::Peer({"--mongo", mongo_url, "--database", db, "--redis", redis_env, "--cache", "1"},
                                     counting({}, cache_peer_allocs));
    std::unique_ptr<Server> plain_cg, cached_cg;
    const std::string cg_plain = tmp + "_callgrind_plain", cg_cached = tmp + "_callgrind_cached";
    const std::string no_callgrind = o.callgrind ? bench::Callgrind::Unusable() : "--callgrind 0";
    if (no_callgrind.empty()) {
      std::filesystem::create_directories(cg_plain);
      std::filesystem::create_directories(cg_cached);
      // Both at once: each takes seconds to start under valgrind.
      const auto limit = std::chrono::seconds(120);
      std::thread cached_start(
          [&] { cached_cg = Server::ApiUnder(bench::Callgrind::Command(cg_cached), o.bin, cached_env, limit); });
      plain_cg = Server::ApiUnder(bench::Callgrind::Command(cg_plain), o.bin, plain_env, limit);
      cached_start.join();
      if (!plain_cg || !cached_cg) std::printf("\n(no instruction counts: fendal-api did not start under callgrind)\n");
    } else {
      std::printf("\n(no instruction counts: %s)\n", no_callgrind.c_str());
    }
    using Instructions = std::function<std::optional<bench::InstructionSplit>(int)>;
    auto under_callgrind = [](Server* s, const std::string& dir, Call call) -> Instructions {
      if (!s) return nullptr;
      return [s, dir, call](int calls) -> std::optional<bench::InstructionSplit> {
        for (int i = 0; i < 5; ++i)
          if (!call(*s->stub)) Die("a call under callgrind failed");
        bench::Callgrind cg(s->Pid(), dir);
        if (!cg.Zero()) return std::nullopt;
        for (int i = 0; i < calls; ++i)
          if (!call(*s->stub)) Die("a call under callgrind failed");
        return cg.Dump(calls);
      };
    };

    auto redis = redis::OpenRedisClient(direct.ctx, redis_env);
    if (!redis.ok()) Die("Redis: " + redis.error().Text());
    // The stores' ports, and their processes when they run here, to trace them.
    const auto port_of = [](const std::string& url) {
      size_t host = url.find("://") + 3;
      if (size_t at = url.find('@', host); at != std::string::npos) host = at + 1;
      const size_t colon = url.find(':', host);
      return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
    };
    pid_t redis_pid = 0;
    if (auto info = (*redis)->Do(direct.ctx, {"INFO", "server"}); info.ok())
      if (size_t at = info->str.find("process_id:"); at != std::string::npos) {
        const pid_t pid = std::atoi(info->str.c_str() + at + 11);
        std::string comm;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
        if (comm.find("redis") != std::string::npos) redis_pid = pid;
      }
    const bench::CallParties::Store mongo_store{"MongoDB", port_of(mongo_env), MongoPid()},
        redis_store{"Redis", port_of(redis_env), redis_pid};
    const BreakdownStores none, mongo_only{{mongo_store}, nullptr}, cache{{redis_store, mongo_store}, redis->get()};

    Call noop = [](pb::Store::Stub& s) { return Noop(s); };
    Call find = [&](pb::Store::Stub& s) { return FindDevice(s, f.device, false); };
    Call related = [&](pb::Store::Stub& s) { return FindDevice(s, f.device, true); };
    auto side = [](const char* name, Server& s, const Call& call, bench::AllocCounts& allocs) {
      return BreakdownSide{name, &s, [&s, call] { return call(*s.stub); }, &allocs};
    };
    BreakDown(o, "Noop", {side("fendal-api", *plain_b, noop, plain_allocs), side("peer", *peer_b, noop, peer_allocs)},
              none, "store", nullptr, under_callgrind(plain_cg.get(), cg_plain, noop));
    BreakDown(o, "FindDevice", {side("fendal-api", *plain_b, find, plain_allocs), side("peer", *peer_b, find, peer_allocs)},
              mongo_only, "MongoDB", [&] { return Direct::FindByID(direct.Conn(), "devices", f.device); },
              under_callgrind(plain_cg.get(), cg_plain, find));
    // A list takes a hundred times a find's time: fewer of them.
    Options lists = o;
    lists.breakdown_calls = std::max(20, o.breakdown_calls / 5);
    BreakDown(lists, "FindDevices of 1,000 devices",
              {side("fendal-api", *plain_b, list, plain_allocs), side("peer", *peer_b, list, peer_allocs)}, mongo_only,
              "MongoDB", list_direct, under_callgrind(plain_cg.get(), cg_plain, list));
    BreakDown(o, "CreateDevice", {side("fendal-api", *plain_b, create, plain_allocs), side("peer", *peer_b, create, peer_allocs)},
              mongo_only, "MongoDB", create_direct, under_callgrind(plain_cg.get(), cg_plain, create));
    BreakDown(o, "FindDevice with related records", {side("fendal-api", *plain_b, related, plain_allocs)}, mongo_only,
              "MongoDB", related_direct, under_callgrind(plain_cg.get(), cg_plain, related));
    // The copy lives a minute from its latest write: long enough for these calls.
    const std::string key = "m:device:" + f.device;
    (void)(*redis)->Do(direct.ctx, {"EXPIRE", key, "60"});  // a copy that is gone is made by the first call
    BreakDown(o, "FindDevice from the record cache",
              {side("fendal-api", *cached_b, find, cached_allocs), side("peer (HGETALL)", *cache_peer_b, find, cache_peer_allocs)},
              cache, "Redis", [&] { return (*redis)->Do(direct.ctx, {"HGETALL", key}).ok(); },
              under_callgrind(cached_cg.get(), cg_cached, find));
    plain_cg.reset();  // each writes its last counts as it ends
    cached_cg.reset();
    std::error_code ec;
    std::filesystem::remove_all(cg_plain, ec);
    std::filesystem::remove_all(cg_cached, ec);
  }

  // The bench's database goes with it.
  auto conn = direct.Conn();
  mongoc_database_t* handle = mongoc_client_get_database(conn.client(), db.c_str());
  mongoc_database_drop_with_opts(handle, nullptr, nullptr);
  mongoc_database_destroy(handle);
  return 0;
}
