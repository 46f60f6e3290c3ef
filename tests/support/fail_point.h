#pragma once
// The MongoDB test server's "failCommand" fail point, set for the clients of
// one application name only, so that tests running at the same time on the
// same server do not fail each other's commands.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <string>

#include "support/bson_text.h"

namespace fendal::testing {

// Sets the fail point of the clients named `app_name`: `mode` as JSON
// ("alwaysOn", "off", {"times": 1}, {"skip": 2}), `data` the JSON members
// beside "appName" ("failCommands": ["insert"], "errorCode": 2), or none.
// Answers the reply's "count" (how often the replaced fail point fired); a
// refusal fails the test and answers -1.
inline int64_t ConfigureFailPoint(mongoc_client_t* client, const std::string& app_name, const std::string& mode,
                                  const std::string& data = "") {
  const std::string json = R"({"configureFailPoint": "failCommand", "mode": )" + mode + R"(, "data": {"appName": ")" +
                           app_name + "\"" + (data.empty() ? "" : ", " + data) + "}}";
  const model::BsonDoc cmd = BsonFromJson(json);
  bson_error_t e;
  bson_t reply;
  const bool ok = mongoc_client_command_simple(client, "admin", cmd.get(), nullptr, &reply, &e);
  int64_t count = -1;
  bson_iter_t it;
  if (!ok) ADD_FAILURE() << json << ": " << e.message;
  else if (bson_iter_init_find(&it, &reply, "count")) count = bson_iter_as_int64(&it);
  // Built in place; the call initialises the reply on every path.
  bson_destroy(&reply);
  return count;
}

// Turns the fail point of `app_name` off; answers how often it fired.
inline int64_t FailPointOff(mongoc_client_t* client, const std::string& app_name) {
  return ConfigureFailPoint(client, app_name, R"("off")");
}

}  // namespace fendal::testing
