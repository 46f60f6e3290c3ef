// Data sources and file groups through their contracts, against the test
// server.
#include <gtest/gtest.h>

#include "dao/errors.h"
#include "model/model.h"
#include "mongo_daos/constructors.h"
#include "support/mongo_database.h"
#include "unit/mongo_daos/kind_test_support.h"

namespace fendal::mongo {
namespace {

using odm::testing::MongoDatabaseTest;
using testing::ExpectLists;
using testing::ListCase;
using testing::SortedIDs;
using testing::Where;
using IDList = std::vector<std::string>;

// Checks which records the data source and file group lists select, each test building its store
// and filling it through a local make helper. Soft-deleted records must drop out of the lists yet
// stay readable by ID. The same nil value is used in both tests but acts differently: for a data
// source's name or owners it selects records without the field, while for a file group's creator
// it is plain text. The context and the nil value are shared by all tests and never changed.
const Context kCtx = Context::Background();
const std::string kNil = dao::kNilValue;

class DataSourcesDAOTest : public MongoDatabaseTest {};

TEST_F(DataSourcesDAOTest, DataSourceListConditions) {
  auto sources = NewDataSourcesDAO(kCtx, *pool_).value();
  // The team and the account must be stored first, since a data source that names an owner which
  // is not there is refused, as the orphan below shows.
  InsertRaw("teams", R"({"_id": "team1"})");
  InsertRaw("users", R"({"_id": "u1"})");
  auto make = [&](const char* id, const char* name, const char* team, const char* user) {
    model::DataSource d;
    d.ID = id;
    d.Name = name;
    d.OwnerTeamID = team;
    d.OwnerUserID = user;
    Error err = sources->Create(kCtx, d);
    ASSERT_FALSE(err) << err.Text();
  };
  make("team-a", "a", "team1", "");
  make("user-a", "a", "", "u1");
  make("user-b", "b", "", "u1");
  // Empty owners are not stored as empty texts: this record is listed under "owned by no team",
  // while filtering for an owner of "" finds nothing.
  make("nobody", "a", "", "");
  make("gone", "a", "", "u1");
  ASSERT_FALSE(sources->DeleteSoftlyByID(kCtx, "gone", "u1"));
  using F = dao::DataSourceFilter;
  // Conditions hold together: the name "a" alone fits team-a, user-a and nobody, and adding the
  // account u1 leaves user-a. The record "gone" fits as well but is deleted.
  const ListCase<F> cases[] = {
      {"live ones", {}, {"nobody", "team-a", "user-a", "user-b"}},
      {"owned by no team", Where<F>([&](F& f) { f.OwnerTeamID = kNil; }), {"nobody", "user-a", "user-b"}},
      {"no name: none stored here lacks one", Where<F>([&](F& f) { f.Name = kNil; }), {}},
      {"name and owning account", Where<F>([&](F& f) { f.Name = "a"; f.OwnerUserID = "u1"; }), {"user-a"}},
      {"owning team", Where<F>([&](F& f) { f.OwnerTeamID = "team1"; }), {"team-a"}},
      {"an empty owner is a value", Where<F>([&](F& f) { f.OwnerUserID = ""; }), {}},
  };
  ExpectLists(cases, [&](const F& f) { return sources->FindAllWhere(kCtx, f, {}); });
  EXPECT_TRUE(sources->FindByID(kCtx, "gone")->DeletedAt.has_value());

  model::DataSource orphan;
  orphan.OwnerTeamID = "no-such-team";
  EXPECT_TRUE(sources->Create(kCtx, orphan).Is(dao::ErrForeignKeyNotFound));
}

class FileGroupsDAOTest : public MongoDatabaseTest {};

TEST_F(FileGroupsDAOTest, FileGroupListsByCreatorAndDropMissingFiles) {
  auto groups = NewFileGroupsDAO(kCtx, *pool_).value();
  // Only f1 exists. Each group is created with f1 and an unknown file, and the stored list must
  // keep just f1.
  InsertRaw("fs.files", R"({"_id": "f1", "filename": "a", "length": 1})");
  auto make = [&](const char* id, const char* by) {
    model::FileGroup g;
    g.ID = id;
    g.CreatedByUserID = by;
    g.FileInfoIDs = IDList{"f1", "no-such-file"};
    ASSERT_FALSE(groups->Create(kCtx, g));
  };
  make("g1", "u1");
  // This creator is literally the nil text, so that the filter below has a record to match.
  make("g2", "{{nil}}");
  make("gone", "u1");
  ASSERT_FALSE(groups->DeleteSoftlyByID(kCtx, "gone", "u1"));
  EXPECT_EQ(List(Doc("fileGroups", "g1")->get(), "fileInfos"), IDList{"f1"});
  EXPECT_EQ(SortedIDs(groups->FindAllWhere(kCtx, {}, {})), (IDList{"g1", "g2"}));
  EXPECT_EQ(SortedIDs(groups->FindAllWhere(kCtx, {.CreatedByUserID = "u1"}, {})), IDList{"g1"});
  EXPECT_EQ(SortedIDs(groups->FindAllWhere(kCtx, {.CreatedByUserID = kNil}, {})), IDList{"g2"});
  EXPECT_TRUE(groups->FindByID(kCtx, "gone")->DeletedAt.has_value());
}

}  // namespace
}  // namespace fendal::mongo
