// Benchmark of the Mongo test server through libmongoc: findOne by _id as the collection grows,
// writes and finds on a collection indexed as the devices are (unique keys, a partial unique
// multikey index, plain ones) at 1,000, 10,000 and 100,000 documents, and small transactions
// (insert, update, findOne) per second.
//
//   source scripts/lib/servers.sh && start_mongo && build/bench/mongo-server/mongo_server_bench
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// Set in main before the benchmarks run and released after them. A mongoc client may be used by
// one thread at a time, so a benchmark registered with several threads could not share these.
mongoc_client_t* g_client = nullptr;
mongoc_database_t* g_db = nullptr;

// Zero-padded to eight digits: 42 gives "dev00000042". Larger numbers simply grow longer, so
// 100000000 gives "dev100000000" and cannot clash with a filled document.
std::string Key(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "dev%08d", i);
  return buf;
}

// Fills collection `name` with the documents make(0) .. make(n - 1) once; `then` runs after filling.
mongoc_collection_t* FilledWith(const std::string& name, int n, bson_t* (*make)(int),
                                void (*then)(const std::string&) = nullptr) {
  // The caller owns the returned handle and must destroy it; that frees the handle and leaves the
  // collection on the server.
  mongoc_collection_t* c = mongoc_database_get_collection(g_db, name.c_str());
  // A collection that already holds n documents is taken as filled. Benchmarks on it must
  // therefore leave the count as they found it, or the next call would insert the same keys a
  // second time.
  if (mongoc_collection_estimated_document_count(c, nullptr, nullptr, nullptr, nullptr) == n) return c;
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(c, nullptr);
  for (int i = 0; i < n; i++) {
    // The bulk operation keeps its own copy of each document, so the original can be freed at
    // once. Nothing is sent until the execute call below.
    bson_t* d = make(i);
    mongoc_bulk_operation_insert(bulk, d);
    bson_destroy(d);
  }
  bson_error_t error;
  // A failed fill is reported, and the handle is returned all the same; the look-ups then show the
  // absence of documents as errors of their own.
  if (!mongoc_bulk_operation_execute(bulk, nullptr, &error)) fprintf(stderr, "fill: %s\n", error.message);
  mongoc_bulk_operation_destroy(bulk);
  if (then) then(name);
  return c;
}

// BCON copies the strings into the document while building it, so the temporary from Key(i) need
// only live until the end of this statement.
bson_t* SmallDoc(int i) {
  return BCON_NEW("_id", BCON_UTF8(Key(i).c_str()), "serial", BCON_INT64(i), "name", BCON_UTF8("device"), "tags", "[",
                  BCON_UTF8("a"), BCON_UTF8("b"), "]");
}

// Each size has a collection of its own, such as "find_1000", with no index beyond the one on _id.
mongoc_collection_t* Filled(int n) { return FilledWith("find_" + std::to_string(n), n, SmallDoc); }

std::string Serial(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "sn%08d", i);
  return buf;
}

// Spreads the four bytes of i over the last four groups: 258 gives 02:00:00:00:01:02. Different
// numbers give different addresses, as the unique index on macAddrs requires.
std::string Mac(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "02:00:%02x:%02x:%02x:%02x", (i >> 24) & 0xff, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
  return buf;
}

// The indexes of the device records: what every write checks and the finds go by.
void AddDeviceIndexes(const std::string& coll) {
  // Builds all four indexes with one command. The raw command, unlike some driver helpers, needs
  // an explicit name for each. The partial filter leaves documents whose macAddrs is not an array
  // out of that index, so they cannot collide on a missing value.
  bson_t* cmd = BCON_NEW("createIndexes", BCON_UTF8(coll.c_str()), "indexes", "[",
                         "{", "key", "{", "serialNumber", BCON_INT32(1), "}", "name", BCON_UTF8("serialNumber_1"),
                         "unique", BCON_BOOL(true), "}",
                         "{", "key", "{", "macAddrs", BCON_INT32(1), "}", "name", BCON_UTF8("macAddrs_1"), "unique",
                         BCON_BOOL(true), "partialFilterExpression", "{", "macAddrs", "{", "$type", BCON_UTF8("array"),
                         "}", "}", "}",
                         "{", "key", "{", "deletedAt", BCON_INT32(1), "}", "name", BCON_UTF8("deletedAt_1"), "}",
                         "{", "key", "{", "agent", BCON_INT32(1), "}", "name", BCON_UTF8("agent_1"), "}", "]");
  bson_error_t error;
  if (!mongoc_database_write_command_with_opts(g_db, cmd, nullptr, nullptr, &error))
    fprintf(stderr, "indexes: %s\n", error.message);
  bson_destroy(cmd);
}

// Key, serial number and address all derive from i, so distinct numbers satisfy the unique
// indexes. The agent repeats every 100 documents: at 1,000 documents each agent has 10 of them. No
// deletedAt is written, which the look-ups count on.
bson_t* Device(int i) {
  return BCON_NEW("_id", BCON_UTF8(Key(i).c_str()), "serialNumber", BCON_UTF8(Serial(i).c_str()), "macAddrs", "[",
                  BCON_UTF8(Mac(i).c_str()), "]", "agent", BCON_UTF8(("agent" + std::to_string(i % 100)).c_str()),
                  "name", BCON_UTF8("device"));
}

// The indexes come after the documents, so that filling does not pay for the checks being measured.
mongoc_collection_t* Devices(int n) { return FilledWith("devices_" + std::to_string(n), n, Device, AddDeviceIndexes); }

// Every size of both kinds is filled before the first measurement, so that all run against the same heap.
void FillAll() {
  // The benchmark library may call a benchmark function several times while it settles the number
  // of iterations; the flag makes the later calls return at once. The callers run this before
  // their timed loop.
  static bool filled = false;
  if (filled) return;
  for (int size : {1000, 10000, 100000}) {
    mongoc_collection_destroy(Filled(size));
    mongoc_collection_destroy(Devices(size));
  }
  filled = true;
}

// The floor every other figure stands on: one command round trip.
void BM_Ping(benchmark::State& state) {
  bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
  bson_error_t error;
  for (auto _ : state) {
    if (!mongoc_client_command_simple(g_client, "admin", cmd, nullptr, nullptr, &error)) {
      state.SkipWithError(error.message);
      // SkipWithError marks the run as failed but does not leave the loop body, hence the break;
      // the command is still freed below.
      break;
    }
  }
  bson_destroy(cmd);
}
// Real time is used because the client spends most of a round trip waiting for the server, which
// its own CPU time would not show.
BENCHMARK(BM_Ping)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FindOneById(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  FillAll();
  mongoc_collection_t* c = Filled(n);
  // A fixed seed, so that repeated runs ask for the same sequence of keys.
  std::mt19937 rng(42);
  // With singleBatch the server closes its cursor along with the first reply, so a look-up costs
  // one round trip and leaves nothing to clean up.
  bson_t* opts = BCON_NEW("limit", BCON_INT64(1), "singleBatch", BCON_BOOL(true));
  for (auto _ : state) {
    bson_t* filter = BCON_NEW("_id", BCON_UTF8(Key(static_cast<int>(rng() % n)).c_str()));
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter, opts, nullptr);
    const bson_t* doc;
    // The find is sent by this first call to next, not when the cursor is created. `doc` points
    // into the cursor and becomes invalid when the cursor is destroyed.
    if (!mongoc_cursor_next(cur, &doc)) state.SkipWithError("document not found");
    mongoc_cursor_destroy(cur);
    bson_destroy(filter);
  }
  bson_destroy(opts);
  mongoc_collection_destroy(c);
}
BENCHMARK(BM_FindOneById)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Common start of the device benchmarks: fills everything first, then opens the collection of the
// size given as the benchmark's argument. The caller destroys the handle.
mongoc_collection_t* SizedDevices(const benchmark::State& state) {
  FillAll();
  return Devices(static_cast<int>(state.range(0)));
}

// kIsRate divides the count by the elapsed time, which is wall time for benchmarks registered with
// UseRealTime: 5000 iterations in 2 s show as 2500 per second.
void PerSecond(benchmark::State& state, const char* what) {
  state.counters[what] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One insert of a new device; it is deleted again outside the timing, so the size stays put.
void BM_DeviceInsert(benchmark::State& state) {
  mongoc_collection_t* c = SizedDevices(state);
  // Static, so the count goes on across repeated calls and sizes and no number is used twice. It
  // starts far above the largest filled number, 99999, which keeps the key, serial number and
  // address of a new device free of conflicts.
  static int next = 100000000;
  bson_error_t error;
  for (auto _ : state) {
    const int i = next++;
    bson_t* d = Device(i);
    if (!mongoc_collection_insert_one(c, d, nullptr, nullptr, &error)) state.SkipWithError(error.message);
    bson_destroy(d);
    // The delete between pause and resume restores the collection's size, on which both the
    // measurement and the count check in FilledWith depend.
    state.PauseTiming();
    bson_t* filter = BCON_NEW("_id", BCON_UTF8(Key(i).c_str()));
    if (!mongoc_collection_delete_one(c, filter, nullptr, nullptr, &error)) state.SkipWithError(error.message);
    bson_destroy(filter);
    state.ResumeTiming();
  }
  PerSecond(state, "inserts/s");
  mongoc_collection_destroy(c);
}
BENCHMARK(BM_DeviceInsert)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// An update by _id of a field outside the indexes: the unique keys are checked all the same.
void BM_DeviceUpdate(benchmark::State& state) {
  // Must match the size SizedDevices opens: the filled keys run from 0 to n - 1, so rng() % n
  // names a document that exists.
  const int n = static_cast<int>(state.range(0));
  mongoc_collection_t* c = SizedDevices(state);
  std::mt19937 rng(7);
  bson_error_t error;
  int64_t seq = 0;
  for (auto _ : state) {
    bson_t* filter = BCON_NEW("_id", BCON_UTF8(Key(static_cast<int>(rng() % n)).c_str()));
    bson_t* update = BCON_NEW("$set", "{", "seen", BCON_INT64(seq++), "}");
    if (!mongoc_collection_update_one(c, filter, update, nullptr, nullptr, &error)) state.SkipWithError(error.message);
    bson_destroy(update);
    bson_destroy(filter);
  }
  PerSecond(state, "updates/s");
  mongoc_collection_destroy(c);
}
BENCHMARK(BM_DeviceUpdate)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Reads one cursor to its end; false when it failed or found nothing.
bool ReadSome(mongoc_cursor_t* cur) {
  const bson_t* doc;
  bool any = false;
  while (mongoc_cursor_next(cur, &doc)) any = true;
  // The next call returns false both at the end and on failure, so the error has to be asked for
  // separately, before the cursor goes.
  bool ok = any && !mongoc_cursor_error(cur, nullptr);
  mongoc_cursor_destroy(cur);
  return ok;
}

// A find on an indexed field other than _id, not deleted, as the service's look-ups are.
void BM_DeviceFindBySerial(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  mongoc_collection_t* c = SizedDevices(state);
  std::mt19937 rng(42);
  bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
  for (auto _ : state) {
    const std::string serial = Serial(static_cast<int>(rng() % n));
    // Matching deletedAt against null also finds documents without that field, and the filled
    // devices have none.
    bson_t* filter = BCON_NEW("serialNumber", BCON_UTF8(serial.c_str()), "deletedAt", BCON_NULL);
    if (!ReadSome(mongoc_collection_find_with_opts(c, filter, opts, nullptr))) state.SkipWithError("device not found");
    bson_destroy(filter);
  }
  PerSecond(state, "finds/s");
  bson_destroy(opts);
  mongoc_collection_destroy(c);
}
BENCHMARK(BM_DeviceFindBySerial)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The related-record load: a few devices by a list of ids.
void BM_DeviceFindByIds(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  mongoc_collection_t* c = SizedDevices(state);
  std::mt19937 rng(43);
  for (auto _ : state) {
    // The three random numbers may coincide, so the query returns one to three devices; ReadSome
    // is content with one.
    bson_t* filter = BCON_NEW("_id", "{", "$in", "[", BCON_UTF8(Key(static_cast<int>(rng() % n)).c_str()),
                              BCON_UTF8(Key(static_cast<int>(rng() % n)).c_str()),
                              BCON_UTF8(Key(static_cast<int>(rng() % n)).c_str()), "]", "}");
    if (!ReadSome(mongoc_collection_find_with_opts(c, filter, nullptr, nullptr)))
      state.SkipWithError("devices not found");
    bson_destroy(filter);
  }
  PerSecond(state, "finds/s");
  mongoc_collection_destroy(c);
}
BENCHMARK(BM_DeviceFindByIds)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The look-up of a device by one of its MAC addresses: an aggregation whose leading match narrows.
void BM_DeviceFindByMacAddr(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  mongoc_collection_t* c = SizedDevices(state);
  std::mt19937 rng(44);
  for (auto _ : state) {
    // The match comes first so that the index on macAddrs can serve it. $unwind then gives one row
    // per address and $group folds the rows back into one per device, so a device with several
    // addresses would still come out once.
    const std::string mac = Mac(static_cast<int>(rng() % n));
    bson_t* pipeline = BCON_NEW("pipeline", "[",
                                "{", "$match", "{", "deletedAt", BCON_NULL, "macAddrs", "{", "$in", "[",
                                BCON_UTF8(mac.c_str()), "]", "}", "}", "}",
                                "{", "$unwind", BCON_UTF8("$macAddrs"), "}",
                                "{", "$group", "{", "_id", BCON_UTF8("$_id"), "}", "}", "]");
    if (!ReadSome(mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, pipeline, nullptr, nullptr)))
      state.SkipWithError("device not found");
    bson_destroy(pipeline);
  }
  PerSecond(state, "finds/s");
  mongoc_collection_destroy(c);
}
BENCHMARK(BM_DeviceFindByMacAddr)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// State handed through the driver's void pointer. `coll` is borrowed from the benchmark, and `seq`
// numbers the documents across transactions and retries.
struct TxnCtx {
  mongoc_collection_t* coll;
  int seq;
};

// Body of one transaction. The driver may call it again after a transient error, so it must be
// repeatable: `seq` moves on with each attempt, and a retry inserts under a new id.
bool ThreeOps(mongoc_client_session_t* s, void* ctx, bson_t** reply, bson_error_t* error) {
  auto* t = static_cast<TxnCtx*>(ctx);
  bson_t opts = BSON_INITIALIZER;
  // Ties the operations to the session through their options; an operation sent without them would
  // run outside the transaction.
  if (!mongoc_client_session_append(s, &opts, error)) return false;
  std::string id = "t" + std::to_string(t->seq++);
  bson_t* doc = BCON_NEW("_id", BCON_UTF8(id.c_str()), "n", BCON_INT32(0));
  bool ok = mongoc_collection_insert_one(t->coll, doc, &opts, nullptr, error);
  bson_t* filter = BCON_NEW("_id", BCON_UTF8("counter"));
  bson_t* update = BCON_NEW("$inc", "{", "n", BCON_INT32(1), "}", "$set", "{", "last", BCON_UTF8(id.c_str()), "}");
  // The short circuit skips the later operations once one has failed, so `error` keeps the first
  // failure. Cleanup still runs for all paths from here on.
  ok = ok && mongoc_collection_update_one(t->coll, filter, update, &opts, nullptr, error);
  if (ok) {
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(t->coll, filter, &opts, nullptr);
    const bson_t* d;
    ok = mongoc_cursor_next(cur, &d);
    // The cursor reports failure just as false, so its error is copied out before the cursor is
    // destroyed; the benchmark prints it when the transaction fails.
    if (!ok) mongoc_cursor_error(cur, error);
    mongoc_cursor_destroy(cur);
  }
  bson_destroy(doc);
  bson_destroy(filter);
  bson_destroy(update);
  bson_destroy(&opts);
  *reply = nullptr;
  return ok;
}

void BM_Transaction3Ops(benchmark::State& state) {
  mongoc_collection_t* c = mongoc_database_get_collection(g_db, "txn");
  bson_t* counter = BCON_NEW("_id", BCON_UTF8("counter"), "n", BCON_INT32(0));
  // The result is ignored on purpose: when the function is called again, the counter already
  // exists and the insert fails on its duplicate _id, which does no harm.
  mongoc_collection_insert_one(c, counter, nullptr, nullptr, nullptr);
  bson_destroy(counter);
  bson_error_t error;
  mongoc_client_session_t* s = mongoc_client_start_session(g_client, nullptr, &error);
  static int run = 0;
  // Gives each call its own block of ten million ids, so the third starts at t20000000. A call
  // must stay below that many attempts, or its ids would run into the next block.
  TxnCtx ctx{c, (run++) * 10000000};
  for (auto _ : state) {
    // The driver fills in `reply` on success and on failure, so it is destroyed on both paths.
    bson_t reply;
    if (!mongoc_client_session_with_transaction(s, ThreeOps, nullptr, &ctx, &reply, &error)) {
      state.SkipWithError(error.message);
      bson_destroy(&reply);
      break;
    }
    bson_destroy(&reply);
  }
  state.counters["txn/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  mongoc_client_session_destroy(s);
  mongoc_collection_destroy(c);
}
BENCHMARK(BM_Transaction3Ops)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Without a server location the program prints a hint and returns 0, so running it unprepared does
// not count as a failure; a malformed URL returns 1.
int main(int argc, char** argv) {
  const char* url = std::getenv("FENDAL_TEST_MONGO_URL");
  if (!url || !*url) {
    fprintf(stderr, "FENDAL_TEST_MONGO_URL is not set (source scripts/lib/servers.sh and run start_mongo)\n");
    return 0;
  }
  // Has to come before any other driver call, just as mongoc_cleanup has to be the last one.
  mongoc_init();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(url, &error);
  if (!uri) {
    fprintf(stderr, "bad URL: %s\n", error.message);
    return 1;
  }
  g_client = mongoc_client_new_from_uri(uri);
  // The client keeps its own copy of the URI, so this one can be freed right away.
  mongoc_uri_destroy(uri);
  mongoc_client_set_error_api(g_client, MONGOC_ERROR_API_VERSION_2);
  // A random name keeps runs against the same server apart, and a new database starts empty, so
  // the fills really take place.
  std::string dbname = "bench_" + std::to_string(std::random_device{}());
  g_db = mongoc_client_get_database(g_client, dbname.c_str());

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Drops the run's database with all its collections while the client is still connected, then
  // releases the handles in reverse order: the database before the client it came from.
  mongoc_database_drop_with_opts(g_db, nullptr, nullptr);
  mongoc_database_destroy(g_db);
  mongoc_client_destroy(g_client);
  mongoc_cleanup();
  return 0;
}
