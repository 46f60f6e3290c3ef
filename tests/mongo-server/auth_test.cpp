// SCRAM-SHA-256 on the authenticated server (FENDAL_TEST_MONGO_AUTH_URL): credentials in the URL
// log in, a wrong password or user is refused with 18, and nothing but the handshake runs before
// logging in (13).
#include <cstdlib>
#include <string>

#include "mongo_fixture.h"

namespace mongotest {
namespace {

std::string AuthUrl() {
  const char* u = std::getenv("FENDAL_TEST_MONGO_AUTH_URL");
  return u ? u : "";
}

// The URL with its user part replaced ("" drops it).
std::string WithUserInfo(const std::string& url, const std::string& userinfo) {
  const size_t scheme = url.find("://") + 3;
  const size_t at = url.find('@', scheme);
  return url.substr(0, scheme) + userinfo + url.substr(at + 1);
}

class MongoServerAuth : public MongoServerTest {
 protected:
  void SetUp() override {
    if (AuthUrl().empty()) GTEST_SKIP() << "FENDAL_TEST_MONGO_AUTH_URL is not set";
    dbname_ = "auth_" + RandomSuffix();
  }
  void TearDown() override {
    if (!AuthUrl().empty()) {
      client_ = ClientFor(AuthUrl());
      db_ = mongoc_client_get_database(client_, dbname_.c_str());
    }
    MongoServerTest::TearDown();
  }

  // A command on `db` through a client of `url`; gives the error (code 0 on success).
  static bson_error_t Run(const std::string& url, const char* db, const std::string& json) {
    mongoc_client_t* c = ClientFor(WithOptions(url, "serverSelectionTimeoutMS=2000"));
    Doc cmd = Doc::Json(json);
    bson_error_t error{};
    if (mongoc_client_command_simple(c, db, cmd.get(), nullptr, nullptr, &error)) error = bson_error_t{};
    mongoc_client_destroy(c);
    return error;
  }
};

TEST_F(MongoServerAuth, CredentialsInTheUrlLogIn) {
  bson_error_t error = Run(AuthUrl(), dbname_.c_str(), R"({"insert": "t", "documents": [{"_id": 1}]})");
  EXPECT_EQ(error.code, 0u) << error.message;
  // Every connection of a pool logs in on its own.
  mongoc_uri_t* uri = mongoc_uri_new(AuthUrl().c_str());
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_uri_destroy(uri);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_t* c = mongoc_client_pool_pop(pool);
  mongoc_collection_t* coll = mongoc_client_get_collection(c, dbname_.c_str(), "t");
  EXPECT_EQ(Ids(Find(coll, "{}")), std::vector<std::string>{"1"});
  mongoc_collection_destroy(coll);
  mongoc_client_pool_push(pool, c);
  mongoc_client_pool_destroy(pool);
}

TEST_F(MongoServerAuth, WrongCredentialsAreRefused) {
  mongoc_uri_t* uri = mongoc_uri_new(AuthUrl().c_str());
  const std::string user = mongoc_uri_get_username(uri);
  mongoc_uri_destroy(uri);
  for (const std::string& userinfo : {user + ":wrong-password", std::string("nobody:whatever")}) {
    SCOPED_TRACE(userinfo);
    bson_error_t error = Run(WithUserInfo(AuthUrl(), userinfo + "@"), "admin", R"({"ping": 1})");
    EXPECT_NE(error.code, 0u);
    EXPECT_NE(std::string(error.message).find("Authentication failed."), std::string::npos) << error.message;
  }
  // The server's own answer to an unknown user, on a connection that has not logged in.
  bson_error_t error = Run(WithUserInfo(AuthUrl(), ""), "admin",
                           R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "payload": {"$binary": {"base64":
                               "biwsbj1ub2JvZHkscj1meWtvK2QybGJiRmdPTlJ2OXFreGRhd0w=", "subType": "00"}}})");
  EXPECT_EQ(error.code, 18u) << error.message;
  EXPECT_STREQ(error.message, "Authentication failed.");
}

TEST_F(MongoServerAuth, OnlyTheHandshakeRunsBeforeLoggingIn) {
  const std::string anonymous = WithUserInfo(AuthUrl(), "");
  for (const char* open : {R"({"hello": 1})", R"({"ping": 1})", R"({"buildInfo": 1})"}) {
    EXPECT_EQ(Run(anonymous, "admin", open).code, 0u) << open;
  }
  bson_error_t error = Run(anonymous, dbname_.c_str(), R"({"find": "t"})");
  EXPECT_EQ(error.code, 13u);
  EXPECT_STREQ(error.message, "command find requires authentication");
  EXPECT_EQ(Run(anonymous, dbname_.c_str(), R"({"insert": "t", "documents": [{"_id": 1}]})").code, 13u);
  EXPECT_EQ(Run(anonymous, "admin", R"({"listDatabases": 1})").code, 13u);
}

}  // namespace
}  // namespace mongotest
