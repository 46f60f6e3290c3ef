// fendal-api through a MongoDB outage: the health check reports it within
// the location's time limits, the process stays up, and it recovers once the
// server listens again, without a restart. A hung server holds no more of
// the process than the front's budget allows.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "e2e/shell/process.h"
#include "fendal/store/v1/store_service.grpc.pb.h"
#include "mongo-server/own_server.h"

namespace fendal::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMongoUnresponsive = "Health check failed; MongoDb service is unresponsive";

// Asks until the health check answers `want`, at most `limit`; the time taken.
std::optional<Process::Clock::duration> Until(int port, int want, Process::Clock::duration limit) {
  const auto start = Process::Clock::now();
  while (Process::Clock::now() - start < limit) {
    if (Health(port).status == want) return Process::Clock::now() - start;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST(MongoOutageTest, HealthReportsTheOutageAndServiceRecovers) {
  mongotest::OwnServer server({"--replset", "rs0"});
  ASSERT_GT(server.Port(), 0);
  Process p(FENDAL_API_BIN, {"--port", "0"}, {{"MONGO_URL", server.DrillUrl(1000, 1500)}});
  const int port = p.WaitUntilServing();
  ASSERT_GT(port, 0) << p.Stderr();
  EXPECT_EQ(Health(port).status, 200);

  for (const auto& d : mongotest::OwnServer::kDrills) {
    SCOPED_TRACE(d.what);
    ASSERT_TRUE((server.*d.start)());
    // Within the location's limits (server selection 1 s, socket 1.5 s).
    auto failed = Until(port, 500, 6s);
    ASSERT_TRUE(failed) << p.Stderr();
    EXPECT_TRUE(p.WaitForLine(kMongoUnresponsive, 1s));
    HttpAnswer again = Health(port);
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(again.body, kMongoUnresponsive);
    ASSERT_TRUE(server.Up());
    auto back = Until(port, 200, 10s);
    EXPECT_TRUE(back) << p.Stderr();
    EXPECT_EQ(p.Wait(0s), std::nullopt) << "the process ended:\n" << p.Stderr();
  }
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
}

// fendal-api over `server`, with the location's own limits.
std::unique_ptr<Process> ServeOver(const mongotest::OwnServer& server) {
  return std::make_unique<Process>(
      FENDAL_API_BIN, std::vector<std::string>{"--port", "0"},
      std::map<std::string, std::string>{
          {"MONGO_URL", "mongodb://127.0.0.1:" + std::to_string(server.Port()) + "/fendal?replicaSet=rs0"}});
}

// A way for the server to be out, and back.
struct Outage {
  const char* what;
  bool (*start)(mongotest::OwnServer&);
  bool (*end)(mongotest::OwnServer&);
};
const Outage kStoppedListening{"stopped listening", [](mongotest::OwnServer& s) { return s.Down(); },
                               [](mongotest::OwnServer& s) { return s.Up(); }};
const Outage kAnsweringNothing{"answering nothing", [](mongotest::OwnServer& s) { return s.Hang(); },
                               [](mongotest::OwnServer& s) { return s.Up(); }};
const Outage kStoppedOutright{"stopped outright", [](mongotest::OwnServer& s) { return s.Freeze(), true; },
                              [](mongotest::OwnServer& s) { return s.Thaw(), true; }};

// Runs `during` (with the health port) in each of `outages` of a server of
// its own, under one fendal-api with the location's own limits (minutes);
// after each, the health check answers 200 again.
void DuringOutages(std::initializer_list<Outage> outages, const std::function<void(int port)>& during) {
  mongotest::OwnServer server({"--replset", "rs0"});
  ASSERT_GT(server.Port(), 0);
  auto api = ServeOver(server);
  const int port = api->WaitUntilServing();
  ASSERT_GT(port, 0) << api->Stderr();
  ASSERT_EQ(Health(port).status, 200);
  for (const Outage& o : outages) {
    SCOPED_TRACE(o.what);
    ASSERT_TRUE(o.start(server));
    during(port);
    ASSERT_TRUE(o.end(server));
    EXPECT_TRUE(Until(port, 200, 20s)) << api->Stderr();
  }
}

// A health check whose client leaves gives its worker back: many more
// abandoned checks than there are workers leave the metrics page answering at
// once, with the server stopped listening or hung outright.
TEST(MongoOutageTest, AbandonedHealthChecksGiveTheirWorkersBack) {
  DuringOutages({kStoppedListening, kStoppedOutright}, [](int port) {
    for (int round = 0; round < 3; ++round) {
      std::vector<std::thread> clients;
      for (int i = 0; i < 10; ++i)
        clients.emplace_back([port] { EXPECT_NE(Health(port, 300ms).status, 200); });
      for (auto& c : clients) c.join();
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpGet(port, "/v1/metrics", 3000ms).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  });
}

// A health check over a server that takes connections and answers nothing, or
// is stopped outright, answers within its own limit of a few seconds with the
// 500 of MongoDB.
TEST(MongoOutageTest, AHealthCheckAnswersWithinItsLimitWhileTheServerHangs) {
  DuringOutages({kAnsweringNothing, kStoppedOutright}, [](int port) {
    const auto start = Process::Clock::now();
    HttpAnswer answer = Health(port, 20000ms);
    EXPECT_LT(Process::Clock::now() - start, 5s);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, kMongoUnresponsive);
  });
}

// The number of threads of process `pid`.
int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

namespace pb = ::fendal::store::v1;

std::unique_ptr<pb::Store::Stub> StubAt(int port, int connection) {
  grpc::ChannelArguments args;
  args.SetInt("fendal.test.connection", connection);  // a connection of its own
  return pb::Store::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
}

grpc::Status FindTag(pb::Store::Stub& stub, const std::string& id, std::chrono::milliseconds limit) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  pb::FindTagRequest req;
  req.set_id(id);
  pb::FindTagResponse resp;
  return stub.FindTag(&ctx, req, &resp);
}

// A call waiting on a hung server when the process is told to stop ends as
// on a dropped connection, UNAVAILABLE, which clients may try again; and the
// process ends at once, with status 0.
TEST(MongoOutageTest, CallsWaitingAtSigintAnswerUnavailable) {
  mongotest::OwnServer server({"--replset", "rs0"});
  ASSERT_GT(server.Port(), 0);
  auto api = ServeOver(server);
  Process& p = *api;
  const int port = p.WaitUntilServing();
  ASSERT_GT(port, 0) << p.Stderr();
  auto stub = StubAt(port, 0);
  ASSERT_EQ(FindTag(*stub, "none", 5s).error_code(), grpc::StatusCode::NOT_FOUND);
  server.Freeze();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  pb::FindTagRequest req;
  req.set_id("none");
  pb::FindTagResponse resp;
  std::promise<grpc::Status> answered;
  stub->async()->FindTag(&ctx, &req, &resp, [&](grpc::Status s) { answered.set_value(s); });
  std::this_thread::sleep_for(500ms);  // the handler waits on the server
  const auto signalled = Process::Clock::now();
  p.Signal(SIGINT);
  auto status = answered.get_future();
  ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
  const grpc::Status got = status.get();
  EXPECT_EQ(got.error_code(), grpc::StatusCode::UNAVAILABLE) << got.error_message();
  EXPECT_EQ(got.error_message(), "The server is shutting down");  // said by the server, not a lost stream
  EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
  EXPECT_LT(Process::Clock::now() - signalled, 5s);
  server.Thaw();
}

// With the server hung (stopped outright) and no socket time-out in the
// location, 1,500 store calls of 3 seconds each hold no more server threads
// than the front's budget for MongoDB calls: those beyond it wait in line
// and, like those that reached the server, end at their deadline; the slots
// come back as the handlers return. Noop, the health check (with its
// failure), the metrics page and, with Redis, the calls that need only Redis
// answer throughout, at once; and every call works again once the server
// resumes.
TEST(MongoOutageTest, AHungServerHoldsUpOnlyItsOwnCalls) {
  constexpr int kCalls = 1500, kConnections = 16, kBudget = 256;
  mongotest::OwnServer server({"--replset", "rs0"});
  ASSERT_GT(server.Port(), 0);
  const std::string url = "mongodb://127.0.0.1:" + std::to_string(server.Port()) +
                          "/fendal?replicaSet=rs0&serverSelectionTimeoutMS=1000&connectTimeoutMS=1000"
                          "&heartbeatFrequencyMS=500";
  std::map<std::string, std::string> env = {{"MONGO_URL", url}};
  const char* redis = std::getenv("FENDAL_TEST_REDIS_URL");
  if (redis) env["REDIS_URL"] = redis;
  Process p(FENDAL_API_BIN, {"--port", "0"}, env);
  const int port = p.WaitUntilServing();
  ASSERT_GT(port, 0) << p.Stderr();
  auto stub = StubAt(port, 0);
  grpc::ClientContext create_ctx;
  pb::CreateTagRequest create;
  create.mutable_tag()->set_name("kept");
  pb::CreateTagResponse created;
  ASSERT_TRUE(stub->CreateTag(&create_ctx, create, &created).ok());
  const std::string id = created.tag().id();
  ASSERT_TRUE(FindTag(*stub, id, 5s).ok());
  const int threads_before = Threads(p.Pid());

  server.Freeze();
  // Reads, lists and writes, spread over connections of their own.
  struct Pending {
    grpc::ClientContext ctx;
    pb::FindTagRequest find;
    pb::FindTagResponse found;
    pb::FindTagsRequest list;
    pb::FindTagsResponse listed;
    pb::CreateTagRequest create;
    pb::CreateTagResponse created;
  };
  std::vector<std::unique_ptr<pb::Store::Stub>> stubs;
  for (int i = 0; i < kConnections; ++i) stubs.push_back(StubAt(port, i + 1));
  std::vector<std::unique_ptr<Pending>> calls;
  std::mutex mu;
  std::map<grpc::StatusCode, int> outcomes;
  std::map<grpc::StatusCode, std::string> said;  // a message of each
  std::atomic<int> done{0};
  auto record = [&](grpc::Status s) {
    std::lock_guard lock(mu);
    ++outcomes[s.error_code()];
    said[s.error_code()] = s.error_message();
    ++done;
  };
  for (int i = 0; i < kCalls; ++i) {
    auto& c = *calls.emplace_back(std::make_unique<Pending>());
    c.ctx.set_deadline(std::chrono::system_clock::now() + 3s);
    auto* async = stubs[i % kConnections]->async();
    if (i % 3 == 0) {
      c.find.set_id(id);
      async->FindTag(&c.ctx, &c.find, &c.found, record);
    } else if (i % 3 == 1) {
      async->FindTags(&c.ctx, &c.list, &c.listed, record);
    } else {
      c.create.mutable_tag()->set_name("during");
      async->CreateTag(&c.ctx, &c.create, &c.created, record);
    }
  }
  int most = 0;
  // A call on a connection of its own, with its time from call to answer.
  auto other = StubAt(port, 100);
  auto timed = [&](const char* what, auto&& call) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 1500ms);
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status status = call(ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(status.ok()) << what << ": " << status.error_message();
    EXPECT_LT(took, 500ms) << what;
  };
  const std::string token = "token-" + std::to_string(::getpid()), device = "device-" + std::to_string(::getpid());
  // Until a while after the calls' clients have left: the handlers that
  // waited on the server return too.
  const auto until = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < until) {
    most = std::max(most, Threads(p.Pid()));
    timed("Noop", [&](grpc::ClientContext& ctx) {
      pb::NoopResponse resp;
      return other->Noop(&ctx, pb::NoopRequest(), &resp);
    });
    if (redis) {
      timed("CreateTokens", [&](grpc::ClientContext& ctx) {
        pb::CreateTokensRequest req;
        req.set_access_token(token);
        req.set_refresh_token(token + "-refresh");
        req.mutable_token_ttl()->set_seconds(60);
        req.mutable_refresh_token_ttl()->set_seconds(60);
        pb::CreateTokensResponse resp;
        return other->CreateTokens(&ctx, req, &resp);
      });
      timed("FindAccessToken", [&](grpc::ClientContext& ctx) {
        pb::FindAccessTokenRequest req;
        req.set_id(token);
        pb::FindAccessTokenResponse resp;
        return other->FindAccessToken(&ctx, req, &resp);
      });
      timed("TrackActiveDevice", [&](grpc::ClientContext& ctx) {
        pb::TrackActiveDeviceRequest req;
        req.set_device_id(device);
        req.set_ttl_secs(60);
        pb::TrackActiveDeviceResponse resp;
        return other->TrackActiveDevice(&ctx, req, &resp);
      });
      timed("DeviceTunnelEnqueueToDeviceOutbox", [&](grpc::ClientContext& ctx) {
        pb::DeviceTunnelEnqueueToDeviceOutboxRequest req;
        req.set_device_id(device);
        req.set_message_json("{}");
        pb::DeviceTunnelEnqueueToDeviceOutboxResponse resp;
        return other->DeviceTunnelEnqueueToDeviceOutbox(&ctx, req, &resp);
      });
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpGet(port, "/v1/metrics", 3000ms).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the metrics page";
    HttpAnswer health = Health(port);
    EXPECT_EQ(health.status, 500);
    EXPECT_EQ(health.body, kMongoUnresponsive);
    most = std::max(most, Threads(p.Pid()));
  }
  EXPECT_EQ(done.load(), kCalls);
  EXPECT_LE(most, threads_before + kBudget + 32) << "threads before: " << threads_before;
  EXPECT_TRUE(p.WaitForLine(kMongoUnresponsive, 1s));
  {
    std::lock_guard lock(mu);
    // As gRPC's own server answers them: none is refused for want of a slot;
    // each ends at its deadline, or with the store's failure once its client
    // gives the server up (serverSelectionTimeoutMS).
    std::string seen;
    for (const auto& [code, n] : outcomes) seen += std::to_string(n) + " x " + said[code] + "; ";
    EXPECT_EQ(outcomes[grpc::StatusCode::DEADLINE_EXCEEDED] + outcomes[grpc::StatusCode::INTERNAL], kCalls) << seen;
    EXPECT_GT(outcomes[grpc::StatusCode::DEADLINE_EXCEEDED], 0) << seen;
  }
  // The slots are back: a store call gets its handler, which answers the
  // server's absence.
  grpc::Status during = FindTag(*stub, id, 5s);
  EXPECT_NE(during.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << during.error_message();
  EXPECT_NE(during.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << during.error_message();

  server.Thaw();
  grpc::Status back = FindTag(*stub, id, 5s);
  for (int i = 0; i < 100 && !back.ok(); ++i) {
    std::this_thread::sleep_for(100ms);
    back = FindTag(*stub, id, 5s);
  }
  EXPECT_TRUE(back.ok()) << back.error_message();
  grpc::ClientContext after_ctx;
  pb::CreateTagResponse after;
  EXPECT_TRUE(stub->CreateTag(&after_ctx, create, &after).ok());
  EXPECT_EQ(Health(port).status, 200);
  EXPECT_EQ(p.Wait(0s), std::nullopt) << "the process ended:\n" << p.Stderr();
}

}  // namespace
}  // namespace fendal::e2e
