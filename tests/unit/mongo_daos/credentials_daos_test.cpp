// API keys, SSH keys and linked accounts through their contracts, against the
// test server: each credential stored once (deleted ones included, also under
// concurrent writers), the look-ups that see deleted keys, the lists'
// conditions, and a link kept in its account's list.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "dao/errors.h"
#include "model/model.h"
#include "mongo_daos/constructors.h"
#include "mongo/errors.h"
#include "mongo/indexes.h"
#include "support/mongo_database.h"
#include "unit/mongo_daos/dao_test_tables.h"

namespace fendal::mongo {
namespace {

using odm::testing::MongoDatabaseTest;
using testing::ExpectIndexes;
using testing::ExpectListed;

// Exercises three credential stores over one pool, built by the fixture together with two seeded
// accounts. The builders set the fields that the unique indexes, the account reference and the
// list conditions work on, and leave most of the rest at their defaults. Tests write through the
// stores and then read back either through them or as raw documents, so that what was stored is
// checked apart from how the stores decode it. Two helpers from the shared tables header compare
// declared indexes and run filter cases. An Error reads as true when something failed, which is
// why success is asserted with ASSERT_FALSE.
model::ApiKey Key(std::string id, std::string key, std::string by = "u1") {
  model::ApiKey k;
  k.ID = std::move(id);
  k.Key = std::move(key);
  k.CreatedByUserID = std::move(by);
  return k;
}

model::SshKey Ssh(std::string id, std::string fingerprint, std::string public_key, std::string by = "u1") {
  model::SshKey k;
  k.ID = std::move(id);
  k.Fingerprint = std::move(fingerprint);
  k.PublicKey = std::move(public_key);
  k.CreatedByUserID = std::move(by);
  return k;
}

// The email is the same for every link; LinkFollowsItsAccount reads it back after the soft delete
// to show that the nested identity is still stored.
model::LinkedAccount Link(std::string id, std::string user, std::string idp, std::string by = "u1") {
  model::LinkedAccount l;
  l.ID = std::move(id);
  l.UserID = std::move(user);
  l.IdentityProvider = std::move(idp);
  l.CreatedByUserID = std::move(by);
  l.Identity.Email = "someone@idp";
  return l;
}

class CredentialsDAOsTest : public MongoDatabaseTest {
 protected:
  // The base set-up has to come first because it provides pool_, which the constructors
  // dereference. Without a pool the three stores stay null.
  void SetUp() override {
    MongoDatabaseTest::SetUp();
    if (!pool_) return;
    api_keys_ = NewApiKeysDAO(ctx_, *pool_).value();
    ssh_keys_ = NewSshKeysDAO(ctx_, *pool_).value();
    links_ = NewLinkedAccountsDAO(ctx_, *pool_).value();
    // Creating a link fails with ErrForeignKeyNotFound when its account is not stored, so both
    // accounts that the links use are put in here.
    for (const char* id : {"u1", "u2"}) InsertRaw("users", std::string(R"({"_id": ")") + id + R"("})");
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<dao::ApiKeysDAO> api_keys_;
  std::unique_ptr<dao::SshKeysDAO> ssh_keys_;
  std::unique_ptr<dao::LinkedAccountsDAO> links_;
};

TEST_F(CredentialsDAOsTest, IndexesAsDeclared) {
  // The fixture has only built the stores at this point, so the indexes must exist before any
  // write. A trailing true means unique; entries without it must not be unique. The compound
  // user_2 is unique while user_1 and idp_1 are not: an account may have many links and so may a
  // provider, but each pair only one. Further indexes in a collection would not fail this check.
  ExpectIndexes(*pool_, {
                            {"apiKeys", "createdBy_1", {"createdBy"}},
                            {"apiKeys", "deletedAt_1", {"deletedAt"}},
                            {"apiKeys", "key_1", {"key"}, true},
                            {"sshKeys", "createdBy_1", {"createdBy"}},
                            {"sshKeys", "deletedAt_1", {"deletedAt"}},
                            {"sshKeys", "fingerprint_1", {"fingerprint"}, true},
                            {"sshKeys", "publicKey_1", {"publicKey"}, true},
                            {"linkedAccounts", "createdBy_1", {"createdBy"}},
                            {"linkedAccounts", "deletedAt_1", {"deletedAt"}},
                            {"linkedAccounts", "idp_1", {"idp"}},
                            {"linkedAccounts", "user_1", {"user"}},
                            {"linkedAccounts", "user_2", {"user", "idp"}, true},
                        });
}

// A stored document that does not decode fails the whole list, logged with
// the kind's own text.
TEST_F(CredentialsDAOsTest, UndecodableDocumentsFailTheList) {
  // Raw inserts get round the stores, which take typed records. The number 5 stands where a text
  // is expected, and none of the documents has deletedAt, so the empty filters below do select
  // them.
  InsertRaw("apiKeys", R"({"_id": "bad", "description": 5})");
  InsertRaw("sshKeys", R"({"_id": "bad", "name": 5})");
  InsertRaw("linkedAccounts", R"({"_id": "bad", "idp": 5})");
  EXPECT_FALSE(api_keys_->FindAllWhere(ctx_, {}, {}).ok());
  EXPECT_TRUE(Logged(R"(msg="Failed decoding API Key")"));
  EXPECT_FALSE(ssh_keys_->FindAllWhere(ctx_, {}, {}).ok());
  EXPECT_TRUE(Logged(R"(msg="Failed decoding SSH Key")"));
  EXPECT_FALSE(links_->FindAllWhere(ctx_, {}, {}).ok());
  EXPECT_TRUE(Logged(R"(msg="Failed decoding linked account")"));
}

// A second record repeating a stored credential is refused by the database,
// also when the first was deleted; the error names the index.
TEST_F(CredentialsDAOsTest, EachCredentialIsStoredOnce) {
  // The steps are held as functions so that nothing runs while the table is built; the loop
  // decides when each write happens.
  struct Case {
    const char* name;
    std::function<Error()> first, second;
    std::function<Error()> delete_first;  // empty: the first stays live
    const char* index;                    // nullptr: the second is stored
  };
  // Each closure keeps its own copy of the record, since the parameter is gone once the outer
  // lambda returns. It is mutable because Create takes a record it may change, as it does when it
  // fills in an ID.
  auto key = [&](model::ApiKey k) { return [&, k]() mutable { return api_keys_->Create(ctx_, k); }; };
  auto ssh = [&](model::SshKey k) { return [&, k]() mutable { return ssh_keys_->Create(ctx_, k); }; };
  auto link = [&](model::LinkedAccount l) { return [&, l]() mutable { return links_->Create(ctx_, l); }; };
  // The id is captured by value for the same reason: a reference to the parameter would dangle by
  // the time the loop calls the function.
  auto drop_key = [&](const char* id) { return [&, id] { return api_keys_->DeleteSoftlyByID(ctx_, id, "u1"); }; };
  auto drop_ssh = [&](const char* id) { return [&, id] { return ssh_keys_->DeleteSoftlyByID(ctx_, id, "u1"); }; };
  auto drop_link = [&](const char* id) { return [&, id] { return links_->DeleteSoftlyByID(ctx_, id, "u1"); }; };
  // All cases share one database and nothing is cleared between them, so every case uses its own
  // ids and credentials. Where a record has two unique fields only one is repeated: s3 and s4
  // share pk3 but have fp3 and fp4, so the refusal can come only from publicKey_1. The last two
  // cases repeat one half of the account and provider pair, which is allowed.
  const std::vector<Case> cases = {
      {"key text", key(Key("k1", "secret")), key(Key("k2", "secret")), {}, "key_1"},
      {"key text, first deleted", key(Key("k3", "s3")), key(Key("k4", "s3")), drop_key("k3"), "key_1"},
      {"fingerprint", ssh(Ssh("s1", "fp1", "pk1")), ssh(Ssh("s2", "fp1", "pk2")), {}, "fingerprint_1"},
      {"public key, first deleted", ssh(Ssh("s3", "fp3", "pk3")), ssh(Ssh("s4", "fp4", "pk3")), drop_ssh("s3"),
       "publicKey_1"},
      {"account and provider", link(Link("l1", "u1", "github")), link(Link("l2", "u1", "github")), {}, "user_2"},
      {"account and provider, first deleted", link(Link("l3", "u2", "gitlab")), link(Link("l4", "u2", "gitlab")),
       drop_link("l3"), "user_2"},
      {"one account, two providers", link(Link("l5", "u2", "google")), link(Link("l6", "u2", "apple")), {}, nullptr},
      {"one provider, two accounts", link(Link("l7", "u1", "azure")), link(Link("l8", "u2", "azure")), {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.first());
    if (c.delete_first) {
      ASSERT_FALSE(c.delete_first());
    }
    Error err = c.second();
    if (!c.index) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsDuplicateKeyError(err)) << err.Text();
    // Being a duplicate is not enough: a clash on _id would pass the check above as well, so the
    // index name is looked for in the server's message.
    EXPECT_NE(err.Text().find(std::string("index: ") + c.index), std::string::npos) << err.Text();
  }
  // An update into a stored key text is refused as well, and changes nothing.
  model::ApiKey k = *api_keys_->FindByID(ctx_, "k1");
  // The live record k1 is turned into an update of k3, which an earlier case soft-deleted. Its new
  // text "secret" is still held by k1, so the unique index refuses the write and k3 keeps "s3".
  k.ID = "k3";
  k.Key = "secret";
  k.UpdatedByUserID = "u1";
  EXPECT_TRUE(IsDuplicateKeyError(api_keys_->Update(ctx_, k)));
  EXPECT_EQ(Text(Doc("apiKeys", "k3")->get(), "key"), "s3");
}

// Of many writers of one credential at the same time exactly one succeeds.
TEST_F(CredentialsDAOsTest, ConcurrentCreatesOfOneCredentialStoreOne) {
  constexpr int kWriters = 16;
  struct Case {
    const char* name;
    // Takes the writer's number, which only the SSH key case uses.
    std::function<Error(int)> create;
    const char* coll;
  };
  const std::vector<Case> cases = {
      {"key text", [&](int) { model::ApiKey k = Key("", "shared"); return api_keys_->Create(ctx_, k); }, "apiKeys"},
      {"fingerprint",
       [&](int i) {
         // The public keys differ from writer to writer, pk-0 to pk-15, so that the writers can
         // collide on the fingerprint alone.
         model::SshKey k = Ssh("", "shared-fp", "pk-" + std::to_string(i));
         return ssh_keys_->Create(ctx_, k);
       },
       "sshKeys"},
      {"account and provider",
       [&](int) { model::LinkedAccount l = Link("", "u1", "shared-idp"); return links_->Create(ctx_, l); },
       "linkedAccounts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The threads only count, and the expectations are checked after the join. A failure other
    // than a duplicate is counted separately, so that a writer lost to some transient error does
    // not pass as a proper refusal.
    std::atomic<int> stored{0}, other_failures{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        Error err = c.create(i);
        if (!err) ++stored;
        else if (!IsDuplicateKeyError(err)) ++other_failures;
      });
    // The threads hold references to c and to the counters, so all must end before the counters
    // are read and this round's variables go away.
    for (auto& t : writers) t.join();
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(other_failures.load(), 0);
    // Counts raw documents, which would also show a record left behind by a writer that was told
    // it had failed. Each case has a collection to itself, so one is the right number every time.
    EXPECT_EQ(All(c.coll).size(), 1u);
  }
  // The one link is in its account's list once.
  EXPECT_EQ(List(Doc("users", "u1")->get(), "linkedAccounts")->size(), 1u);
}

TEST_F(CredentialsDAOsTest, LookUpsSeeDeletedKeysListsDoNot) {
  model::ApiKey k = Key("k1", "the-key");
  ASSERT_FALSE(api_keys_->Create(ctx_, k));
  model::SshKey s = Ssh("s1", "SHA256:abc", "ssh-ed25519 AAAA");
  ASSERT_FALSE(ssh_keys_->Create(ctx_, s));
  // Deleted by u2 although created by u1, so that the check of DeletedByUserID cannot be met by
  // the creator's id.
  ASSERT_FALSE(api_keys_->DeleteSoftlyByID(ctx_, "k1", "u2"));
  ASSERT_FALSE(ssh_keys_->DeleteSoftlyByID(ctx_, "s1", "u2"));

  auto by_key = api_keys_->FindByKey(ctx_, "the-key");
  ASSERT_TRUE(by_key.ok()) << by_key.error().Text();
  EXPECT_EQ(by_key->ID, "k1");
  EXPECT_EQ(by_key->DeletedByUserID, "u2");
  auto by_fp = ssh_keys_->FindByFingerprint(ctx_, "SHA256:abc");
  ASSERT_TRUE(by_fp.ok()) << by_fp.error().Text();
  EXPECT_EQ(by_fp->ID, "s1");
  EXPECT_TRUE(by_fp->DeletedAt.has_value());

  // The filter holds the very text that FindByKey just found, so the empty list can only come from
  // the deletion.
  dao::ApiKeyFilter key_filter;
  key_filter.PrivateKey = "the-key";
  EXPECT_TRUE(api_keys_->FindAllWhere(ctx_, key_filter, {})->empty());
  dao::SshKeyFilter ssh_filter;
  ssh_filter.CreatedByUserID = "u1";
  EXPECT_TRUE(ssh_keys_->FindAllWhere(ctx_, ssh_filter, {})->empty());
  EXPECT_TRUE(api_keys_->FindByID(ctx_, "k1")->DeletedAt.has_value());

  // The key text is compared with its case: "THE-KEY" does not find "the-key".
  EXPECT_TRUE(api_keys_->FindByKey(ctx_, "THE-KEY").error().Is(dao::ErrNotFound));
  EXPECT_TRUE(ssh_keys_->FindByFingerprint(ctx_, "none").error().Is(dao::ErrNotFound));
  // Deleting or updating an id that is not stored reports ErrNotFound instead of quietly changing
  // nothing.
  EXPECT_TRUE(api_keys_->DeleteSoftlyByID(ctx_, "none", "u1").Is(dao::ErrNotFound));
  model::SshKey missing = Ssh("none", "f", "p");
  EXPECT_TRUE(ssh_keys_->Update(ctx_, missing).Is(dao::ErrNotFound));
}

TEST_F(CredentialsDAOsTest, ListConditionsCompareTextsExactly) {
  // The loop variable is a copy because Create needs a record it can modify. The third key's text
  // starts like a query operator and must still be matched as text.
  for (auto k : {Key("k1", "a", "u1"), Key("k2", "b", "u2"), Key("k3", "$gt", "u1")})
    ASSERT_FALSE(api_keys_->Create(ctx_, k));
  for (auto s : {Ssh("s1", "f1", "p1", "u1"), Ssh("s2", "f2", "p2", "u2")})
    ASSERT_FALSE(ssh_keys_->Create(ctx_, s));
  // An account whose id is literally this text has to exist, or creating l3 would fail on its
  // account reference.
  InsertRaw("users", R"({"_id": "{{nil}}"})");
  for (auto l : {Link("l1", "u1", "github", "u1"), Link("l2", "u2", "github", "u1"), Link("l3", "{{nil}}", "x", "u2")})
    ASSERT_FALSE(links_->Create(ctx_, l));

  using KF = dao::ApiKeyFilter;
  // Conditions are joined with "and": k2 has the text "b" but belongs to u2, so asking for u1 and
  // "b" lists nothing. ExpectListed sorts the ids it finds, so the expected ones must be written
  // in sorted order.
  ExpectListed<dao::ApiKeysDAO, KF>(*api_keys_, {
      {"by creator", [](KF& f) { f.CreatedByUserID = "u1"; }, {"k1", "k3"}},
      {"by text", [](KF& f) { f.PrivateKey = "b"; }, {"k2"}},
      {"text that looks like an operator", [](KF& f) { f.PrivateKey = "$gt"; }, {"k3"}},
      {"by creator and text", [](KF& f) { f.CreatedByUserID = "u1", f.PrivateKey = "b"; }, {}},
  });
  using SF = dao::SshKeyFilter;
  ExpectListed<dao::SshKeysDAO, SF>(*ssh_keys_, {
      {"by creator", [](SF& f) { f.CreatedByUserID = "u2"; }, {"s2"}},
      {"nothing set", [](SF&) {}, {"s1", "s2"}},
  });
  using LF = dao::LinkedAccountFilter;
  // The links' accounts and creators differ on purpose: u2 is the account of l2 but the creator of
  // l3, so a filter that mixed up the two fields would list the wrong link. In the last case the
  // nil value is compared as an ordinary account id and does not mean "no account".
  ExpectListed<dao::LinkedAccountsDAO, LF>(*links_, {
      {"by account", [](LF& f) { f.UserID = "u2"; }, {"l2"}},
      {"by provider", [](LF& f) { f.IdentityProvider = "github"; }, {"l1", "l2"}},
      {"by creator", [](LF& f) { f.CreatedByUserID = "u2"; }, {"l3"}},
      {"{{nil}} names an account", [](LF& f) { f.UserID = dao::kNilValue; }, {"l3"}},
  });
}

// A link is listed by its account: added on create, moved when the account
// changes, taken out when the link is deleted.
TEST_F(CredentialsDAOsTest, LinkFollowsItsAccount) {
  // The empty ID is replaced by Create, which writes the generated one into l; the steps below
  // rely on it.
  model::LinkedAccount l = Link("", "u1", "github");
  ASSERT_FALSE(links_->Create(ctx_, l));
  EXPECT_EQ(l.ID.size(), 20u);
  // Reads the raw account document, which must exist. A list that is absent counts as empty, so
  // the checks accept either form.
  auto accounts = [&](const char* user) {
    return List(Doc("users", user)->get(), "linkedAccounts").value_or(std::vector<std::string>{});
  };
  EXPECT_EQ(accounts("u1"), std::vector<std::string>{l.ID});

  // The update must change three documents: the link itself, the list of u1 that loses the id and
  // the list of u2 that gains it.
  l.UserID = "u2";
  l.UpdatedByUserID = "u2";
  ASSERT_FALSE(links_->Update(ctx_, l));
  EXPECT_TRUE(accounts("u1").empty());
  EXPECT_EQ(accounts("u2"), std::vector<std::string>{l.ID});
  EXPECT_EQ(Text(Doc("linkedAccounts", l.ID)->get(), "updatedBy"), "u2");

  // Only the entry in the account's list goes away. The link's document stays and can still be
  // found by ID with its identity intact.
  ASSERT_FALSE(links_->DeleteSoftlyByID(ctx_, l.ID, "u2"));
  EXPECT_TRUE(accounts("u2").empty());
  auto deleted = links_->FindByID(ctx_, l.ID);
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_EQ(deleted->Identity.Email, "someone@idp");
  EXPECT_TRUE(deleted->DeletedAt.has_value());

  model::LinkedAccount orphan = Link("", "no-such-account", "github");
  EXPECT_TRUE(links_->Create(ctx_, orphan).Is(dao::ErrForeignKeyNotFound));
}

}  // namespace
}  // namespace fendal::mongo
