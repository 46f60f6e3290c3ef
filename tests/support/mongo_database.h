#pragma once
// A fresh database on the test MongoDB server per test, transactions run by
// the production runner, and raw reads of stored documents.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/bson_codec.h"
#include "mongo/pool.h"
#include "support/log_capture.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::odm::testing {

using Conn = fendal::mongo::Conn;

class MongoDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `fn` in a transaction through Pool::WithTransaction, as the
  // data-access objects do; `fn` may be called again when the driver retries.
  Error InTransaction(const std::function<Error(const Conn&)>& fn);
  // A connection outside any transaction.
  Conn Connect();

  // The stored document, read outside any transaction.
  std::optional<model::BsonDoc> Doc(const std::string& coll, const std::string& id);
  // Every document of a collection.
  std::vector<model::BsonDoc> All(const std::string& coll);
  // Inserts or removes a raw document (to set up states the mapper would not make).
  void InsertRaw(const std::string& coll, const std::string& json);
  void DeleteRaw(const std::string& coll, const std::string& id);

  // Fields of a document; absent key: nullopt.
  static std::optional<std::string> Text(const bson_t* doc, const char* key);
  static std::optional<std::vector<std::string>> List(const bson_t* doc, const char* key);
  static bool Has(const bson_t* doc, const char* key);

  // Sets the server's failCommand fail point for this test's clients only
  // (they carry an application name of their own): `mode` as JSON
  // ("alwaysOn", {"times": 1}, {"skip": 2}), `data` the JSON members beside
  // "appName" ("failCommands": ["insert"], "errorCode": 2). Turned off again
  // after the test.
  void FailPoint(const std::string& mode, const std::string& data);
  // Fails `command` with `code` as often as `mode` says; only on the
  // collection `ns` ("db.coll") when one is given.
  void FailCommand(const std::string& command, int code, const std::string& mode, const std::string& ns = "");
  // Turns the fail point off; answers how often it fired.
  int64_t FailPointOff();

  // The log lines of the test, at debug level and below, from SetUp on.
  fendal::testing::LogCapture log_{log::Level::Debug};
  bool Logged(const std::string& needle) const { return log_.Logged(needle); }

  std::unique_ptr<fendal::mongo::Pool> pool_;
  std::string db_name_;
  std::string app_name_;
};

}  // namespace fendal::odm::testing
