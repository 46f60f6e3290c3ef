// The data-access objects against the same MongoDB commands issued directly
// with libmongoc, side by side on one server: Create, FindByID and a list of
// 1,000 records, with the commands each operation sends (counted by the
// command monitor) and how a list's time grows with its length.
//
//   dao_bench [mongodb-url]   (default: $FENDAL_TEST_MONGO_URL)
#include <prometheus/registry.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "model/bson_codec.h"
#include "model/model.h"
#include "mongo/command_monitor.h"
#include "mongo_daos/constructors.h"
#include "mongo/pool.h"
#include "util/id.h"

using namespace fendal;
using Clock = std::chrono::steady_clock;

namespace {

// Members are destroyed in reverse order, so the pool goes before the monitor whose events it was
// given, and the monitor before the registry it was built on.
struct Bench {
  prometheus::Registry registry;
  std::unique_ptr<mongo::CommandMonitor> monitor;
  std::unique_ptr<mongo::Pool> pool;
  std::unique_ptr<dao::DevicesDAO> devices;
  std::string db_name;

  // Adds up the sample counts of every series in the mongo_commands family. The total only grows,
  // so a caller takes the difference of two readings to learn what one operation sent.
  double Commands() {
    double n = 0;
    for (const auto& f : registry.Collect())
      if (f.name == "mongo_commands")
        for (const auto& m : f.metric) n += static_cast<double>(m.histogram.sample_count);
    return n;
  }
};

model::Device Sample(std::string id) {
  model::Device d;
  // Uses id before the next line moves it away. From there on d.ID has to be read instead, as the
  // serial number does.
  d.MacAddrs = std::vector<std::string>{"mac-" + id};
  d.ID = std::move(id);
  d.Name = "bench device";
  d.SerialNumber = "SN-" + d.ID;
  d.Manufacturer = "bench";
  d.Model = std::string(100, 'm');
  d.CreatedByUserID = "u-bench";
  return d;
}

// The document Create stores for Sample(id), written by hand.
void SampleDoc(const std::string& id, bson_t* doc) {
  BSON_APPEND_UTF8(doc, "_id", id.c_str());
  BSON_APPEND_NULL(doc, "ancestorChasses");
  BSON_APPEND_NULL(doc, "ancestorFacilities");
  BSON_APPEND_UTF8(doc, "debHostArch", "");
  BSON_APPEND_UTF8(doc, "lastHostname", "");
  BSON_APPEND_UTF8(doc, "lastIpAddr", "");
  bson_t macs;
  // Until bson_append_array_end, only the child may be appended to, because it writes into the
  // parent's buffer. Array elements are keyed by their index, hence "0".
  BSON_APPEND_ARRAY_BEGIN(doc, "macAddrs", &macs);
  BSON_APPEND_UTF8(&macs, "0", ("mac-" + id).c_str());
  bson_append_array_end(doc, &macs);
  BSON_APPEND_UTF8(doc, "manufacturer", "bench");
  BSON_APPEND_UTF8(doc, "model", std::string(100, 'm').c_str());
  BSON_APPEND_UTF8(doc, "name", "bench device");
  BSON_APPEND_UTF8(doc, "serialNumber", ("SN-" + id).c_str());
  BSON_APPEND_DATE_TIME(doc, "createdAt", model::Time::Now().UnixMillis());
  BSON_APPEND_UTF8(doc, "createdBy", "u-bench");
  BSON_APPEND_NULL(doc, "deletedAt");
  BSON_APPEND_DATE_TIME(doc, "updatedAt", model::Time::Now().UnixMillis());
}

struct Timing {
  std::vector<double> micros;
  double commands = 0;
  // Sorts the samples in place, so their order of arrival is lost after the first call. The rank
  // is truncated: 300 samples and q = 0.9 give 269.1, so element 269. No samples give 0.
  double P(double q) {
    std::sort(micros.begin(), micros.end());
    return micros.empty() ? 0 : micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))];
  }
};

// Runs `dao` and `direct` `n` times each, alternating, so that both meet the
// same conditions of a shared machine; times each run and counts the commands
// each sends.
std::pair<Timing, Timing> Run(Bench& b, int n, const std::function<void(int)>& dao,
                              const std::function<void(int)>& direct) {
  Timing t[2];
  const std::function<void(int)>* ops[2] = {&dao, &direct};
  for (int i = 0; i < n; i++) {
    for (int k = 0; k < 2; k++) {
      // Both readings of the registry lie outside the timed span, so the cost of collecting it
      // does not enter the latency.
      const double before = b.Commands();
      const auto start = Clock::now();
      (*ops[k])(i);
      t[k].micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      // Adding each difference divided by n leaves the mean per operation: 300 runs of 3 commands
      // add 0.01 each and end at 3.0.
      t[k].commands += (b.Commands() - before) / n;
    }
  }
  return {t[0], t[1]};
}

void Report(const char* what, std::pair<Timing, Timing> timings) {
  auto& [dao, direct] = timings;
  // Ratios are the object's median over the direct one, so 1.10x means the object takes a tenth
  // longer.
  const double d50 = dao.P(0.5), r50 = direct.P(0.5);
  std::printf("%-26s p50 %9.1f us  p90 %9.1f us  %4.1f cmd/op | direct p50 %9.1f us  p90 %9.1f us  %4.1f cmd/op | "
              "ratio p50 %.2fx\n",
              what, d50, dao.P(0.9), dao.commands, r50, direct.P(0.9), direct.commands, d50 / r50);
}

// A transaction with write concern majority around `fn`, as the objects run
// their writes, on a client of the same pool.
struct DirectTxn {
  mongoc_client_t* client;
  // _bson_error_t: the struct behind bson_error_t, whose alignment attribute a
  // template argument would drop.
  std::function<bool(mongoc_client_session_t*, _bson_error_t*)> fn;
  // libmongoc passes back the pointer given to with_transaction, here the DirectTxn itself. It may
  // call this again after a transient error, so fn has to be repeatable and build its documents
  // anew each time.
  static bool Callback(mongoc_client_session_t* s, void* ctx, bson_t**, bson_error_t* e) {
    return static_cast<DirectTxn*>(ctx)->fn(s, e);
  }
  bool Run() {
    bson_error_t e;
    mongoc_client_session_t* session = mongoc_client_start_session(client, nullptr, &e);
    if (!session) return false;
    mongoc_write_concern_t* wc = mongoc_write_concern_new();
    // Zero sets no time limit on waiting for the majority.
    mongoc_write_concern_set_wmajority(wc, 0);
    mongoc_transaction_opt_t* opts = mongoc_transaction_opts_new();
    mongoc_transaction_opts_set_write_concern(opts, wc);
    bson_t reply;
    bool ok = mongoc_client_session_with_transaction(session, Callback, opts, this, &reply, &e);
    // The driver initialises reply on failure as well as on success, so it is destroyed either
    // way.
    bson_destroy(&reply);
    mongoc_transaction_opts_destroy(opts);
    mongoc_write_concern_destroy(wc);
    mongoc_client_session_destroy(session);
    return ok;
  }
};

// Replaces the whole collection with `count` records. The empty filter deletes everything,
// including what the Create runs stored, so this must come after the FindByID measurement that
// reads those records.
void Fill(Bench& b, mongoc_collection_t* coll, int count) {
  bson_t empty = BSON_INITIALIZER;
  mongoc_collection_delete_many(coll, &empty, nullptr, nullptr, nullptr);
  bson_destroy(&empty);
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll, nullptr);
  for (int i = 0; i < count; i++) {
    bson_t doc = BSON_INITIALIZER;
    // SampleDoc writes deletedAt as null, so each of these records matches the filter of the
    // direct lists.
    SampleDoc("list-" + std::to_string(i), &doc);
    mongoc_bulk_operation_insert(bulk, &doc);
    bson_destroy(&doc);
  }
  bson_t reply;
  bson_error_t e;
  if (!mongoc_bulk_operation_execute(bulk, &reply, &e)) std::fprintf(stderr, "fill: %s\n", e.message);
  bson_destroy(&reply);
  mongoc_bulk_operation_destroy(bulk);
  (void)b;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("FENDAL_TEST_MONGO_URL");
  const std::string url = argc > 1 ? argv[1] : env ? env : "";
  if (url.empty()) {
    std::fprintf(stderr, "usage: dao_bench mongodb-url (or FENDAL_TEST_MONGO_URL)\n");
    return 2;
  }
  Bench b;
  b.db_name = "dao_bench_" + NewID();
  b.monitor = std::make_unique<mongo::CommandMonitor>(b.registry, b.db_name);
  // The pool reports to the monitor, so commands sent through its clients are counted, whether a
  // data-access object or the direct code sends them.
  auto pool = mongo::Pool::New(url, b.db_name, b.monitor->Events());
  if (!pool.ok()) {
    std::fprintf(stderr, "%s\n", pool.error().Text().c_str());
    return 1;
  }
  b.pool = std::move(pool).value();
  const Context ctx = Context::Background();
  b.devices = mongo::NewDevicesDAO(ctx, *b.pool).value();

  // This client stays out of the pool for the whole run and serves the direct side alone. It has
  // to be pushed back before the pool is destroyed at the end of main.
  mongoc_client_t* client = mongoc_client_pool_pop(b.pool->get());
  mongoc_collection_t* coll = mongoc_client_get_collection(client, b.db_name.c_str(), "devices");

  std::printf("devices, %s\n", "one server on loopback");
  const int kWrites = 300, kReads = 1000, kLists = 30;
  // Warm-up of both paths; what it gets back is not measured (the timed runs check their own).
  for (int i = 0; i < 20; i++) {
    // The warm- ids differ from the dao- and direct- ids used later, so the timed inserts meet no
    // duplicate key.
    model::Device t = Sample("warm-" + std::to_string(i));
    (void)b.devices->Create(ctx, t);
    (void)b.devices->FindByID(ctx, t.ID);
  }

  // Both sides insert into the same collection and must keep their prefixes apart, since run i of
  // each would otherwise use the same _id.
  auto create = Run(
      b, kWrites,
      [&](int i) {
    model::Device t = Sample("dao-" + std::to_string(i));
    if (Error err = b.devices->Create(ctx, t)) std::fprintf(stderr, "create: %s\n", err.Text().c_str());
      },
      [&](int i) {
    const std::string id = "direct-" + std::to_string(i);
    DirectTxn txn{client, [&](mongoc_client_session_t* s, bson_error_t* e) {
                    bson_t opts = BSON_INITIALIZER, doc = BSON_INITIALIZER;
                    // Puts the session into the options, which is what makes the insert part of
                    // the transaction. Without it the insert would be an ordinary write outside.
                    mongoc_client_session_append(s, &opts, e);
                    SampleDoc(id, &doc);
                    bool ok = mongoc_collection_insert_one(coll, &doc, &opts, nullptr, e);
                    bson_destroy(&doc);
                    bson_destroy(&opts);
                    return ok;
                  }};
    if (!txn.Run()) std::fprintf(stderr, "direct create failed\n");
      });
  Report("Create", create);

  auto find = Run(
      b, kReads,
      [&](int i) {
    // Reads go round the records stored by the Create runs: i = 299 reads dao-299 and i = 300
    // starts again at dao-0.
    auto found = b.devices->FindByID(ctx, "dao-" + std::to_string(i % kWrites));
    if (!found.ok()) std::fprintf(stderr, "find: %s\n", found.error().Text().c_str());
      },
      [&](int i) {
    const std::string id = "direct-" + std::to_string(i % kWrites);
    bson_t filter = BSON_INITIALIZER, opts = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&filter, "_id", id.c_str());
    BSON_APPEND_INT64(&opts, "limit", 1);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr);
    const bson_t* doc;
    if (!mongoc_cursor_next(cursor, &doc)) std::fprintf(stderr, "direct find failed\n");
    mongoc_cursor_destroy(cursor);
    bson_destroy(&filter);
    bson_destroy(&opts);
      });
  Report("FindByID", find);

  auto list_dao = [&](int) {
    auto listed = b.devices->FindAllWhere(ctx, {}, {});
    if (!listed.ok()) std::fprintf(stderr, "list: %s\n", listed.error().Text().c_str());
  };
  // Walks the cursor to its end, so the time covers every batch from the server, but leaves the
  // documents undecoded.
  auto list_direct = [&](int) {
    bson_t filter = BSON_INITIALIZER;
    BSON_APPEND_NULL(&filter, "deletedAt");
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
    const bson_t* doc;
    size_t n = 0;
    while (mongoc_cursor_next(cursor, &doc)) n++;
    mongoc_cursor_destroy(cursor);
    bson_destroy(&filter);
  };
  // The same find, each document decoded into a record as the object does:
  // what the object adds beyond the decoding.
  auto list_direct_decoded = [&](int) {
    bson_t filter = BSON_INITIALIZER;
    BSON_APPEND_NULL(&filter, "deletedAt");
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
    const bson_t* doc;
    std::vector<model::Device> out;
    while (mongoc_cursor_next(cursor, &doc)) {
      model::Device t;
      // A set error ends the loop, so a document that fails to decode cuts the list short.
      if (model::FromBson(doc, &t)) break;
      out.push_back(std::move(t));
    }
    mongoc_cursor_destroy(cursor);
    bson_destroy(&filter);
  };
  // Clears out the warm-up and Create records, so the lists below return exactly 1,000.
  Fill(b, coll, 1000);
  Report("FindAllWhere (1,000)", Run(b, kLists, list_dao, list_direct));
  // The object is timed afresh beside its new partner, so each ratio compares runs made in turn
  // under the same conditions.
  Report("  vs direct + decoding", Run(b, kLists, list_dao, list_direct_decoded));

  std::printf("list growth (p50):\n");
  for (int count : {100, 1000, 10000}) {
    Fill(b, coll, count);
    // With 10 runs the median is element 4 of 0 to 9, with 30 runs element 14.
    const int runs = count >= 10000 ? 10 : 30;
    auto [dao, direct] = Run(b, runs, list_dao, list_direct);
    // The time per record shows the growth: if it stays level from 100 to 10,000 records, the
    // list's time is proportional to its length.
    std::printf("  %6d records: dao %10.1f us (%.2f us/record)  direct %10.1f us  ratio %.2fx\n", count, dao.P(0.5),
                dao.P(0.5) / count, direct.P(0.5), dao.P(0.5) / direct.P(0.5));
  }

  // The collection and database handles belong to the client, so both are destroyed before it goes
  // back to the pool.
  mongoc_collection_destroy(coll);
  mongoc_database_t* db = mongoc_client_get_database(client, b.db_name.c_str());
  mongoc_database_drop_with_opts(db, nullptr, nullptr);
  mongoc_database_destroy(db);
  mongoc_client_pool_push(b.pool->get(), client);
  return 0;
}
