// Several writers at once, each in its own transaction: conflicting writes make
// the driver run transaction callbacks again, and the outcome must be the same
// as if each operation had run once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "model/model.h"
#include "mongo_fixture.h"
#include "odm/mongo.h"

namespace fendal::odm::testing {
namespace {

struct Attempt {
  std::function<Error(const Context&)> fn;
  Error err;
  int runs = 0;
};

bool Run(mongoc_client_session_t* session, void* p, bson_t** reply, bson_error_t* error) {
  auto* a = static_cast<Attempt*>(p);
  ++a->runs;
  a->err = a->fn(Context::Background().WithSession(session));
  if (!a->err) return true;
  return mongo::FailTransactionCallback(a->err, reply, error);
}

// One writer: its own client and database handle.
class Writer {
 public:
  Writer(const char* url, const std::string& dbName) : client_(mongoc_client_new(url)) {
    db_ = mongoc_client_get_database(client_, dbName.c_str());
  }
  ~Writer() {
    mongoc_database_destroy(db_);
    mongoc_client_destroy(client_);
  }
  mongoc_database_t* db() { return db_; }

  // The transaction's error and how often its callback ran.
  std::pair<Error, int> InTransaction(std::function<Error(const Context&)> fn) {
    bson_error_t e;
    mongoc_client_session_t* session = mongoc_client_start_session(client_, nullptr, &e);
    if (!session) return {Error::New(e.message), 0};
    Attempt a{std::move(fn), {}, 0};
    bson_t reply;
    bool ok = mongoc_client_session_with_transaction(session, Run, nullptr, &a, &reply, &e);
    bson_destroy(&reply);
    mongoc_client_session_destroy(session);
    if (a.err) return {a.err, a.runs};
    if (!ok) return {Error::New(e.message), a.runs};
    return {Error(), a.runs};
  }

 private:
  mongoc_client_t* client_;
  mongoc_database_t* db_;
};

class MapperConcurrencyTest : public MongoTest {};

TEST_F(MapperConcurrencyTest, ConcurrentMovesKeepBothSidesInAgreement) {
  const char* url = std::getenv("FENDAL_TEST_MONGO_URL");
  std::vector<std::string> chasses;
  for (int i = 0; i < 3; ++i) {
    model::Chassis c;
    ASSERT_FALSE(InTransaction([&](const Context& ctx) { return mongo::Create(ctx, db_, c); }));
    chasses.push_back(c.ID);
  }
  constexpr int kThreads = 4, kOps = 20;
  std::vector<std::vector<std::string>> created(kThreads);
  std::vector<int> reruns(kThreads, 0);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Writer w(url, db_name_);
      std::mt19937 rng(t + 1);
      for (int op = 0; op < kOps; ++op) {
        const std::string chassis = chasses[rng() % chasses.size()];
        std::pair<Error, int> r;
        if (created[t].empty() || rng() % 2) {
          model::Device input;
          input.ChassisID = chassis;
          std::string id;
          r = w.InTransaction([&](const Context& ctx) {
            model::Device d = input;
            Error e = mongo::Create(ctx, w.db(), d);
            if (!e) id = d.ID;
            return e;
          });
          if (!r.first) created[t].push_back(id);
        } else {
          // Move one of this writer's devices, sometimes by naming the device
          // in a chassis's list instead of the chassis on the device.
          const std::string device = created[t][rng() % created[t].size()];
          const bool fromChassis = rng() % 2;
          r = w.InTransaction([&](const Context& ctx) -> Error {
            if (fromChassis) {
              model::Chassis old;
              if (Error e = mongo::FindByID(ctx, w.db(), old, chassis)) return e;
              model::Chassis c = old;
              if (!c.DeviceIDs) c.DeviceIDs.emplace();
              if (std::find(c.DeviceIDs->begin(), c.DeviceIDs->end(), device) == c.DeviceIDs->end())
                c.DeviceIDs->push_back(device);
              return mongo::Update(ctx, w.db(), old, c, "u1");
            }
            model::Device old;
            if (Error e = mongo::FindByID(ctx, w.db(), old, device)) return e;
            model::Device d = old;
            d.ChassisID = chassis;
            return mongo::Update(ctx, w.db(), old, d, "u1");
          });
        }
        if (r.first) {
          failures[t] = r.first.Text();
          return;
        }
        reruns[t] += r.second - 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(failures[t].empty()) << "writer " << t << ": " << failures[t];

  std::set<std::string> all;
  for (auto& v : created) all.insert(v.begin(), v.end());
  EXPECT_EQ(All("devices").size(), all.size());
  // Every device sits in exactly the one chassis it names, once.
  std::map<std::string, int> listed;
  for (const std::string& c : chasses) {
    auto l = List(Doc("chasses", c)->get(), "devices").value_or(std::vector<std::string>{});
    for (const std::string& d : l) {
      ++listed[d];
      EXPECT_EQ(Text(Doc("devices", d)->get(), "chassis").value_or(""), c) << d;
    }
  }
  for (const std::string& d : all) EXPECT_EQ(listed[d], 1) << d;
  int total = 0;
  for (int n : reruns) total += n;
  std::cout << "callbacks run again after conflicts: " << total << "\n";
}

}  // namespace
}  // namespace fendal::odm::testing
