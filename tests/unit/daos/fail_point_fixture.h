#pragma once
// A fresh database as MongoTest gives, whose clients carry the test's own
// application name, so that its fail points hit only it.
#include <string>

#include "unit/daos/fail_point.h"
#include "unit/odm/mongo_fixture.h"

namespace fendal::mongo::testing {

class FailPointTest : public odm::testing::MongoTest {
 protected:
  // Fails `command` with `code` as often as `mode` says ({"times": 1},
  // "alwaysOn"); only on the collection `ns` ("db.coll") when one is given.
  // MongoTest turns it off after the test.
  void FailCommand(const std::string& command, int code, const std::string& mode, const std::string& ns = "") {
    FailPoint(mode, R"("failCommands": [")" + command + R"("], "errorCode": )" + std::to_string(code) +
                        (ns.empty() ? "" : R"(, "namespace": ")" + ns + R"(")"));
  }

  const std::string& app_ = app_name_;
};

}  // namespace fendal::mongo::testing
