#pragma once
// Helpers of the per-kind tests: sorted ids of a list, the index names of a
// collection, and a fail point that fails only the commands of one pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/bson_codec.h"
#include "mongo/pool.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::mongo::testing {

// The ids of a list, sorted (lists keep no order unless they sort).
template <class T>
std::vector<std::string> SortedIDs(const Result<std::vector<T>>& list) {
  std::vector<std::string> out;
  EXPECT_TRUE(list.ok()) << list.error().Text();
  if (!list.ok()) return out;
  for (const T& r : *list) out.push_back(r.ID);
  std::sort(out.begin(), out.end());
  return out;
}

// A filter with the fields that set(F&) gives it (designated initializers
// would have to name every field under the warning flags).
template <class F, class Set>
F Where(Set set) {
  F f;
  set(f);
  return f;
}

// The names of the indexes of `coll`, sorted ("_id_" included).
inline std::vector<std::string> IndexNames(const Pool& pool, const std::string& coll) {
  std::vector<std::string> out;
  auto conn = pool.Acquire(Context::Background());
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return out;
  Collection c = conn->GetCollection(coll);
  Cursor cursor(mongoc_collection_find_indexes_with_opts(c.get(), nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it))
      out.emplace_back(bson_iter_utf8(&it, nullptr));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A pool on `database` whose clients carry an application name of their own,
// and the fail point of that name: commands of other pools (other tests side
// by side on the shared server) are never failed.
class FailPoint {
 public:
  explicit FailPoint(const std::string& database) {
    std::random_device rd;
    app_ = "fp" + std::to_string(rd());
    const char* url = std::getenv("FENDAL_TEST_MONGO_URL");
    std::string u = url ? url : "";
    u += (u.find('?') == std::string::npos ? "?" : "&") + std::string("appname=") + app_;
    auto pool = Pool::New(u, database);
    EXPECT_TRUE(pool.ok()) << pool.error().Text();
    if (pool.ok()) pool_ = std::move(pool).value();
  }
  ~FailPoint() {
    if (pool_) Off();
  }
  FailPoint(const FailPoint&) = delete;
  FailPoint& operator=(const FailPoint&) = delete;

  const Pool& pool() const { return *pool_; }

  // Sets the fail point: `mode` and `data` are JSON ("{\"times\": 1}",
  // members of data without braces and without the appName).
  void Set(const std::string& mode, const std::string& data) {
    bson_t reply;
    EXPECT_TRUE(Admin(R"({"configureFailPoint": "failCommand", "mode": )" + mode + R"(, "data": {"appName": ")" +
                          app_ + R"(", )" + data + "}}",
                      &reply));
    bson_destroy(&reply);
  }
  // Turns it off; gives how often it fired.
  int64_t Off() {
    bson_t reply;
    int64_t count = -1;
    if (Admin(R"({"configureFailPoint": "failCommand", "mode": "off", "data": {"appName": ")" + app_ + R"("}})",
              &reply)) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, &reply, "count")) count = bson_iter_as_int64(&it);
    }
    bson_destroy(&reply);
    return count;
  }

 private:
  bool Admin(const std::string& json, bson_t* reply) {
    bson_error_t error;
    model::BsonDoc cmd(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), json.size(), &error));
    if (!cmd.get()) {
      bson_init(reply);
      ADD_FAILURE() << json << ": " << error.message;
      return false;
    }
    auto conn = pool_->Acquire(Context::Background());
    if (!conn.ok()) {
      bson_init(reply);
      return false;
    }
    bool ok = mongoc_client_command_simple(conn->client(), "admin", cmd.get(), nullptr, reply, &error);
    EXPECT_TRUE(ok) << json << ": " << error.message;
    return ok;
  }

  std::string app_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace fendal::mongo::testing
