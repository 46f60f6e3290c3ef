#pragma once
// A fresh database as MongoTest gives, through a pool whose clients carry an
// application name of the test's own, so that its fail points hit only it.
#include <random>
#include <string>

#include "unit/daos/fail_point.h"
#include "unit/odm/mongo_fixture.h"

namespace fendal::mongo::testing {

class FailPointTest : public odm::testing::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    if (pool_) pool_ = PoolNamed(app_, db_name_);
  }
  void TearDown() override {
    if (pool_) ClearFailPoint(*pool_, app_);
    MongoTest::TearDown();
  }
  // Fails `command` with `code` as often as `mode` says ({"times": 1},
  // "alwaysOn"); only on the collection `ns` ("db.coll") when one is given.
  void FailCommand(const std::string& command, int code, const std::string& mode, const std::string& ns = "") {
    mongo::testing::FailPoint(*pool_, app_, mode,
              R"({"failCommands": [")" + command + R"("], "errorCode": )" + std::to_string(code) +
                  (ns.empty() ? "" : R"(, "namespace": ")" + ns + R"(")"));
  }

  const std::string app_ = "daos-" + std::to_string(std::random_device()());
};

}  // namespace fendal::mongo::testing
