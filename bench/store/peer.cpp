/*
 * Serves the device store over gRPC with conversions written by hand, from MongoDB or, with the
 * cache option, from hashes in Redis. ServePeer sets up the signals, the MongoDB pool, the Redis
 * connections and the service, announces its port on stderr and then spends its life waiting for
 * signals. Each call borrows a client or connection for its own use, converts the record to a
 * protobuf message and gives the loan back. Creating a device runs in a transaction that first
 * checks that the type and tags it names exist. SIGUSR1 switches the profiler on and off, SIGUSR2
 * prints resource usage, and SIGTERM ends the server.
 */
#include "store/peer.h"

#include <signal.h>
#include <sys/resource.h>

#include <absl/synchronization/mutex.h>
#include <gperftools/profiler.h>
#include <grpcpp/grpcpp.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fendal/store/v1/store_service.grpc.pb.h"
#include "hand/device_by_hand.h"
#include "model/bson_codec.h"
#include "mongo/bson.h"
#include "mongo/handles.h"
#include "util/handle.h"
#include "util/id.h"

namespace fendal::bench {
namespace {

namespace pb = fendal::store::v1;
using mongo::ClientSession;
using mongo::Collection;
using mongo::Cursor;
using RedisContext = Handle<redisContext, redisFree>;
using RedisReply = Handle<redisReply, freeReplyObject>;

grpc::Status Internal(const std::string& what) { return grpc::Status(grpc::StatusCode::INTERNAL, what); }

// What is left of the call's deadline, for maxTimeMS; 0 without one.
int64_t MaxTimeMS(const grpc::ServerContext* call) {
  const auto deadline = call->deadline();
  // gRPC reports a call without a deadline as the largest time there is.
  if (deadline == std::chrono::system_clock::time_point::max()) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
  // At least 1, because MongoDB takes a maxTimeMS of 0 as no limit: a deadline that passed 5 ms
  // ago gives 1, not -5, and 0.4 ms left is rounded up to 1.
  return std::max<int64_t>(left.count(), 1);
}

// A client of the pool for the length of one call.
class PooledClient {
 public:
  // Waits when the pool has handed out all its clients, until another call returns one.
  explicit PooledClient(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  // Collections, cursors and sessions made from the client have to be gone by now. The methods
  // below declare them after the PooledClient, so they are destroyed first.
  ~PooledClient() { mongoc_client_pool_push(pool_, client_); }
  // A copy would push the same client into the pool twice.
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// Redis connections, one per call in progress, made as calls need them.
class RedisConnections {
 public:
  RedisConnections(std::string host, int port, int db) : host_(std::move(host)), port_(port), db_(db) {}

  RedisContext Take() {
    {
      // The lock covers just the list; connecting, which waits for the network, happens outside it
      // so that other calls are not held up.
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        RedisContext c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    RedisContext c(redisConnect(host_.c_str(), port_));
    if (!c || c->err) return nullptr;
    // Sent once per connection, since Redis remembers the chosen database for as long as the
    // connection lasts.
    RedisReply selected(static_cast<redisReply*>(redisCommand(c.get(), "SELECT %d", db_)));
    if (!selected || selected->type == REDIS_REPLY_ERROR) return nullptr;
    return c;
  }
  // Only for a connection whose reply has been read in full, as the next call uses it as it is.
  // One in error is not kept, and a later Take makes a new one.
  void Give(RedisContext c) {
    if (!c || c->err) return;
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(c));
  }

 private:
  const std::string host_;
  const int port_, db_;
  std::mutex mu_;
  // Guarded by mu_. A new connection is made only when none is idle, so the list grows no longer
  // than the most calls that were in progress at once.
  std::vector<RedisContext> idle_;
};

// gRPC runs the methods on several threads at once, so the store keeps nothing that changes
// between calls. The pool and the Redis connections are not owned and must outlive it.
class PeerStore final : public pb::Store::Service {
 public:
  PeerStore(const PeerOptions& o, mongoc_client_pool_t* pool, RedisConnections* redis)
      : database_(o.database), cache_(o.cache), pool_(pool), redis_(redis) {}

  // Touches no storage, so what it costs is the RPC itself.
  grpc::Status Noop(grpc::ServerContext*, const pb::NoopRequest*, pb::NoopResponse*) override {
    return grpc::Status::OK;
  }

  grpc::Status FindDevice(grpc::ServerContext* call, const pb::FindDeviceRequest* req,
                          pb::FindDeviceResponse* resp) override {
    if (req->include_related()) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no related records here");
    // Decided before a MongoDB client is taken, so cached reads never wait for the pool. They do
    // not look at the deadline.
    if (cache_) return FindCached(req->id(), resp);
    PooledClient client(pool_);
    Collection devices(mongoc_client_get_collection(client.get(), database_.c_str(), "devices"));
    mongo::Bson filter, opts;
    filter.Text("_id", req->id());
    opts.Int64("limit", 1);
    // Without a deadline the option is left out altogether.
    if (int64_t ms = MaxTimeMS(call)) opts.Int64("maxTimeMS", ms);
    Cursor cursor(mongoc_collection_find_with_opts(devices.get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    // False means either no document or a failure; only the cursor's error tells a missing device
    // from a broken query.
    if (!mongoc_cursor_next(cursor.get(), &doc)) {
      bson_error_t e;
      if (mongoc_cursor_error(cursor.get(), &e)) return Internal(e.message);
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such device");
    }
    model::Device record;
    // The document belongs to the cursor, so it has to be decoded while the cursor lives and
    // before it moves on.
    HandDecode(doc, &record);
    auto m = HandToPB(record);
    if (!m) return Internal(m.error().Text());
    *resp->mutable_device() = std::move(*m);
    return grpc::Status::OK;
  }

  grpc::Status FindDevices(grpc::ServerContext* call, const pb::FindDevicesRequest*,
                           pb::FindDevicesResponse* resp) override {
    PooledClient client(pool_);
    Collection devices(mongoc_client_get_collection(client.get(), database_.c_str(), "devices"));
    mongo::Bson filter, opts;
    // In MongoDB a condition of null matches documents where the field is null and those that lack
    // it. FindDevice has no such condition and finds a device by its id alone.
    filter.Null("deletedAt");
    if (int64_t ms = MaxTimeMS(call)) opts.Int64("maxTimeMS", ms);
    Cursor cursor(mongoc_collection_find_with_opts(devices.get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    // One record serves the whole list, which relies on HandDecode leaving nothing of the previous
    // document in it.
    model::Device record;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      HandDecode(doc, &record);
      auto m = HandToPB(record);
      if (!m) return Internal(m.error().Text());
      *resp->add_devices() = std::move(*m);
    }
    bson_error_t e;
    // A cursor that breaks off midway ends the loop just as the last document does; without this
    // check a shortened list would pass for the whole.
    if (mongoc_cursor_error(cursor.get(), &e)) return Internal(e.message);
    return grpc::Status::OK;
  }

  grpc::Status CreateDevice(grpc::ServerContext*, const pb::CreateDeviceRequest* req,
                            pb::CreateDeviceResponse* resp) override {
    if (!req->has_device()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no device");
    auto record = HandFromPB(&req->device());
    if (!record) return Internal(record.error().Text());
    // The id, the ancestors and the times are set here, over whatever the request brought.
    record->ID = NewID();
    record->AncestorChassisIDs = std::vector<std::string>{};
    record->AncestorFacilityIDs = std::vector<std::string>{};
    // One reading of the clock for both, so a new device has equal times.
    record->CreatedAt = record->UpdatedAt = model::Time::Now();
    model::BsonDoc doc;
    // Encoded once, before the transaction, so that a repeated attempt inserts the same document
    // with the same id.
    HandEncode(*record, doc.get());

    PooledClient client(pool_);
    bson_error_t e;
    ClientSession session(mongoc_client_start_session(client.get(), nullptr, &e));
    if (!session) return Internal(e.message);
    Handle<mongoc_write_concern_t, mongoc_write_concern_destroy> majority(mongoc_write_concern_new());
    // The write must reach a majority of the replica set; 0 sets no time limit for that.
    mongoc_write_concern_set_wmajority(majority.get(), 0);
    Handle<mongoc_transaction_opt_t, mongoc_transaction_opts_destroy> txn(mongoc_transaction_opts_new());
    mongoc_transaction_opts_set_write_concern(txn.get(), majority.get());
    Create create{this, client.get(), &*record, doc.get()};
    bson_t reply;
    // The driver may run the callback again after a transient error, so Create::Run must bear
    // being repeated.
    bool ok = mongoc_client_session_with_transaction(session.get(), &Create::Run, txn.get(), &create, &reply, &e);
    // The driver sets the reply on success and on failure, so it is released before the result is
    // looked at.
    bson_destroy(&reply);
    // The message comes from Missing or from the driver; the flag decides which status goes with
    // it.
    if (!ok) return create.missing ? grpc::Status(grpc::StatusCode::NOT_FOUND, e.message) : Internal(e.message);
    // The answer is made from the record in memory, which saves reading the device back.
    auto answer = HandToPB(*record);
    if (!answer) return Internal(answer.error().Text());
    *resp->mutable_device() = std::move(*answer);
    return grpc::Status::OK;
  }

 private:
  // One run of the create's transaction.
  struct Create {
    PeerStore* store;
    mongoc_client_t* client;
    const model::Device* record;
    const bson_t* doc;
    bool missing = false;

    // Static because the driver calls it through a plain C function pointer; p is the Create that
    // was handed over with it. Returning false ends the attempt, with the reason in e.
    static bool Run(mongoc_client_session_t* session, void* p, bson_t**, bson_error_t* e) {
      auto* c = static_cast<Create*>(p);
      // Cleared for each attempt, or a later failure of another kind would still be reported as
      // NOT_FOUND.
      c->missing = false;
      const model::Device& d = *c->record;
      std::vector<std::string> type = {d.DeviceTypeID};
      int found = c->store->CountIDs(c->client, session, "deviceTypes", type, e);
      if (found < 0) return false;
      if (found != 1) return c->Missing(e, "device type");
      const std::vector<std::string> no_tags;
      const std::vector<std::string>& tags = d.TagIDs ? *d.TagIDs : no_tags;
      if (!tags.empty()) {
        found = c->store->CountIDs(c->client, session, "tags", tags, e);
        if (found < 0) return false;
        // Each tag has to be listed once: $in finds a document a single time, so {a, a} counts 1
        // against a size of 2 and is refused.
        if (found != static_cast<int>(tags.size())) return c->Missing(e, "tag");
      }
      Collection devices(mongoc_client_get_collection(c->client, c->store->database_.c_str(), "devices"));
      mongo::Bson opts;
      // The session in the options is what makes the insert part of the transaction.
      return mongoc_client_session_append(session, opts.get(), e) &&
             mongoc_collection_insert_one(devices.get(), c->doc, opts.get(), nullptr, e);
    }
    bool Missing(bson_error_t* e, const char* what) {
      missing = true;
      bson_set_error(e, MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG, "no such %s", what);
      return false;
    }
  };

  // How many of `ids` exist in `coll`, ids only; -1 on failure.
  int CountIDs(mongoc_client_t* client, mongoc_client_session_t* session, const char* coll,
               const std::vector<std::string>& ids, bson_error_t* e) const {
    Collection c(mongoc_client_get_collection(client, database_.c_str(), coll));
    mongo::Bson filter, opts;
    filter.Document("_id", [&](mongo::BsonWriter& in) { in.Texts("$in", ids); });
    opts.Document("projection", [](mongo::BsonWriter& p) { p.Int32("_id", 1); });
    // Ties the query to the transaction too, so the checks and the insert belong together.
    if (!mongoc_client_session_append(session, opts.get(), e)) return -1;
    Cursor cursor(mongoc_collection_find_with_opts(c.get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    int n = 0;
    while (mongoc_cursor_next(cursor.get(), &doc)) ++n;
    // The count is valid only if the cursor ended without an error; otherwise e says why.
    return mongoc_cursor_error(cursor.get(), e) ? -1 : n;
  }

  grpc::Status FindCached(const std::string& id, pb::FindDeviceResponse* resp) {
    RedisContext c = redis_->Take();
    if (!c) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no Redis connection");
    const std::string key = "m:device:" + id;
    // %b takes a pointer and a length, so blanks or zero bytes in the id stay part of the key.
    RedisReply reply(static_cast<redisReply*>(redisCommand(c.get(), "HGETALL %b", key.data(), key.size())));
    // This return does not give the connection back, as its state is unknown after a failed
    // command.
    if (!reply || reply->type != REDIS_REPLY_ARRAY) return Internal("HGETALL failed");
    // The reply is held apart from the connection, so another call can use that while this one
    // decodes.
    redis_->Give(std::move(c));
    // Redis answers HGETALL for a key that does not exist with an empty array, not an error.
    if (reply->elements == 0) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no copy of the device");
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(reply->elements / 2);
    // Names and values alternate: six elements make three pairs. The views point into the reply,
    // which must live until HandHashToPB is done.
    for (size_t i = 0; i + 1 < reply->elements; i += 2)
      fields.emplace_back(std::string_view(reply->element[i]->str, reply->element[i]->len),
                          std::string_view(reply->element[i + 1]->str, reply->element[i + 1]->len));
    auto m = HandHashToPB(id, fields);
    if (!m) return Internal(m.error().Text());
    *resp->mutable_device() = std::move(*m);
    return grpc::Status::OK;
  }

  const std::string database_;
  const bool cache_;
  mongoc_client_pool_t* pool_;
  RedisConnections* redis_;
};

// "redis://host:port/db" into its parts.
bool ParseRedisUrl(const std::string& url, std::string* host, int* port, int* db) {
  char h[256] = {};
  *db = 0;
  return std::sscanf(url.c_str(), "redis://%255[^:]:%d/%d", h, port, db) >= 2 && (*host = h, true);
}

}  // namespace

int ServePeer(const PeerOptions& o) {
  // As in fendal-api: every lock gRPC takes would also walk abseil's
  // lock-order graph, under one lock shared by the whole process.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Blocked before the driver and gRPC start threads, which inherit the mask; otherwise a signal
  // could reach one of them and kill the process instead of waking sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  mongoc_init();
  bson_error_t e;
  mongo::Uri uri(mongoc_uri_new_with_error(o.mongo_url.c_str(), &e));
  if (!uri) {
    std::fprintf(stderr, "peer: %s\n", e.message);
    return 1;
  }
  mongo::ClientPool pool(mongoc_client_pool_new(uri.get()));
  // Has to be set before the first client is taken from the pool.
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  std::string redis_host;
  int redis_port = 0, redis_db = 0;
  // The URL matters only with the cache; without it the connections get an empty host and are
  // never asked for one.
  if (o.cache && !ParseRedisUrl(o.redis_url, &redis_host, &redis_port, &redis_db)) {
    std::fprintf(stderr, "peer: not a Redis URL: %s\n", o.redis_url.c_str());
    return 1;
  }
  RedisConnections redis(redis_host, redis_port, redis_db);
  PeerStore store(o, pool.get(), &redis);

  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free one, which BuildAndStart writes into port; it stays 0 if
  // the address could not be bound.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&store);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || !port) {
    std::fprintf(stderr, "peer: cannot serve\n");
    return 1;
  }
  std::fprintf(stderr, "peer serving on port %d\n", port);
  std::fflush(stderr);

  bool profiling = false;
  long usage_answers = 0;
  // A failing sigwait ends the loop as SIGTERM does.
  for (int sig = 0; sigwait(&signals, &sig) == 0 && sig != SIGTERM;) {
    if (sig == SIGUSR2) {
      rusage use{};
      getrusage(RUSAGE_SELF, &use);
      // Whole microseconds: 2 s and 500 us give 2000500.
      const auto us = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; };
      // The running number lets a reader tell a new answer from the one before. The CPU time is
      // user and system together, followed by the voluntary context switches.
      std::printf("usage %ld %lld %ld\n", ++usage_answers, us(use.ru_utime) + us(use.ru_stime), use.ru_nvcsw);
      // Without this the line would sit in the buffer when stdout is a pipe.
      std::fflush(stdout);
      continue;
    }
    if (sig != SIGUSR1 || o.profile_path.empty()) continue;
    if (profiling) ProfilerStop();
    else ProfilerStart(o.profile_path.c_str());
    profiling = !profiling;
  }
  // Finishes the profile when SIGTERM comes while it is still running.
  if (profiling) ProfilerStop();
  // Calls in progress get one second to finish and are then cancelled.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}

}  // namespace fendal::bench
