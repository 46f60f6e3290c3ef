#pragma once
// A fresh database on the test MongoDB server per test, transactions run the
// way the data-access objects run them, and raw reads of stored documents.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/context.h"
#include "model/bson_codec.h"
#include "util/error.h"

namespace fendal::odm::testing {

class MongoTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `fn` in a client session and transaction; `fn` may be called again
  // when the driver retries. Returns the error of the last attempt.
  Error InTransaction(const std::function<Error(const Context&)>& fn);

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

  // Captured log lines of the test.
  std::vector<std::string> lines_;
  bool Logged(const std::string& needle) const;

  mongoc_client_t* client_ = nullptr;
  mongoc_database_t* db_ = nullptr;
  std::string db_name_;
};

}  // namespace fendal::odm::testing
