// Long-lived streams: fendal-api (its front serves the streams; the outbox
// streams share a few Redis connections) beside a hand-written server on
// gRPC's synchronous API (a thread and a Redis connection per outbox stream),
// both over the same Redis, driven by one client in alternated blocks. A
// block opens N outbox streams over C connections (and one metrics stream at
// frequency 0.2 per --metrics-every outbox streams, when a metrics store is
// given), waits until Redis has every subscription, times Noop on the
// connection that carries the most, enqueues messages for a sample of the
// devices, and shows the server's threads and resident size per open stream,
// its Redis connections, the time to open, and the delivery latency
// (p50/p99).
//
//   streams_bench [--sizes 1000,5000,10000] [--connections 1,8] [--messages 300] [--rounds 1]
//                 [--metrics-every 20]
//   streams_bench --only outbox|metrics ...        streams of one kind (N metrics streams, for metrics)
//   streams_bench --only redis [--channels 6000]   the subscriber's two layouts
//
// Needs FENDAL_TEST_REDIS_URL (and FENDAL_TEST_VM_URL for metrics streams);
// fendal-api gets a MongoDB test server of the bench's own.
#include <grpcpp/grpcpp.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/shell/process.h"
#include "fendal/store/v1/store_service.grpc.pb.h"
#include "metricsstore/store_url.h"
#include "metricsstore/victoria_metrics_dao.h"
#include "mongo-server/own_server.h"
#include "redis/client.h"
#include "redis/options.h"
#include "redis/subscriber.h"
#include "service/server_call_info.h"
#include "service/device_tunnel.h"
#include "service/grpc_stream_calls.h"
#include "service/metrics/metrics_streams.h"
#include "util/handle.h"
#include "util/url.h"

namespace {

namespace pb = fendal::store::v1;
using namespace fendal;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "streams_bench: %s\n", what.c_str());
  std::exit(1);
}

// Reads one number from /proc/<pid>/status. `field` carries its colon and must begin the line, so
// "VmRSS:" on a line "VmRSS:   5120 kB" gives 5120: strtoll skips the blanks and stops at the
// unit. A process that is gone, or a field that isn't there, gives -1.
int64_t StatusField(pid_t pid, const char* field) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  int64_t value = -1;
  const size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, len) == 0) {
      value = std::strtoll(line + len, nullptr, 10);
      break;
    }
  std::fclose(f);
  return value;
}
int64_t Threads(pid_t pid) { return StatusField(pid, "Threads:"); }
int64_t ResidentKiB(pid_t pid) { return StatusField(pid, "VmRSS:"); }

// Callers take the difference of two counts, so descriptors the process held before a measurement
// drop out.
int64_t OpenDescriptors() {
  int64_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own
}

// Lifts the soft limit to the hard one, which needs no privilege. Thousands of streams in the
// peer, or of channels with a connection each, mean as many sockets in one process.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Takes its samples by value, so sorting leaves the caller's order alone. The index is p times the
// count, cut to a whole number and held to the last element: of 20 samples, p = 0.5 takes index 10
// (the 11th smallest) and p = 0.99 takes index 19, the largest. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::unique_ptr<redis::RedisClient> RedisFrom(const std::string& url) {
  auto parsed = util::ParseURL(url);
  if (!parsed.ok()) Die("a bad Redis URL");
  auto options = redis::OptionsFromURL(*parsed);
  if (!options.ok()) Die("a bad Redis URL: " + options.error().Text());
  return std::move(redis::RedisClient::New(*options)).value();
}

// Finds "field:" in the text of INFO and parses the number behind it; -1 when the command fails or
// the field is missing. The colon keeps used_memory from matching used_memory_rss.
int64_t InfoField(redis::RedisClient& r, const char* section, const std::string& field) {
  auto info = r.Info(Context::Background(), section);
  if (!info.ok()) return -1;
  size_t at = info->find(field + ":");
  return at == std::string::npos ? -1 : std::strtoll(info->c_str() + at + field.size() + 1, nullptr, 10);
}

// How many of `channels` Redis has a subscriber for.
size_t Subscribed(redis::RedisClient& r, const std::vector<std::string>& channels) {
  size_t n = 0;
  // Asks in batches of 500 names to keep each command bounded: 1200 channels take three requests,
  // of 500, 500 and 200.
  for (size_t at = 0; at < channels.size(); at += 500) {
    std::vector<std::string_view> argv = {"PUBSUB", "NUMSUB"};
    for (size_t i = at; i < std::min(channels.size(), at + 500); ++i) argv.push_back(channels[i]);
    auto reply = r.Do(Context::Background(), argv);
    // A failed query reads as no subscribers at all: a loop waiting for subscriptions polls again,
    // and a loop waiting for them to go stops.
    if (!reply.ok()) return 0;
    // The reply is flat, name then count, so the counts sit at the odd indexes. Comparing with
    // zero adds one per channel, however many subscribers it has.
    for (size_t i = 1; i < reply->elements.size(); i += 2) n += reply->elements[i].integer > 0;
  }
  return n;
}

// A message's payload carries when it was enqueued.
std::string Stamp() { return std::to_string(Clock::now().time_since_epoch().count()); }
// Turns the steady clock's ticks from Stamp back into a time point. Ticks compare only within one
// machine's clock; here the process that publishes is also the one that receives.
double MsSince(const std::string& stamp) {
  const auto sent = Clock::time_point(Clock::duration(std::strtoll(stamp.c_str(), nullptr, 10)));
  return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
}

// --- The hand-written server ------------------------------------------------

// A thread per stream: an outbox stream holds a Redis connection of its own
// (SUBSCRIBE), waits on it while looking at its call every 200 ms, and
// writes each message on; a metrics stream runs its cycles on the call's
// thread's behalf and writes on it.
class Peer final : public pb::Store::Service {
 public:
  // `metrics` is borrowed and must outlive the service. It is null when no metrics store is
  // configured, and main then opens no metrics streams.
  Peer(std::string redis_host, int redis_port, dao::MetricsDAO* metrics)
      : host_(std::move(redis_host)), port_(redis_port), metrics_(metrics) {}

  grpc::Status Noop(grpc::ServerContext*, const pb::NoopRequest*, pb::NoopResponse*) override {
    return grpc::Status::OK;
  }

  // Occupies its gRPC thread for the life of the stream: connect, subscribe, then alternate
  // between looking at the call and waiting on the socket. Any return ends the stream, and the
  // handle then closes the Redis connection, which also drops the subscription.
  grpc::Status StreamDeviceTunnelOutbox(grpc::ServerContext* ctx, const pb::StreamDeviceTunnelOutboxRequest* req,
                                        grpc::ServerWriter<pb::StreamDeviceTunnelOutboxResponse>* writer) override {
    Handle<redisContext, redisFree> redis(redisConnect(host_.c_str(), port_));
    // hiredis returns null only when it can't allocate a context; other connection failures come
    // back as a context with `err` set.
    if (!redis || redis->err) return grpc::Status(grpc::StatusCode::UNKNOWN, redis ? redis->errstr : "no memory");
    const std::string channel = service::OutboxChannel(req->device_id());
    // Reads the confirmation here, before the loop. It too is an array of three, but its third
    // element is a count and not a string, so the loop must not take it for a message. %b takes a
    // pointer and a size_t length, so the channel name needs no escaping.
    Handle<redisReply, freeReplyObject> confirmed(
        static_cast<redisReply*>(redisCommand(redis.get(), "SUBSCRIBE %b", channel.data(), channel.size())));
    if (!confirmed || confirmed->type == REDIS_REPLY_ERROR)
      return grpc::Status(grpc::StatusCode::UNKNOWN, confirmed ? confirmed->str : redis->errstr);
    pb::StreamDeviceTunnelOutboxResponse resp;
    for (;;) {
      // Checked on each pass. Nothing else wakes an idle stream, so the 200 ms timeout of the poll
      // below bounds how long a cancelled call keeps its thread and connection.
      if (ctx->IsCancelled()) return grpc::Status::CANCELLED;
      pollfd p{redis->fd, POLLIN, 0};
      // Zero is the timeout and a negative result an interrupted or failed wait; both go back to
      // the cancellation check.
      if (::poll(&p, 1, 200) <= 0) continue;
      void* raw = nullptr;
      if (redisGetReply(redis.get(), &raw) != REDIS_OK) return grpc::Status(grpc::StatusCode::UNKNOWN, redis->errstr);
      Handle<redisReply, freeReplyObject> reply(static_cast<redisReply*>(raw));
      // A pushed message is an array of "message", the channel and the payload; replies of another
      // shape are skipped. Only the payload, element 2, goes on to the client.
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) continue;
      resp.set_message_json(reply->element[2]->str, reply->element[2]->len);
      // A false result means the call can take no more messages, so the loop ends without waiting
      // for the next cancellation check.
      if (!writer->Write(resp)) return grpc::Status::CANCELLED;
    }
  }

  grpc::Status StreamAccountMetrics(grpc::ServerContext* ctx, const pb::StreamAccountMetricsRequest* req,
                                    grpc::ServerWriter<pb::StreamAccountMetricsResponse>* writer) override {
    using Call = service::GrpcWriterCall<pb::StreamAccountMetricsResponse>;
    auto call = std::make_shared<Call>(ctx, writer, watcher_, true);
    // The MetricsStreams object lives only for this statement, while the stream goes on in Serve.
    // What is used after it must therefore belong to the call or to this service, as the store and
    // the executor do.
    service::metrics::MetricsStreams(metrics_, nullptr, nullptr, &cycles_).StreamAccountMetrics(call, *req);
    return call->Serve();
  }

 private:
  const std::string host_;
  const int port_;
  dao::MetricsDAO* metrics_;
  // One executor for all the metrics streams of the peer, sized by the service's own constant, so
  // the metrics cycles get no threads per stream.
  Executor cycles_{service::metrics::kCycleThreads};
  service::CallWatcher watcher_;
};

// Returns null when METRICS_STORE_URL is unset or empty, which is a valid setup for outbox streams
// alone; a URL that doesn't parse ends the process.
std::unique_ptr<metricsstore::VictoriaMetricsDAO> MetricsStore() {
  const char* url = std::getenv("METRICS_STORE_URL");
  if (!url || !*url) return nullptr;
  auto parsed = metricsstore::ParseStoreURL(url);
  if (!parsed.ok()) Die("a bad metrics store URL");
  return std::make_unique<metricsstore::VictoriaMetricsDAO>(
      *parsed, [](const std::vector<const pb::MetricFamily*>&) { return Result<std::string>(std::string()); });
}

// Body of the child process that main starts with --peer. The store, the service and the server
// are declared in that order, so they are destroyed in reverse and the server never outlives what
// its handlers use.
int RunPeer() {
  RaiseDescriptorLimit();
  const char* url = std::getenv("REDIS_URL");
  if (!url) Die("the peer needs REDIS_URL");
  auto parsed = util::ParseURL(url);
  if (!parsed.ok()) Die("a bad Redis URL");
  auto metrics = MetricsStore();
  Peer peer(parsed->Hostname().empty() ? "127.0.0.1" : parsed->Hostname(),
            parsed->Port().empty() ? 6379 : std::stoi(parsed->Port()), metrics.get());
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port; `port` holds the real number only once
  // BuildAndStart has returned.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&peer);
  auto server = builder.BuildAndStart();
  if (!server) Die("the peer did not start");
  // The peer tells its port nowhere else; main gets it from WaitUntilServing, the same call it
  // uses for fendal-api.
  std::fprintf(stderr, "Listening for gRPC via http2 on port %d\nFendal Store service started\n", port);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  int sig = 0;
  // The streams are served on gRPC's threads; this one only waits for the signal to stop.
  sigwait(&stop, &sig);
  // Calls still open after one second are cancelled. The outbox loops see that at their next check
  // and return, which lets Shutdown finish.
  server->Shutdown(std::chrono::system_clock::now() + 1s);
  return 0;
}

// --- The client --------------------------------------------------------------

// What one block's streams received.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> latencies;  // ms, of the outbox messages
  size_t metrics_replies = 0;
  size_t ended = 0;
  void Message(const std::string& payload) {
    // Taken before the lock, so that waiting for other callbacks doesn't count as delivery time.
    const double ms = MsSince(payload);
    std::lock_guard lock(mu);
    latencies.push_back(ms);
    cv.notify_all();
  }
};

// Client side of one stream. Go starts a read and the call; each OnReadDone records its message
// and starts the next read, so one read at a time uses resp_. gRPC keeps raw pointers to the
// reader and its context, so both must stay alive until OnDone, which comes once, after the last
// read.
template <class Response>
class Reader : public grpc::ClientReadReactor<Response> {
 public:
  Reader(Received* received, bool outbox) : received_(received), outbox_(outbox) {}
  void Go() {
    this->StartRead(&resp_);
    this->StartCall();
  }
  void OnReadDone(bool ok) override {
    // A failed read means the stream has no more messages. Starting no further read lets gRPC go
    // on to OnDone.
    if (!ok) return;
    if constexpr (std::is_same_v<Response, pb::StreamDeviceTunnelOutboxResponse>) {
      received_->Message(resp_.message_json());
    } else {
      std::lock_guard lock(received_->mu);
      received_->metrics_replies++;
    }
    // Must come last: once the read is started, resp_ may be overwritten from another thread.
    this->StartRead(&resp_);
  }
  void OnDone(const grpc::Status&) override {
    std::lock_guard lock(received_->mu);
    received_->ended++;
    // Signalled under the lock: the waiting block can't go on to destroy `received` while this
    // call still uses its condition variable.
    received_->cv.notify_all();
  }
  grpc::ClientContext ctx;

 private:
  Received* received_;
  bool outbox_;
  Response resp_;
};

// One printed line. Threads, memory and Redis connections are growth since the block's start, not
// totals, so what a server holds when idle drops out.
struct Row {
  std::string server;
  int streams = 0, connections = 0;
  double open_s = 0;
  size_t subscribed = 0;
  int64_t threads = 0;
  double kib_per_stream = 0;
  int64_t redis_connections = 0;
  double noop_ms = 0;
  double p50 = 0, p99 = 0;
  size_t delivered = 0, sent = 0;
  size_t metrics_streams = 0, metrics_replies = 0;
};

struct Server {
  std::string name;
  pid_t pid;
  int port;
};

// Runs one load against one server. The order matters: connections come up before the baselines
// are read, memory and threads are read while the streams are idle, messages follow, and the block
// returns only after waiting for the server to let go of its streams. `n` or `n_metrics` may be
// zero.
Row Block(const Server& server, int n, int n_metrics, int connections, int messages, redis::RedisClient& redis,
          int round) {
  Row row{server.name, n, connections};
  std::vector<std::unique_ptr<pb::Store::Stub>> stubs;
  for (int c = 0; c < connections; ++c) {
    grpc::ChannelArguments args;
    // By default, channels to the same address can share one TCP connection. A pool per channel,
    // and an argument that differs per channel, make `connections` mean real connections.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("fendal.bench.connection", c);
    stubs.push_back(pb::Store::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.port),
                                                                 grpc::InsecureChannelCredentials(), args)));
    grpc::ClientContext ctx;
    pb::NoopResponse resp;
    // This first call also establishes the connection, so its cost falls before the baselines and
    // outside the opening time.
    if (!stubs.back()->Noop(&ctx, pb::NoopRequest(), &resp).ok()) Die(server.name + " does not answer Noop");
  }
  const int64_t threads_before = Threads(server.pid), rss_before = ResidentKiB(server.pid);
  const int64_t redis_before = InfoField(redis, "clients", "connected_clients");

  // Declared before the readers, which point to it, so it is destroyed after them.
  Received received;
  // Server, round, size and connections all go into the name, as in "bench-peer-0-1000-8-", so a
  // subscription left from another block can't be counted as this one's.
  const std::string prefix = "bench-" + server.name + "-" + std::to_string(round) + "-" + std::to_string(n) + "-" +
                             std::to_string(connections) + "-";
  std::vector<std::string> devices, channels;
  std::vector<std::unique_ptr<Reader<pb::StreamDeviceTunnelOutboxResponse>>> outboxes;
  std::vector<std::unique_ptr<Reader<pb::StreamAccountMetricsResponse>>> metered;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    devices.push_back(prefix + std::to_string(i));
    channels.push_back(service::OutboxChannel(devices.back()));
    auto reader = std::make_unique<Reader<pb::StreamDeviceTunnelOutboxResponse>>(&received, true);
    pb::StreamDeviceTunnelOutboxRequest req;
    req.set_device_id(devices.back());
    // Streams go round the connections from number 0, so connection 0 carries at least as many as
    // any other: 10 streams over 8 connections put two on numbers 0 and 1 and one on the rest.
    stubs[i % connections]->async()->StreamDeviceTunnelOutbox(&reader->ctx, &req, reader.get());
    reader->Go();
    outboxes.push_back(std::move(reader));
  }
  for (int i = 0; i < n_metrics; ++i) {
      auto reader = std::make_unique<Reader<pb::StreamAccountMetricsResponse>>(&received, false);
      pb::StreamAccountMetricsRequest req;
      // Fifty accounts are shared out, so 100 metrics streams make two per account.
      req.set_account_id("bench-account-" + std::to_string(i % 50));
      req.set_frequency(0.2f);
      stubs[i % connections]->async()->StreamAccountMetrics(&reader->ctx, &req, reader.get());
      reader->Go();
      metered.push_back(std::move(reader));
  }
  row.metrics_streams = metered.size();
  // Waits at most 60 s. A block that doesn't get there still runs, and its row shows how many
  // channels were subscribed. Without outbox streams the first look finds 0 of 0 and ends the
  // wait.
  for (auto until = start + 60s; Clock::now() < until;) {
    row.subscribed = Subscribed(redis, channels);
    if (row.subscribed == static_cast<size_t>(n)) break;
    std::this_thread::sleep_for(50ms);
  }
  row.open_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(1s);
  row.threads = Threads(server.pid) - threads_before;
  // Both kinds of stream share the growth: 51200 KiB over 1000 outbox and 50 metrics streams is
  // about 48.8 KiB each. The lower bound of 1 avoids a division by zero.
  row.kib_per_stream = double(ResidentKiB(server.pid) - rss_before) / std::max(1.0, n + double(metered.size()));
  row.redis_connections = InfoField(redis, "clients", "connected_clients") - redis_before;

  // Noop on the connection that carries the most streams.
  std::vector<double> noops;
  // One call at a time, so each sample is a single round trip. The deadline keeps a stuck server
  // from hanging the block; failed calls leave no sample.
  for (int i = 0; i < 20; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::NoopResponse resp;
    const auto t0 = Clock::now();
    if (stubs[0]->Noop(&ctx, pb::NoopRequest(), &resp).ok())
      noops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  row.noop_ms = Percentile(noops, 0.5);

  // gRPC's C++ client polls its callback queue with threads that, after a
  // second without events, sleep 100 ms before they poll again: a block that
  // began in such a sleep would time the client. One message delivered first
  // wakes them; it is not counted.
  if (!channels.empty()) {
    (void)redis.Do(Context::Background(), {"PUBLISH", channels.front(), Stamp()});
    std::unique_lock lock(received.mu);
    received.cv.wait_for(lock, 5s, [&] { return !received.latencies.empty(); });
    // Cleared under the lock, since reader callbacks append to the same vector.
    received.latencies.clear();
  }
  // The seed leaves the server out, so both servers get messages for the same sequence of
  // positions: round 0 with 1000 streams over 8 connections seeds 1008 for each.
  std::mt19937 random(static_cast<unsigned>(round * 7919 + n + connections));
  for (int m = 0; m < messages && !channels.empty(); ++m) {
    const std::string& channel = channels[random() % channels.size()];
    auto published = redis.Do(Context::Background(), {"PUBLISH", channel, Stamp()});
    // PUBLISH answers with the number of subscribers it reached. The sum is how many messages to
    // wait for; afterwards the field is overwritten with how many really arrived.
    if (published.ok()) row.delivered += static_cast<size_t>(published->integer);
    row.sent++;
    // Spaces the messages out, so a latency reflects one delivery more than a queue behind a
    // burst.
    std::this_thread::sleep_for(1ms);
  }
  {
    std::unique_lock lock(received.mu);
    received.cv.wait_for(lock, 5s, [&] { return received.latencies.size() >= row.delivered; });
    row.delivered = received.latencies.size();
    row.p50 = Percentile(received.latencies, 0.5);
    row.p99 = Percentile(received.latencies, 0.99);
    row.metrics_replies = received.metrics_replies;
  }

  // Outbox streams don't end by themselves; cancelling brings each reader to OnDone.
  for (auto& r : outboxes) r->ctx.TryCancel();
  for (auto& r : metered) r->ctx.TryCancel();
  {
    std::unique_lock lock(received.mu);
    // The readers are destroyed when this function returns, and gRPC may use them until OnDone,
    // hence the wait for one end per stream.
    received.cv.wait_for(lock, 60s, [&] { return received.ended == outboxes.size() + metered.size(); });
  }
  // Until the server has let its streams go, for the next block's figures.
  for (auto until = Clock::now() + 30s; Clock::now() < until && Subscribed(redis, channels) > 0;)
    std::this_thread::sleep_for(100ms);
  // Up to eight threads above the baseline count as settled, as a server's count need not return
  // to exactly where it was.
  for (auto until = Clock::now() + 30s; Clock::now() < until && Threads(server.pid) > threads_before + 8;)
    std::this_thread::sleep_for(100ms);
  return row;
}

// The column widths match the header that main prints and must change with it. Flushing shows each
// row at once even when the output is a pipe.
void PrintRow(const Row& r) {
  std::printf("%-10s %7d %5d %8.2f %10zu %9" PRId64 " %11.1f %9" PRId64 " %9.2f %8.2f %8.2f %9zu/%-5zu %7zu %7zu\n",
              r.server.c_str(), r.streams, r.connections, r.open_s, r.subscribed, r.threads, r.kib_per_stream,
              r.redis_connections, r.noop_ms, r.p50, r.p99, r.delivered, r.sent, r.metrics_streams,
              r.metrics_replies);
  std::fflush(stdout);
}

// "1,8" gives 1 and 8; a trailing comma adds nothing, and an empty text gives an empty list. A
// part that isn't a number becomes 0, as atoi has it.
std::vector<int> List(const std::string& text) {
  std::vector<int> out;
  for (size_t at = 0; at < text.size();) {
    size_t comma = text.find(',', at);
    out.push_back(std::atoi(text.substr(at, comma - at).c_str()));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// --- The subscriber's layouts --------------------------------------------------

class Counting final : public redis::Subscriber::Listener {
 public:
  explicit Counting(Received* received) : received_(received) {}
  void OnMessage(std::string payload) override { received_->Message(payload); }
  void OnEnd(const Error&, bool) override {}

 private:
  Received* received_;
};

// Here the bench itself is the subscriber, so memory, descriptors and threads are read from its
// own process. The per-channel figures divide by `n`, which must be above zero.
void RedisLayouts(redis::RedisClient& client, int n, int messages, int rounds) {
  std::printf("%d channels, a listener each, through the subscriber; %d messages to a sample of them\n", n, messages);
  std::printf("%-22s %8s %12s %14s %13s %10s %9s %8s %8s\n", "layout", "open s", "Redis conns", "Redis KiB/ch",
              "own KiB/ch", "own fds", "threads", "p50 ms", "p99 ms");
  struct Layout {
    const char* name;
    redis::SubscriberOptions options;
  };
  const Layout layouts[] = {{"few connections", {}},
                            {"a connection each", {.shards = 4, .channels_per_connection = 1}}};
  const pid_t self = getpid();
  for (int round = 0; round < rounds; ++round)
    for (int l = 0; l < 2; ++l) {
      // Swaps the order by round: round 0 starts with few connections, round 1 with a connection
      // each. Memory the process keeps from the first layout would otherwise always favour the
      // second.
      const Layout& layout = layouts[(l + round) % 2];
      Received received;
      const int64_t conns = InfoField(client, "clients", "connected_clients");
      const int64_t memory = InfoField(client, "memory", "used_memory");
      // Read before the subscriber exists, so its own threads and descriptors are part of the
      // growth.
      const int64_t rss = ResidentKiB(self), fds = OpenDescriptors(), threads = Threads(self);
      auto subscriber = client.NewSubscriber(layout.options);
      std::vector<std::string> channels;
      std::vector<std::unique_ptr<redis::Subscriber::Listening>> listening;
      const std::string prefix = "bench-layout-" + std::to_string(round) + "-" + std::to_string(l) + "-";
      const auto start = Clock::now();
      for (int i = 0; i < n; ++i) {
        channels.push_back(prefix + std::to_string(i));
        listening.push_back(subscriber->Listen(channels.back(), std::make_shared<Counting>(&received)));
      }
      size_t subscribed = 0;
      for (auto until = start + 120s; Clock::now() < until && subscribed < channels.size();) {
        subscribed = Subscribed(client, channels);
        // Sleeps only when channels are still missing, which keeps a last idle 20 ms out of the
        // opening time.
        if (subscribed < channels.size()) std::this_thread::sleep_for(20ms);
      }
      const double open_s = std::chrono::duration<double>(Clock::now() - start).count();
      const int64_t conns_now = InfoField(client, "clients", "connected_clients") - conns;
      // Redis reports bytes: 12288000 more over 6000 channels is 2 KiB each.
      const double redis_kib = double(InfoField(client, "memory", "used_memory") - memory) / 1024 / n;
      const double own_kib = double(ResidentKiB(self) - rss) / n;
      const int64_t own_fds = OpenDescriptors() - fds, own_threads = Threads(self) - threads;
      std::mt19937 random(static_cast<unsigned>(round * 31 + l));
      for (int m = 0; m < messages; ++m) {
        (void)client.Do(Context::Background(), {"PUBLISH", channels[random() % channels.size()], Stamp()});
        std::this_thread::sleep_for(1ms);
      }
      double p50, p99;
      {
        std::unique_lock lock(received.mu);
        received.cv.wait_for(lock, 5s, [&] { return received.latencies.size() >= static_cast<size_t>(messages); });
        p50 = Percentile(received.latencies, 0.5);
        p99 = Percentile(received.latencies, 0.99);
      }
      std::printf("%-22s %8.2f %12" PRId64 " %14.2f %13.2f %10" PRId64 " %9" PRId64 " %8.3f %8.3f%s\n", layout.name,
                  open_s, conns_now, redis_kib, own_kib, own_fds, own_threads, p50, p99,
                  subscribed < channels.size() ? "  (not all subscribed)" : "");
      std::fflush(stdout);
      // The listeners go first, while the subscriber that gave them out still exists. Redis is
      // then polled until the channels are free, so the next layout's baselines don't include
      // them.
      listening.clear();
      subscriber.reset();
      for (auto until = Clock::now() + 30s; Clock::now() < until && Subscribed(client, channels) > 0;)
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
  // The peer is this same program started again. The check comes before the flags are parsed,
  // because --peer has no value and the loop below reads flags in pairs.
  if (argc > 1 && std::string(argv[1]) == "--peer") return RunPeer();
  std::string only, sizes = "1000,5000,10000", conns = "1,8";
  int messages = 300, rounds = 1, channels = 6000, metrics_every = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--only") only = value;
    else if (flag == "--sizes") sizes = value;
    else if (flag == "--connections") conns = value;
    else if (flag == "--messages") messages = std::atoi(value.c_str());
    else if (flag == "--rounds") rounds = std::atoi(value.c_str());
    else if (flag == "--channels") channels = std::atoi(value.c_str());
    else if (flag == "--metrics-every") metrics_every = std::atoi(value.c_str());
    else Die("unknown flag " + flag);
  }
  const char* redis_url = std::getenv("FENDAL_TEST_REDIS_URL");
  if (!redis_url || !*redis_url) Die("FENDAL_TEST_REDIS_URL is not set");
  // Done before the servers start, since child processes inherit the limit.
  RaiseDescriptorLimit();
  auto redis = RedisFrom(redis_url);
  if (only == "redis") {
    // At least two rounds, so that each layout runs first once. This mode needs neither server nor
    // MongoDB and returns before any is started.
    RedisLayouts(*redis, channels, messages, std::max(rounds, 2));
    return 0;
  }
  if (!only.empty() && only != "outbox" && only != "metrics") Die("--only takes outbox, metrics or redis");

  // Both servers block SIGINT and SIGTERM for sigwait; the children start with none blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::map<std::string, std::string> env = {{"REDIS_URL", redis_url}};
  const char* vm = std::getenv("FENDAL_TEST_VM_URL");
  if (vm && *vm) env["METRICS_STORE_URL"] = vm;
  mongotest::OwnServer db({"--replset", "rs0"});
  if (db.Port() <= 0) Die("the MongoDB test server did not start");
  // A copy, so the MongoDB address reaches fendal-api only; Redis and the metrics store are the
  // same for both servers.
  auto api_env = env;
  api_env["MONGO_URL"] = "mongodb://127.0.0.1:" + std::to_string(db.Port()) + "/fendal?replicaSet=rs0";
  e2e::Process api(FENDAL_API_BIN, {"--port", "0"}, api_env);
  const int api_port = api.WaitUntilServing();
  if (api_port <= 0) Die("fendal-api did not start:\n" + api.Stderr());
  // /proc/self/exe starts this very binary, whatever the working directory or the name it was
  // called by.
  e2e::Process peer("/proc/self/exe", {"--peer"}, env);
  const int peer_port = peer.WaitUntilServing();
  if (peer_port <= 0) Die("the peer did not start:\n" + peer.Stderr());
  const Server servers[] = {{"fendal-api", api.Pid(), api_port}, {"peer", peer.Pid(), peer_port}};

  // Metrics streams need a store. In a mixed run --metrics-every must also be above zero, which
  // protects the division by it below.
  const bool metrics = vm && *vm && only != "outbox" && (metrics_every > 0 || only == "metrics");
  if (only == "metrics" && !metrics) Die("metrics streams need FENDAL_TEST_VM_URL");
  if (only == "metrics") std::printf("metrics streams at frequency 0.2\n");
  else if (metrics) std::printf("outbox streams and a metrics stream per %d at frequency 0.2, %d messages each block\n",
                                metrics_every, messages);
  else std::printf("outbox streams, %d messages each block\n", messages);
  std::printf("%-10s %7s %5s %8s %10s %9s %11s %9s %9s %8s %8s %15s %7s %7s\n", "server", "streams", "conns", "open s",
              "subscribed", "threads+", "KiB/stream", "Redis+", "Noop ms", "p50 ms", "p99 ms", "delivered/sent",
              "metrics", "replies");
  // Index 0 is fendal-api and 1 the peer, keyed by streams and connections. A later round
  // overwrites an earlier one, so the ratios come from the last.
  std::map<std::pair<int, int>, Row> rows[2];
  int block = 0;
  for (int round = 0; round < rounds; ++round)
    for (int n : List(sizes))
      for (int c : List(conns))
        for (int side = 0; side < 2; ++side) {
          // `block` moves on only after both servers have run, so the first pair goes fendal-api
          // then peer, the next peer then fendal-api, and neither always has the first turn.
          const Server& s = servers[(side + block) % 2];
          const int outbox = only == "metrics" ? 0 : n;
          // In a mixed run, 1000 outbox streams at one per 20 bring 50 metrics streams; fewer than
          // 20 bring none.
          const int metered = only == "metrics" ? n : metrics ? n / metrics_every : 0;
          Row r = Block(s, outbox, metered, c, messages, *redis, round);
          PrintRow(r);
          // Indexed by the server and not by `side`, whose meaning swaps from pair to pair.
          rows[&s == &servers[0] ? 0 : 1][{n, c}] = r;
          if (side == 1) ++block;
        }
  std::printf("\nratios fendal-api / peer (last round)\n%-7s %5s %10s %12s %12s %9s %9s %9s\n", "streams", "conns",
              "threads", "KiB/stream", "Redis conns", "Noop", "p50", "p99");
  // A zero for the peer, such as a latency in a run without messages, prints as ratio 0 instead of
  // dividing.
  auto ratio = [](double a, double b) { return b != 0 ? a / b : 0.0; };
  for (const auto& [key, f] : rows[0]) {
    const Row& p = rows[1][key];
    std::printf("%-7d %5d %10.3f %12.3f %12.3f %9.3f %9.3f %9.3f\n", key.first, key.second,
                ratio(double(f.threads), double(p.threads)), ratio(f.kib_per_stream, p.kib_per_stream),
                ratio(double(f.redis_connections), double(p.redis_connections)), ratio(f.noop_ms, p.noop_ms),
                ratio(f.p50, p.p50), ratio(f.p99, p.p99));
  }
  // Both are signalled before either is waited for, so they shut down at the same time.
  api.Signal(SIGINT);
  peer.Signal(SIGINT);
  api.Wait(10s);
  peer.Wait(10s);
  return 0;
}
