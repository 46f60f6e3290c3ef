// Several writers at once through one pool, each operation in its own
// transaction: conflicting writes make the driver run transaction callbacks
// again, and the outcome must be the same as if each operation had run once.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "model/model.h"
#include "odm/mongo.h"
#include "support/mongo_database.h"

namespace fendal::odm::testing {
namespace {

class MapperConcurrencyTest : public MongoDatabaseTest {};

TEST_F(MapperConcurrencyTest, ConcurrentMovesKeepBothSidesInAgreement) {
  std::vector<std::string> chasses;
  for (int i = 0; i < 3; ++i) {
    model::Chassis c;
    ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::Create(conn, c); }));
    chasses.push_back(c.ID);
  }
  constexpr int kThreads = 4, kOps = 20;
  std::vector<std::vector<std::string>> created(kThreads);
  std::vector<int> reruns(kThreads, 0);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t + 1);
      for (int op = 0; op < kOps; ++op) {
        const std::string chassis = chasses[rng() % chasses.size()];
        // The transaction's error, and how often its callback ran.
        int runs = 0;
        Error err;
        if (created[t].empty() || rng() % 2) {
          model::Device input;
          input.ChassisID = chassis;
          std::string id;
          err = InTransaction([&](const Conn& conn) {
            ++runs;
            model::Device d = input;
            Error e = mongo::Create(conn, d);
            if (!e) id = d.ID;
            return e;
          });
          if (!err) created[t].push_back(id);
        } else {
          // Move one of this writer's devices, sometimes by naming the device
          // in a chassis's list instead of the chassis on the device.
          const std::string device = created[t][rng() % created[t].size()];
          const bool from_chassis = rng() % 2;
          err = InTransaction([&](const Conn& conn) -> Error {
            ++runs;
            if (from_chassis) {
              model::Chassis old;
              if (Error e = mongo::FindByID(conn, old, chassis)) return e;
              model::Chassis c = old;
              if (!c.DeviceIDs) c.DeviceIDs.emplace();
              if (std::find(c.DeviceIDs->begin(), c.DeviceIDs->end(), device) == c.DeviceIDs->end())
                c.DeviceIDs->push_back(device);
              return mongo::Update(conn, old, c, "u1");
            }
            model::Device old;
            if (Error e = mongo::FindByID(conn, old, device)) return e;
            model::Device d = old;
            d.ChassisID = chassis;
            return mongo::Update(conn, old, d, "u1");
          });
        }
        if (err) {
          failures[t] = err.Text();
          return;
        }
        reruns[t] += runs - 1;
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
