// The catalogue objects through their contracts, against the test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <functional>

#include "dao/errors.h"
#include "model/model.h"
#include "mongo_daos/constructors.h"
#include "support/mongo_database.h"

namespace fendal::mongo {
namespace {

using odm::testing::MongoDatabaseTest;

// Checks the DAOs of the catalogue kinds: templates in depth, then tags, roles and the hat,
// chassis and device types. Records go in through Create, or through InsertRaw where a key must be
// missing or have the wrong type, and come back through the DAO or as raw documents. The template
// tests also cover failing, cancelled, concurrent and retried writes. The later tests compare the
// kinds, which differ in whether their lists show softly deleted records. Listed ids are sorted
// before they are compared, so no test depends on the order the server returns.
std::vector<std::string> IDs(const std::vector<model::Template>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.ID);
  std::sort(out.begin(), out.end());
  return out;
}

using Opt = std::optional<std::string>;
// An argument left as {} puts no condition on its field, while an empty string is a condition of
// its own: TF({}, "") asks for templates whose name is stored as empty.
dao::TemplateFilter TF(Opt created_by, Opt name = {}, Opt service = {}) {
  dao::TemplateFilter f;
  f.CreatedByUserID = std::move(created_by);
  f.Name = std::move(name);
  f.ServiceID = std::move(service);
  return f;
}

class TemplatesDAOTest : public MongoDatabaseTest {
 protected:
  void SetUp() override {
    MongoDatabaseTest::SetUp();
    // Without a pool there is nothing to build the DAO on, and going on would dereference an empty
    // pool_.
    if (!pool_) return;
    dao_ = NewTemplatesDAO(Context::Background(), *pool_).value();
  }

  // Creates a template through the DAO and returns it as Create left it. It uses EXPECT because
  // ASSERT cannot be used in a function that returns a value, so a failed create is reported and
  // the test goes on. The default empty service passes the reference check; a service that is
  // named has to be stored first.
  model::Template Stored(std::string id, std::string name, std::string service = "", std::string by = "u1") {
    model::Template t;
    t.ID = std::move(id);
    t.Name = std::move(name);
    t.ServiceID = std::move(service);
    t.CreatedByUserID = std::move(by);
    Error err = dao_->Create(Context::Background(), t);
    EXPECT_FALSE(err) << err.Text();
    return t;
  }

  std::unique_ptr<dao::TemplatesDAO> dao_;
  Context ctx_ = Context::Background();
};

TEST_F(TemplatesDAOTest, CreateAssignsAnIDAndStampsTheRecord) {
  model::Template t;
  t.Contents = "{{.x}}";
  ASSERT_FALSE(dao_->Create(ctx_, t));
  // The record was given no id, so Create made one of 20 characters and wrote it, with the
  // creation time, into the caller's record.
  EXPECT_EQ(t.ID.size(), 20u);
  EXPECT_FALSE(t.CreatedAt.IsZero());
  auto found = dao_->FindByID(ctx_, t.ID);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found->Contents, "{{.x}}");

  // The same id again: the server's duplicate-key error, unchanged.
  model::Template again;
  again.ID = t.ID;
  Error dup = dao_->Create(ctx_, again);
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.Text().find("E11000"), std::string::npos) << dup.Text();
}

TEST_F(TemplatesDAOTest, AMissingServiceIsAForeignKeyErrorAndStoresNothing) {
  model::Template t;
  // The id is set by hand so that the collection can be searched for it after the refused create.
  t.ID = "t-orphan";
  t.ServiceID = "no-such-service";
  EXPECT_TRUE(dao_->Create(ctx_, t).Is(dao::ErrForeignKeyNotFound));
  EXPECT_FALSE(Doc("templates", "t-orphan").has_value());

  InsertRaw("services", R"({"_id": "s1"})");
  Stored("t-ok", "n", "s1");
  // Starts from the stored record so that the service is the one thing wrong with the update; the
  // raw read below shows that the old reference survived.
  model::Template changed = *dao_->FindByID(ctx_, "t-ok");
  changed.ServiceID = "no-such-service";
  EXPECT_TRUE(dao_->Update(ctx_, changed).Is(dao::ErrForeignKeyNotFound));
  EXPECT_EQ(Text(Doc("templates", "t-ok")->get(), "service"), "s1");
}

TEST_F(TemplatesDAOTest, UpdateAndDeleteOfAMissingIDAreNotFound) {
  model::Template t;
  t.ID = "absent";
  EXPECT_TRUE(dao_->Update(ctx_, t).Is(dao::ErrNotFound));
  EXPECT_TRUE(dao_->DeleteSoftlyByID(ctx_, "absent", "u1").Is(dao::ErrNotFound));
  EXPECT_TRUE(dao_->FindByID(ctx_, "absent").error().Is(dao::ErrNotFound));
  // Neither the update nor the delete may create the missing document, as an upsert would.
  EXPECT_TRUE(All("templates").empty());
}

TEST_F(TemplatesDAOTest, SoftDeletedTemplatesLeaveTheListButNotTheLookUp) {
  Stored("t1", "a");
  Stored("t2", "b");
  ASSERT_FALSE(dao_->DeleteSoftlyByID(ctx_, "t1", "u-del"));
  auto first = dao_->FindByID(ctx_, "t1");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->DeletedAt.has_value());
  EXPECT_EQ(first->DeletedByUserID, "u-del");

  // A second delete succeeds and overwrites the deleter.
  ASSERT_FALSE(dao_->DeleteSoftlyByID(ctx_, "t1", "u-again"));
  EXPECT_EQ(dao_->FindByID(ctx_, "t1")->DeletedByUserID, "u-again");

  auto listed = dao_->FindAllWhere(ctx_, {}, {});
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ(IDs(*listed), std::vector<std::string>{"t2"});

  // Updating the deleted record changes what an update sets; it stays
  // deleted, whatever the record given says, and the caller holds what was
  // stored.
  model::Template edited = *dao_->FindByID(ctx_, "t1");
  // Copied before the reset below, since the caller's record is about to claim that it was not
  // deleted and the check needs the stored time.
  const model::Time deleted_at = *edited.DeletedAt;
  edited.DeletedAt.reset();
  edited.DeletedByUserID.clear();
  edited.Name = "edited";
  edited.UpdatedByUserID = "u-edit";
  ASSERT_FALSE(dao_->Update(ctx_, edited));
  EXPECT_FALSE(edited.UpdatedAt.IsZero());
  // Update puts the stored deletion fields back into the caller's record, although they were
  // cleared before the call.
  EXPECT_EQ(edited.DeletedAt, deleted_at);
  EXPECT_EQ(edited.DeletedByUserID, "u-again");
  auto stored = dao_->FindByID(ctx_, "t1");
  EXPECT_EQ(stored->Name, "edited");
  EXPECT_EQ(stored->UpdatedByUserID, "u-edit");
  EXPECT_EQ(stored->DeletedAt, deleted_at);
  EXPECT_EQ(IDs(*dao_->FindAllWhere(ctx_, {}, {})), std::vector<std::string>{"t2"});
}

TEST_F(TemplatesDAOTest, FilterConditions) {
  InsertRaw("services", R"({"_id": "s1"})");
  Stored("named", "n", "s1", "u1");
  Stored("other", "m", "s1", "u2");
  // Raw inserts decide which keys exist: "nameless" has no name key while "empty-name" has one
  // holding an empty string, and the last three documents have no service key.
  InsertRaw("templates", R"({"_id": "nameless", "service": "s1", "createdBy": "u1"})");
  InsertRaw("templates", R"({"_id": "no-service", "name": "n", "createdBy": "{{nil}}"})");
  InsertRaw("templates", R"({"_id": "empty-name", "name": "", "createdBy": "u1"})");
  InsertRaw("templates", R"({"_id": "dollar", "name": "$ne", "createdBy": "u1"})");

  struct Case {
    const char* what;
    dao::TemplateFilter filter;
    std::vector<std::string> want;
  };
  const std::string nil = dao::kNilValue;
  // The {{nil}} value depends on the field: for name and service it selects documents without the
  // key, for the creator it is compared as text. Conditions must hold together: creator u1 matches
  // dollar, empty-name, named and nameless, and name n then leaves named. The expected ids are in
  // alphabetical order because IDs sorts the result.
  const Case cases[] = {
      {"no condition", {}, {"dollar", "empty-name", "named", "nameless", "no-service", "other"}},
      {"creator", TF("u2"), {"other"}},
      {"creator {{nil}} is plain text", TF(nil), {"no-service"}},
      {"name", TF({}, "n"), {"named", "no-service"}},
      {"name {{nil}}: no name key", TF({}, nil), {"nameless"}},
      {"empty name is a value", TF({}, ""), {"empty-name"}},
      {"service {{nil}}: no service key", TF({}, {}, nil), {"dollar", "empty-name", "no-service"}},
      {"empty service matches nothing stored", TF({}, {}, ""), {}},
      {"all together", TF("u1", "n", "s1"), {"named"}},
      {"a value starting with $ stays a value", TF({}, "$ne"), {"dollar"}},
      {"an operator-looking value matches nothing", TF({}, "{\"$ne\": \"\"}"), {}},
  };
  for (const Case& c : cases) {
    auto listed = dao_->FindAllWhere(ctx_, c.filter, {});
    // A failed listing ends the test here, before the result is dereferenced; a mere mismatch lets
    // the remaining cases run.
    ASSERT_TRUE(listed.ok()) << c.what << ": " << listed.error().Text();
    EXPECT_EQ(IDs(*listed), c.want) << c.what;
  }
}

TEST_F(TemplatesDAOTest, ProjectionNamesOnlyStoredKeys) {
  Stored("t1", "n");
  // A projection is a list of key and 1. The creator was stored as "u1" by the default of Stored,
  // so its being empty here shows that fields not asked for stay unset.
  auto listed = dao_->FindAllWhere(ctx_, {}, {{"name", 1}});
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "n");
  EXPECT_TRUE((*listed)[0].CreatedByUserID.empty());

  // An operator, an unknown key and a positional path are refused with an error instead of being
  // ignored or passed on.
  for (const char* key : {"$where", "nosuchkey", "name.$"}) {
    auto refused = dao_->FindAllWhere(ctx_, {}, {{key, 1}});
    EXPECT_FALSE(refused.ok()) << key;
  }
}

TEST_F(TemplatesDAOTest, AnUndecodableDocumentFailsTheWholeListWithItsLogLine) {
  Stored("good", "n");
  // Has to be a raw insert, as Name is a string in the model and the DAO could not write a number
  // there. The readable template "good" is not returned either: the list fails as a whole.
  InsertRaw("templates", R"({"_id": "bad", "name": 42})");
  auto listed = dao_->FindAllWhere(ctx_, {}, {});
  EXPECT_FALSE(listed.ok());
  EXPECT_TRUE(Logged("Failed decoding template")) << log_.All();
}

TEST_F(TemplatesDAOTest, ACancelledContextReachesNoServer) {
  Context ctx = Context::Background().WithCancel();
  // Cancelled before the first call, so the create, the list and the look-up each return an error,
  // and the empty collection shows that the create wrote nothing.
  ctx.Cancel();
  model::Template t;
  EXPECT_TRUE(dao_->Create(ctx, t));
  EXPECT_FALSE(dao_->FindAllWhere(ctx, {}, {}).ok());
  EXPECT_FALSE(dao_->FindByID(ctx, "x").ok());
  EXPECT_TRUE(All("templates").empty());
}

TEST_F(TemplatesDAOTest, ConcurrentCreatesOfOneIDStoreOneRecord) {
  constexpr int kWriters = 16;
  std::atomic<int> stored{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; i++) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // captured by reference and stays alive until the joins below.
    writers.emplace_back([&, i] {
      model::Template t;
      t.ID = "shared";
      t.Name = "writer-" + std::to_string(i);
      // An Error is true when it holds a failure, so this counts the creates that succeeded. The
      // counter is atomic because 16 threads may add to it.
      if (!dao_->Create(ctx_, t)) stored++;
    });
  }
  // The joins must come before the count is read, as a writer still running could change it.
  for (auto& w : writers) w.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(All("templates").size(), 1u);
}

TEST_F(TemplatesDAOTest, ARetriedTransactionLeavesTheStateOfOneRun) {
  InsertRaw("services", R"({"_id": "s1"})");
  struct Case {
    const char* what;
    const char* data;
  };
  // The error labels choose the retry: TransientTransactionError makes the driver start the
  // transaction over, callback included, while UnknownTransactionCommitResult makes it send just
  // the commit again.
  const Case cases[] = {
      {"a conflict on the insert runs the whole callback again",
       R"("failCommands": ["insert"], "errorCode": 112, "errorLabels": ["TransientTransactionError"])"},
      {"an unknown commit result runs the commit again",
       R"("failCommands": ["commitTransaction"], "errorCode": 91, "errorLabels": ["UnknownTransactionCommitResult"])"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailPoint(R"({"times": 1})", c.data);
    model::Template t;
    t.ServiceID = "s1";
    // A separate name for each case, retried-0 and then retried-1, keeps the first case's template
    // out of the second case's list.
    t.Name = "retried-" + std::to_string(n++);
    Error err = dao_->Create(ctx_, t);
    // Checked before the create's result, so the fail point is switched off even when the create
    // failed and the next line ends the test.
    EXPECT_EQ(FailPointOff(), 1) << "the failure happened";
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(t.ID.size(), 20u);
    dao::TemplateFilter by_name;
    by_name.Name = t.Name;
    auto listed = dao_->FindAllWhere(ctx_, by_name, {});
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u) << "stored once";
    // The id handed to the caller must be that of the stored document. A callback that made a new
    // id on its second run without passing it back would fail here.
    EXPECT_EQ((*listed)[0].ID, t.ID);
  }
}

class TagsDAOTest : public MongoDatabaseTest {};

TEST_F(TagsDAOTest, TagsListByIDsAndHideDeleted) {
  auto tags = NewTagsDAO(Context::Background(), *pool_).value();
  const Context ctx = Context::Background();
  for (const char* id : {"a", "b", "c"}) {
    model::Tag t;
    t.ID = id;
    ASSERT_FALSE(tags->Create(ctx, t));
  }
  ASSERT_FALSE(tags->DeleteSoftlyByID(ctx, "c", "u"));
  auto ids = [&](const dao::TagFilter& f) {
    std::vector<std::string> out;
    auto listed = tags->FindAllWhere(ctx, f, {});
    // The lambda returns a value and so cannot use ASSERT; the check on the next line keeps a
    // failed result from being dereferenced.
    EXPECT_TRUE(listed.ok()) << listed.error().Text();
    if (listed.ok())
      for (const auto& t : *listed) out.push_back(t.ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids({}), (std::vector<std::string>{"a", "b"}));
  // Of the three ids, "c" is deleted and "$gt" is compared as a plain id that no tag has, which
  // leaves "b".
  EXPECT_EQ(ids(dao::TagFilter{{"b", "c", "$gt"}}), std::vector<std::string>{"b"});
  // The health check's look-up: no such tag is an answer.
  EXPECT_TRUE(tags->FindByID(ctx, "_any_").error().Is(dao::ErrNotFound));
}


// Creates "live" and "gone" through `dao`, softly deletes "gone", and lists
// with an empty filter: the ids listed, sorted.
template <class DAO>
std::vector<std::string> ListedAfterDelete(DAO& dao) {
  const Context ctx = Context::Background();
  for (const char* id : {"live", "gone"}) {
    // Each DAO interface names its own record type, which lets one template serve the six kinds;
    // it needs no more of the record than ID and DeletedAt.
    typename DAO::Record r;
    r.ID = id;
    EXPECT_FALSE(dao.Create(ctx, r));
  }
  EXPECT_FALSE(dao.DeleteSoftlyByID(ctx, "gone", "u-del"));
  auto found = dao.FindByID(ctx, "gone");
  // ok() is tested first, so a failed look-up is not dereferenced.
  EXPECT_TRUE(found.ok() && found->DeletedAt.has_value()) << "a look-up finds deleted records";
  auto listed = dao.FindAllWhere(ctx, {}, {});
  EXPECT_TRUE(listed.ok()) << listed.error().Text();
  std::vector<std::string> ids;
  if (listed.ok())
    for (const auto& r : *listed) ids.push_back(r.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class CatalogueDAOsTest : public MongoDatabaseTest {};

TEST_F(CatalogueDAOsTest, WhichCatalogueListsShowDeletedRecords) {
  const Context ctx = Context::Background();
  const std::vector<std::string> live = {"live"}, both = {"gone", "live"};
  struct Case {
    const char* collection;
    // Held as a function so that the creating and deleting happens when the loop reaches the case,
    // next to the checks on its collection.
    std::function<std::vector<std::string>()> listed;
    std::vector<std::string> want;
  };
  // Tags, roles and templates leave deleted records out of their lists; the three type kinds keep
  // them in. The DAO made inside each lambda is a temporary that lives until ListedAfterDelete has
  // returned.
  const Case cases[] = {
      {"tags", [&] { return ListedAfterDelete(*NewTagsDAO(ctx, *pool_).value()); }, live},
      {"roles", [&] { return ListedAfterDelete(*NewRolesDAO(ctx, *pool_).value()); }, live},
      {"templates", [&] { return ListedAfterDelete(*NewTemplatesDAO(ctx, *pool_).value()); }, live},
      {"hatTypes", [&] { return ListedAfterDelete(*NewHatTypesDAO(ctx, *pool_).value()); }, both},
      {"chassisTypes", [&] { return ListedAfterDelete(*NewChassisTypesDAO(ctx, *pool_).value()); }, both},
      {"deviceTypes", [&] { return ListedAfterDelete(*NewDeviceTypesDAO(ctx, *pool_).value()); }, both},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.listed(), c.want) << c.collection;
    // The deleter is stored even where the record type has no field for it.
    auto doc = Doc(c.collection, "gone");
    // Stops before doc is dereferenced below if the deleted record is missing.
    ASSERT_TRUE(doc) << c.collection;
    EXPECT_EQ(Text(doc->get(), "deletedBy"), "u-del") << c.collection;
  }
}

TEST_F(CatalogueDAOsTest, ChassisAndDeviceTypeConditions) {
  const Context ctx = Context::Background();
  auto chassis_types = NewChassisTypesDAO(ctx, *pool_).value();
  for (auto [id, type] : {std::pair{"a", "rack"}, {"b", "{{nil}}"}, {"c", "rack"}}) {
    model::ChassisType t;
    t.ID = id;
    t.Type = type;
    ASSERT_FALSE(chassis_types->Create(ctx, t));
  }
  // Has no type key at all. If {{nil}} meant "key missing" for this filter, this document would be
  // listed below in place of "b".
  InsertRaw("chassisTypes", R"({"_id": "untyped"})");
  auto ids = [](const Result<std::vector<model::ChassisType>>& listed) {
    std::vector<std::string> out;
    EXPECT_TRUE(listed.ok()) << listed.error().Text();
    if (listed.ok())
      for (const auto& t : *listed) out.push_back(t.ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  dao::ChassisTypeFilter by_type;
  by_type.Type = "rack";
  EXPECT_EQ(ids(chassis_types->FindAllWhere(ctx, by_type, {})), (std::vector<std::string>{"a", "c"}));
  by_type.Type = dao::kNilValue;  // plain text here
  EXPECT_EQ(ids(chassis_types->FindAllWhere(ctx, by_type, {})), std::vector<std::string>{"b"});
  // The type condition from the step above is still set, so both apply: "a" is among the ids but
  // has type "rack", and "b" alone remains.
  by_type.IDs = {"a", "b"};
  EXPECT_EQ(ids(chassis_types->FindAllWhere(ctx, by_type, {})), std::vector<std::string>{"b"});

  // A device type soft delete: twice succeeds, an unknown id is not found, and
  // a document that no longer decodes is still deleted.
  auto device_types = NewDeviceTypesDAO(ctx, *pool_).value();
  // The model is a number where the record has text. The delete works on the stored document
  // without decoding it, so it succeeds, and the second call replaces the deleter u1 with u2.
  InsertRaw("deviceTypes", R"({"_id": "odd", "model": 7})");
  EXPECT_FALSE(device_types->DeleteSoftlyByID(ctx, "odd", "u1"));
  EXPECT_FALSE(device_types->DeleteSoftlyByID(ctx, "odd", "u2"));
  EXPECT_EQ(Text(Doc("deviceTypes", "odd")->get(), "deletedBy"), "u2");
  EXPECT_TRUE(device_types->DeleteSoftlyByID(ctx, "nope", "u1").Is(dao::ErrNotFound));
  // The refused delete must not leave behind a new document that holds just the deletion fields.
  EXPECT_FALSE(Doc("deviceTypes", "nope").has_value());
}

}  // namespace
}  // namespace fendal::mongo
