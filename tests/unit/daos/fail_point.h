#pragma once
// The test server's "failCommand" fail point, kept to the clients of one
// application name so that tests running side by side on the shared server
// do not meet each other's failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "model/bson_codec.h"
#include "mongo/pool.h"
#include "unit/odm/mongo_fixture.h"

namespace fendal::mongo::testing {

inline std::string UniqueAppName(const std::string& what) {
  std::random_device rd;
  return what + "-" + std::to_string(rd());
}

// A pool on the test server whose clients carry `app`, on database `db`.
inline std::unique_ptr<Pool> PoolWithAppName(const std::string& db, const std::string& app) {
  auto pool = Pool::New(std::string(std::getenv("FENDAL_TEST_MONGO_URL")) + "&appName=" + app, db);
  EXPECT_TRUE(pool.ok()) << pool.error().Text();
  return pool.ok() ? std::move(pool).value() : nullptr;
}

inline void AdminCommand(const Pool& pool, const std::string& json) {
  bson_error_t e;
  model::BsonDoc cmd(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), json.size(), &e));
  ASSERT_NE(cmd.get(), nullptr) << e.message;
  auto conn = pool.Acquire(Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  bson_t reply;
  EXPECT_TRUE(mongoc_client_command_simple(conn->client(), "admin", cmd.get(), nullptr, &reply, &e)) << e.message;
  bson_destroy(&reply);
}

// Fails the named command of `app`'s clients with `code`, as often as `mode`
// says ({"times": 1}, "alwaysOn"); only on the collection `ns` ("db.coll")
// when one is given.
inline void FailCommand(const Pool& pool, const std::string& app, const std::string& command, int code,
                        const std::string& mode, const std::string& ns = "") {
  AdminCommand(pool, R"({"configureFailPoint": "failCommand", "mode": )" + mode +
                         R"(, "data": {"failCommands": [")" + command + R"("], "errorCode": )" +
                         std::to_string(code) + (ns.empty() ? "" : R"(, "namespace": ")" + ns + R"(")") +
                         R"(, "appName": ")" + app + R"("}})");
}

inline void FailPointOff(const Pool& pool, const std::string& app) {
  AdminCommand(pool, R"({"configureFailPoint": "failCommand", "mode": "off", "data": {"appName": ")" + app + R"("}})");
}

// A fresh database as MongoTest gives, through a pool whose clients carry an
// application name of the test's own, so that its fail points hit only it.
class FailPointTest : public odm::testing::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    if (pool_) pool_ = PoolWithAppName(db_name_, app_);
  }
  void TearDown() override {
    if (pool_) FailPointOff(*pool_, app_);
    MongoTest::TearDown();
  }
  void FailCommand(const std::string& command, int code, const std::string& mode, const std::string& ns = "") {
    testing::FailCommand(*pool_, app_, command, code, mode, ns);
  }

  const std::string app_ = UniqueAppName("daos");
};

}  // namespace fendal::mongo::testing
