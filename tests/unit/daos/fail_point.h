#pragma once
// The test server's "failCommand" fail point for one client application
// name, so that a test's fail point touches only its own clients and not the
// tests running beside it on the shared server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "model/bson_codec.h"
#include "mongo/pool.h"

namespace fendal::mongo::testing {

// A pool on the test server whose clients name themselves `app`.
inline std::unique_ptr<Pool> PoolNamed(const std::string& app, const std::string& db) {
  std::string url = std::getenv("FENDAL_TEST_MONGO_URL");
  url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("appname=") + app;
  auto pool = Pool::New(url, db);
  EXPECT_TRUE(pool.ok()) << pool.error().Text();
  return pool.ok() ? std::move(pool).value() : nullptr;
}

// The reply's "count" (how often a replaced fail point fired), -1 on failure.
inline int64_t AdminCommand(const Pool& pool, const std::string& json) {
  auto conn = pool.Acquire(Context::Background());
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return -1;
  bson_error_t e;
  model::BsonDoc cmd(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &e));
  if (!cmd.get()) {
    ADD_FAILURE() << e.message << ": " << json;
    return -1;
  }
  bson_t reply;
  const bool ok = mongoc_client_command_simple(conn->client(), "admin", cmd.get(), nullptr, &reply, &e);
  bson_iter_t it;
  const int64_t count = ok && bson_iter_init_find(&it, &reply, "count") ? bson_iter_as_int64(&it) : -1;
  bson_destroy(&reply);
  EXPECT_TRUE(ok) << e.message << ": " << json;
  return count;
}

// `mode` and `data` as JSON; `data` without its closing brace gets the
// application name added: FailPoint(pool, app, R"({"times": 1})",
// R"({"failCommands": ["insert"], "errorCode": 112)").
inline void FailPoint(const Pool& pool, const std::string& app, const std::string& mode, const std::string& data) {
  AdminCommand(pool, R"({"configureFailPoint": "failCommand", "mode": )" + mode + R"(, "data": )" + data +
                         R"(, "appName": ")" + app + R"("}})");
}

// How often the cleared fail point fired.
inline int64_t ClearFailPoint(const Pool& pool, const std::string& app) {
  return AdminCommand(pool, R"({"configureFailPoint": "failCommand", "mode": "off", "data": {"appName": ")" + app +
                         R"("}})");
}

}  // namespace fendal::mongo::testing
