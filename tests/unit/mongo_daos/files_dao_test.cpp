// Stored files in GridFS against the test MongoDB server: round trips of the
// sizes around a chunk, the layout other drivers read, lists by every filter
// field, and uploads that fail part way, which leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dao/errors.h"
#include "log/logger.h"
#include "model/automation.h"
#include "mongo/cursor.h"
#include "mongo_daos/constructors.h"
#include "mongo/gridfs.h"
#include "support/mongo_database.h"
#include "support/patterned_bytes.h"
#include "util/md5.h"

namespace fendal::mongo {
namespace {

// The same size and seed give the same bytes, so a test can build the expected contents again
// instead of keeping them, as the last download check of the chunk test does with seed 6.
model::Bytes Pattern(size_t n, uint32_t seed) { return fendal::testing::PatternedBytes<model::Bytes>(n, seed); }

// A record with just an id and a name. An empty id asks the store to make one, which it writes
// back into the record.
model::FileInfo Named(std::string id, std::string name) {
  model::FileInfo info;
  info.ID = std::move(id);
  info.Filename = std::move(name);
  return info;
}

class FilesDAOTest : public odm::testing::MongoDatabaseTest {
 protected:
  void SetUp() override {
    MongoDatabaseTest::SetUp();
    // The base class leaves the pool null when there is no database to work with; stopping here
    // keeps the dereference below from touching a null pointer, and dao_ then stays null.
    if (!pool_) return;
    dao_ = NewFilesDAO(Context::Background(), *pool_).value();
    // The tests look for log lines by their text, so the level is lowered as far as it goes and no
    // line is filtered out before they can see it.
    log::SetLevel(log::Level::Trace);
  }

  // Reads the raw documents over a connection of its own, past the DAO, so that a check does not
  // depend on the code it checks. An empty id_key leaves the filter empty, which matches the whole
  // collection. A failed query is reported as a test failure and gives an empty list.
  std::vector<model::BsonDoc> Find(std::string_view coll, const std::string& id_key, const std::string& id) {
    Conn conn = Connect();
    Bson filter, opts;
    if (!id_key.empty()) filter.Text(id_key, id);
    std::vector<model::BsonDoc> out;
    auto cursor = conn.Find(coll, filter, opts);
    EXPECT_TRUE(cursor.ok()) << cursor.error().Text();
    if (!cursor.ok()) return out;
    Error err = ForEach(conn.ctx(), std::move(*cursor), [&](const bson_t* doc) {
      // The cursor's document is valid only until the cursor moves on, so each one is copied, and
      // the copy belongs to the returned list.
      out.emplace_back(bson_copy(doc));
      return Error();
    });
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
  // Counts the chunks filed under exactly this id. Chunks that a running or broken upload keeps
  // under another id do not show here, but they do in Everything().
  size_t Chunks(const std::string& id) { return Find(gridfs::kChunksCollection, "files_id", id).size(); }
  size_t FilesDocs(const std::string& id) { return Find(gridfs::kFilesCollection, "_id", id).size(); }
  // Every chunk and files document of the bucket.
  std::pair<size_t, size_t> Everything() {
    return {Find(gridfs::kChunksCollection, "", "").size(), Find(gridfs::kFilesCollection, "", "").size()};
  }

  // Stores a file that a test needs as its starting point and returns the record as Create left
  // it, with the id filled in. A failure is reported but does not stop the test.
  model::FileInfo Store(const std::string& id, const std::string& name, const model::Bytes& contents) {
    model::FileInfo info = Named(id, name);
    Error err = dao_->Create(Context::Background(), info, contents);
    EXPECT_FALSE(err) << name << ": " << err.Text();
    return info;
  }

  // The whole contents through a download; `pieces` counts those handed
  // out before the end or a failure.
  Result<model::Bytes> ReadBack(const std::string& id, size_t* pieces = nullptr,
                                const std::function<void()>& after_first = nullptr) {
    // An unknown id already fails here, before a piece is asked for, so `pieces` keeps the value
    // the caller gave it.
    auto download = dao_->StartDownload(Context::Background(), id);
    if (!download.ok()) return download.error();
    model::Bytes out;
    for (size_t n = 0;; ++n) {
      // Set before each call of Next, so it holds the number of pieces already received whichever
      // way the loop ends: a failure on the fifth call leaves 4.
      if (pieces) *pieces = n;
      auto piece = (*download)->Next(Context::Background());
      if (!piece.ok()) return piece.error();
      // An empty piece marks the end. A file of size 0 gives it on the first call, and after_first
      // then does not run.
      if (piece->empty()) return out;
      out.insert(out.end(), piece->begin(), piece->end());
      // Runs between the first and the second call of Next, which lets a test change the stored
      // chunks while the download is open.
      if (n == 0 && after_first) after_first();
    }
  }

  // What libmongoc's own bucket reads for that id: proof that other drivers
  // and tools see the same file.
  model::Bytes ReadWithDriverBucket(const std::string& id) {
    Conn conn = Connect();
    bson_error_t e;
    // Without options the driver uses its default bucket name and settings, so the read succeeds
    // only if the DAO stores files where other clients look by default.
    mongoc_gridfs_bucket_t* bucket = mongoc_gridfs_bucket_new(conn.database(), nullptr, nullptr, &e);
    EXPECT_NE(bucket, nullptr) << e.message;
    if (!bucket) return {};
    bson_value_t fid;
    fid.value_type = BSON_TYPE_UTF8;
    // The value type wants a mutable pointer although the id is just read here. It borrows the
    // string's memory, so `id` has to outlive the calls that use it.
    fid.value.v_utf8.str = const_cast<char*>(id.c_str());
    fid.value.v_utf8.len = static_cast<uint32_t>(id.size());
    model::Bytes out;
    mongoc_stream_t* down = mongoc_gridfs_bucket_open_download_stream(bucket, &fid, &e);
    EXPECT_NE(down, nullptr) << e.message;
    if (down) {
      uint8_t buf[65536];
      ssize_t n;
      while ((n = mongoc_stream_read(down, buf, sizeof buf, 1, 0)) > 0) out.insert(out.end(), buf, buf + n);
      // The loop stops at 0 for the end and at a negative count for an error alike. Asking the
      // stream tells them apart; otherwise a broken read would look like a short file.
      EXPECT_FALSE(mongoc_gridfs_bucket_stream_error(down, &e)) << e.message;
      // The stream works on the bucket, so it is destroyed first.
      mongoc_stream_destroy(down);
    }
    mongoc_gridfs_bucket_destroy(bucket);
    return out;
  }

  std::unique_ptr<dao::FilesDAO> dao_;
};

TEST_F(FilesDAOTest, RoundTripsAroundTheChunkSize) {
  // No chunk at all, a chunk of one byte, one byte more than a full chunk, and a file of many
  // chunks: 0, 1, 2 and 77 chunks of 261120 bytes.
  const size_t sizes[] = {0, 1, 261121, 20 * 1000 * 1000};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const model::Bytes contents = Pattern(size, static_cast<uint32_t>(size));
    // BSON dates hold whole milliseconds. Without the cut, a file stored within the same
    // millisecond could seem older than this moment, and the comparison below would fail now and
    // then.
    const model::Time before = model::Time::Now().TruncatedToMillis();
    model::FileInfo info = Named("", "f" + std::to_string(size) + ".bin");
    // A time far in the past, to tell the caller's value from the one that is stored: the record
    // keeps it, while the stored file carries the time of the upload.
    info.CreatedAt = model::Time::FromUnix(1000);
    ASSERT_FALSE(dao_->Create(Context::Background(), info, contents));
    // A new id and the size in the caller's record; its creation time as given.
    EXPECT_EQ(info.ID.size(), 20u);
    EXPECT_EQ(info.Size, size);
    EXPECT_EQ(info.CreatedAt, model::Time::FromUnix(1000));

    auto found = dao_->FindByID(Context::Background(), info.ID);
    ASSERT_TRUE(found.ok()) << found.error().Text();
    EXPECT_EQ(found->ID, info.ID);
    EXPECT_EQ(found->Filename, info.Filename);
    EXPECT_EQ(found->Size, size);
    EXPECT_GE(found->CreatedAt, before);
    EXPECT_LE(found->CreatedAt, model::Time::Now());

    auto back = ReadBack(info.ID);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(back->size(), size);
    EXPECT_TRUE(*back == contents);
    // The DAO's own download could share a mistake with its upload and still give the right bytes;
    // the driver's reader would not.
    EXPECT_TRUE(ReadWithDriverBucket(info.ID) == contents);

    auto files = Find(gridfs::kFilesCollection, "_id", info.ID);
    ASSERT_EQ(files.size(), 1u);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, files[0].get(), "length"));
    // The length is a 64-bit integer even for size 0 or 1, where a smaller type would hold it.
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64);
    EXPECT_EQ(bson_iter_int64(&it), static_cast<int64_t>(size));
    ASSERT_TRUE(bson_iter_init_find(&it, files[0].get(), "chunkSize"));
    EXPECT_EQ(bson_iter_as_int64(&it), 261120);
    bson_iter_t md5;
    // The iterator has already moved inside the document, so it starts again from the root before
    // it follows the dotted path into the metadata.
    ASSERT_TRUE(bson_iter_init(&it, files[0].get()) && bson_iter_find_descendant(&it, "metadata.md5", &md5));
    it = md5;
    ASSERT_TRUE(BSON_ITER_HOLDS_BINARY(&it));
    bson_subtype_t subtype;
    uint32_t len;
    const uint8_t* digest;
    // The digest is not copied: the pointer leads into files[0], which has to stay alive until the
    // comparison is done.
    bson_iter_binary(&it, &subtype, &len, &digest);
    EXPECT_EQ(subtype, BSON_SUBTYPE_BINARY);
    EXPECT_TRUE(model::Bytes(digest, digest + len) == MD5Digest(contents));
    // Division rounded up: 261121 + 261119 = 522240, which is exactly 2 chunks, while size 0 gives
    // 261119 / 261120 = 0, so an empty file has a files document but no chunk.
    EXPECT_EQ(Chunks(info.ID), (size + 261119) / 261120);
  }
}

TEST_F(FilesDAOTest, KeepsAGivenID) {
  model::FileInfo info = Store("my-own-id", "a.txt", {'h', 'e', 'l', 'l', 'o'});
  // The 20-character id is made just for a record without one; an id that the caller sets is
  // stored and returned unchanged.
  EXPECT_EQ(info.ID, "my-own-id");
  auto found = dao_->FindByID(Context::Background(), "my-own-id");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found->Filename, "a.txt");
  EXPECT_EQ(found->Size, 5u);
}

TEST_F(FilesDAOTest, ListsByEveryFilterField) {
  // The third is 300000 bytes, more than one chunk, so f4 differs from the others in length as
  // well as in contents and name.
  const model::Bytes abc = {'a', 'b', 'c'}, xyz = {'x', 'y', 'z'}, longer = Pattern(300000, 7);
  Store("f1", "a.txt", abc);
  Store("f2", "", abc);
  Store("f3", "a.txt", xyz);
  Store("f4", "$ne", longer);
  struct Case {
    const char* name;
    // Fills in a fresh filter, so a field that a case does not touch stays unset and must not
    // narrow the list. An unset name differs from an empty one: the empty name finds f2, which is
    // stored with exactly that name, while empty contents filter nothing.
    std::function<void(dao::FileInfoFilter&)> set;
    std::vector<std::string> ids;
  };
  using Filter = dao::FileInfoFilter;
  // The ids a filter names need not exist: "nope" is passed over without an error. Fields set
  // together must all match: f1 and f2 share their contents and length, and the name leaves f1.
  // When both hash and contents are given, the hash alone is used, so f3 is found although the
  // contents are those of f1. A name such as "$ne" has to reach the server as a plain value, not
  // as a query operator.
  const std::vector<Case> cases = {
      {"empty filter", [](Filter&) {}, {"f1", "f2", "f3", "f4"}},
      {"ids", [](Filter& f) { f.IDs = {"f3", "f1", "nope"}; }, {"f1", "f3"}},
      {"contents", [&](Filter& f) { f.Contents = abc; }, {"f1", "f2"}},
      {"empty contents", [](Filter& f) { f.Contents = {}; }, {"f1", "f2", "f3", "f4"}},
      {"hash decides over contents", [&](Filter& f) { f.Contents = abc, f.Hash = MD5Digest("xyz"); }, {"f3"}},
      {"empty name", [](Filter& f) { f.Filename = ""; }, {"f2"}},
      {"name", [](Filter& f) { f.Filename = "a.txt"; }, {"f1", "f3"}},
      {"name that looks like an operator", [](Filter& f) { f.Filename = "$ne"; }, {"f4"}},
      {"length", [](Filter& f) { f.Length = 3; }, {"f1", "f2", "f3"}},
      {"all together",
       [&](Filter& f) { f.Contents = abc, f.Filename = "a.txt", f.IDs = {"f1", "f2"}, f.Length = 3; },
       {"f1"}},
  };
  for (const Case& c : cases) {
    Filter filter;
    c.set(filter);
    auto found = dao_->FindAllWhere(Context::Background(), filter);
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().Text();
    std::vector<std::string> ids;
    for (const auto& f : *found) ids.push_back(f.ID);
    // The order of the list is not part of what is tested, so the ids are sorted to match the
    // sorted expectations.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST_F(FilesDAOTest, MissingFiles) {
  auto found = dao_->FindByID(Context::Background(), "nothing");
  ASSERT_FALSE(found.ok());
  // A lookup of the metadata answers with the DAO layer's error, but a download and a deletion of
  // the same id answer with the GridFS one, so callers have to test for the error of the method
  // they use.
  EXPECT_TRUE(found.error().Is(dao::ErrNotFound));
  EXPECT_TRUE(Logged("msg=\"Document not found\""));
  EXPECT_TRUE(Logged("FindFileInfoByID()"));
  EXPECT_TRUE(Logged("id=nothing"));

  auto contents = ReadBack("nothing");
  ASSERT_FALSE(contents.ok());
  EXPECT_TRUE(contents.error().Is(gridfs::ErrFileNotFound));
  // The text a download of an unknown file answers with.
  EXPECT_EQ(contents.error().Text(), "file with given parameters not found");
  EXPECT_TRUE(Logged("level=error msg=\"Failed opening download stream\""));

  EXPECT_TRUE(dao_->DeleteByID(Context::Background(), "nothing").Is(gridfs::ErrFileNotFound));
  EXPECT_TRUE(Logged("msg=\"Failed deleting bucket\""));
}

// Files documents as other drivers leave them: a length that JavaScript
// stored as a whole double reads; one that is no whole number fails that file
// alone, and its line names it.
TEST_F(FilesDAOTest, LengthsOtherWritersStore) {
  // Inserted raw, because the DAO writes integer lengths itself. The value is above the 32-bit
  // signed limit of 2147483647, so a reader that narrows it would show a wrong size. There are no
  // chunks, which a lookup of the metadata does not mind.
  InsertRaw(std::string(gridfs::kFilesCollection),
            R"({"_id": "js", "filename": "j", "length": 3000000000.0, "chunkSize": 261120,)"
            R"( "uploadDate": {"$date": {"$numberLong": "1000"}}})");
  auto js = dao_->FindByID(Context::Background(), "js");
  ASSERT_TRUE(js.ok()) << js.error().Text();
  EXPECT_EQ(js->Size, 3000000000u);
  InsertRaw(std::string(gridfs::kFilesCollection),
            R"({"_id": "half", "filename": "h", "length": 2.5, "chunkSize": 261120,)"
            R"( "uploadDate": {"$date": {"$numberLong": "1000"}}})");
  auto half = dao_->FindByID(Context::Background(), "half");
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().Text(), "cannot decode length of a files document");
  auto lines = log_.Find("level=error msg=\"Failed decoding gridfs file\"");
  // Exactly one line, although two files were looked up: the whole double before it must not have
  // been logged as a failure.
  ASSERT_EQ(lines.size(), 1u) << log_.All();
  EXPECT_NE(lines[0].find(" id=half"), std::string::npos) << lines[0];
}

TEST_F(FilesDAOTest, DeleteRemovesTheFileAndItsChunks) {
  // 600000 bytes make three chunks, so a deletion that removed just one of them would be noticed.
  // The second file shows that the chunks of other ids stay.
  Store("gone", "g", Pattern(600000, 3));
  Store("kept", "k", Pattern(10, 4));
  ASSERT_FALSE(dao_->DeleteByID(Context::Background(), "gone"));
  EXPECT_EQ(FilesDocs("gone"), 0u);
  EXPECT_EQ(Chunks("gone"), 0u);
  EXPECT_EQ(Chunks("kept"), 1u);
  EXPECT_TRUE(dao_->FindByID(Context::Background(), "gone").error().Is(dao::ErrNotFound));
}

// A download reads the chunks as they are asked for, a few at a time, and
// fails at the first one that is missing, extra or of the wrong size, after
// handing out those read before it.
TEST_F(FilesDAOTest, DownloadsReadChunksAsTheyGoAndStopAtABadOne) {
  constexpr int32_t kChunk = 261120;
  struct Case {
    const char* name;
    // Damages the stored file through a connection apart from the download's. A failed ASSERT
    // inside leaves this function alone, not the test, which goes on to the checks that follow.
    std::function<void(const Conn&, const std::string& id)> spoil;
    bool after_first;  // spoiled once the first piece is handed out
    const char* error;
    size_t pieces;  // handed out before it
  };
  auto remove = [](int32_t n) {
    return [n](const Conn& conn, const std::string& id) {
      Bson filter;
      filter.Text("files_id", id).Int32("n", n);
      ASSERT_EQ(conn.DeleteOne(gridfs::kChunksCollection, filter)->deleted, 1);
    };
  };
  // The counts fit chunks that are read in groups of four, with a group checked before a piece of
  // it is handed out. Chunk 5 lies in the group 4 to 7, so the pieces 0 to 3 come out first; chunk
  // 9 lets 8 through, and chunk 2 none. Chunk 6 is removed after the first piece and is still
  // missed, which shows that the second group is not fetched in advance. A change of the group
  // size changes these numbers.
  const std::vector<Case> cases = {
      {"the first chunk missing", remove(0), false, "chunk 0 is missing", 0},
      {"a chunk missing in the middle", remove(5), false, "chunk 5 is missing", 4},
      {"the last chunk missing", remove(9), false, "chunk 9 is missing", 8},
      {"a chunk removed while the download runs", remove(6), true, "chunk 6 is missing", 4},
      {"a chunk past the length",
       [](const Conn& conn, const std::string& id) {
         Bson extra;
         const uint8_t byte = 1;
         extra.Text("files_id", id).Int32("n", 10).Binary("data", &byte, 1);
         ASSERT_TRUE(conn.InsertOne(gridfs::kChunksCollection, extra.get()).ok());
       },
       false, "chunk 10 lies beyond its length", 8},
      {"a chunk of the wrong size",
       [](const Conn& conn, const std::string& id) {
         Bson filter, update;
         const uint8_t byte = 1;
         filter.Text("files_id", id).Int32("n", 2);
         update.Document("$set", [&](BsonWriter& set) { set.Binary("data", &byte, 1); });
         ASSERT_EQ(conn.UpdateOne(gridfs::kChunksCollection, filter, update)->matched, 1);
       },
       false, "chunk 2 has the wrong size", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log gathers lines across the cases. Without clearing it, the line that one case expects
    // could come from the case before.
    log_.Clear();
    const std::string id = std::string("spoiled ") + c.name;
    // Ten chunks, numbered 0 to 9, the last of them 3 bytes short. That makes number 10 the first
    // one past the end.
    const model::Bytes contents = Pattern(10 * kChunk - 3, 5);
    Store(id, "h", contents);
    size_t pieces = 0;
    Conn conn = Connect();
    auto spoil = [&] { c.spoil(conn, id); };
    if (!c.after_first) spoil();
    auto back = ReadBack(id, &pieces, c.after_first ? std::function<void()>(spoil) : nullptr);
    ASSERT_FALSE(back.ok());
    EXPECT_NE(back.error().Text().find(c.error), std::string::npos) << back.error().Text();
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_TRUE(Logged("msg=\"Failed reading gridfs download stream\""));
  }
  // Whole, the pieces are the stored chunks.
  size_t pieces = 0;
  Store("whole", "w", Pattern(10 * kChunk - 3, 6));
  auto back = ReadBack("whole", &pieces);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_TRUE(*back == Pattern(10 * kChunk - 3, 6));
  EXPECT_EQ(pieces, 10u);
}

// Contents written in pieces reach the store as they arrive, under an id of
// the upload's own and without a files document; the commit makes the file,
// under a new id or the caller's, and an upload dropped instead removes every
// chunk it wrote.
TEST_F(FilesDAOTest, UploadsInPiecesAreStoredAsTheyArrive) {
  Store("warm", "w", {1});
  // Three whole chunks and 7 bytes, 783367 in all.
  const model::Bytes contents = Pattern(3 * 261120 + 7, 21);
  struct Case {
    const char* what;
    std::string id;  // the caller's, or none
    bool commit;
  };
  const Case cases[] = {{"a new id", "", true}, {"the caller's id", "given", true}, {"dropped", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Everything();
    auto upload = dao_->StartUpload(Context::Background());
    ASSERT_TRUE(upload.ok()) << upload.error().Text();
    size_t at = 0;
    // The first two pieces fill chunk 0 exactly, 1 + 261119. The third fills chunk 1 and leaves
    // 38880 bytes over, and the last is cut to the 222247 that remain, which completes chunk 2 and
    // leaves 7 bytes waiting.
    for (size_t piece : {size_t{1}, size_t{261119}, size_t{300000}, contents.size()}) {
      const size_t n = std::min(piece, contents.size() - at);
      ASSERT_FALSE((*upload)->Write(Context::Background(), std::span(contents).subspan(at, n)));
      at += n;
    }
    // The three whole chunks are stored; the rest waits for the commit.
    EXPECT_EQ(Everything(), std::make_pair(before.first + 3, before.second));
    // The digest is ready before the commit and covers the 7 bytes that are not stored yet.
    EXPECT_TRUE((*upload)->Digest() == MD5Digest(contents));
    if (!c.commit) {
      // Destroying the upload is what drops it. The same reset after a commit must leave the file
      // alone, which the counts further down confirm.
      upload->reset();
      EXPECT_EQ(Everything(), before);
      continue;
    }
    model::FileInfo info = Named(c.id, c.what);
    ASSERT_FALSE((*upload)->Commit(Context::Background(), info));
    upload->reset();
    if (c.id.empty()) {
      EXPECT_EQ(info.ID.size(), 20u);
    } else {
      EXPECT_EQ(info.ID, c.id);
    }
    EXPECT_EQ(info.Size, contents.size());
    EXPECT_EQ(Everything(), std::make_pair(before.first + 4, before.second + 1));
    // The four chunks are found under the file's final id, so none of them stayed behind under the
    // id the upload used while it ran.
    EXPECT_EQ(Chunks(info.ID), 4u);
    auto back = ReadBack(info.ID);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_TRUE(*back == contents);
    EXPECT_TRUE(ReadWithDriverBucket(info.ID) == contents);
  }
}

// An upload that fails part way leaves neither chunks nor a files document,
// wherever it fails.
TEST_F(FilesDAOTest, FailedUploadLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string mode, data;
    const char* logged;  // nullptr: no line of its own
    std::string id = "";  // the caller's, or none
  };
  // The JSON string is left open on purpose: each case adds its collection and the closing quote.
  const std::string ns = R"("namespace": ")" + db_name_;
  // The contents take four chunk inserts. Skipping 2 breaks the third, during the writing, and
  // skipping 3 breaks the last one, of 5 bytes. The lost connection has to happen twice, because
  // the driver may retry a write once after a network error and would then succeed. The update
  // runs when the caller names an id, as the chunks were written under another one.
  const std::vector<Case> cases = {
      {"third chunk", R"({"skip": 2})", R"("failCommands": ["insert"], "errorCode": 2, )" + ns + R"(.fs.chunks")",
       "Failed writing contents to gridfs"},
      {"last chunk", R"({"skip": 3})", R"("failCommands": ["insert"], "errorCode": 2, )" + ns + R"(.fs.chunks")",
       nullptr},
      {"files document", R"({"times": 1})", R"("failCommands": ["insert"], "errorCode": 2, )" + ns + R"(.fs.files")",
       nullptr},
      {"connection lost at the files document", R"({"times": 2})",
       R"("failCommands": ["insert"], "closeConnection": true, )" + ns + R"(.fs.files")", nullptr},
      {"moving the chunks to the caller's id", R"({"times": 1})",
       R"("failCommands": ["update"], "errorCode": 2, )" + ns + R"(.fs.chunks")", nullptr, "given"},
  };
  Store("first", "first", {1});  // the bucket's indexes exist before the fail point counts
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    const auto before = Everything();
    FailPoint(c.mode, c.data);
    model::FileInfo info = Named(c.id, c.name);
    Error err = dao_->Create(Context::Background(), info, Pattern(3 * 261120 + 5, 9));
    // Switched off before the assertion, which could leave the test early, and before the counts.
    // The clean-up itself ran with the fail point on, but that covers inserts or updates, not
    // deletes.
    FailPointOff();
    ASSERT_TRUE(err);
    EXPECT_EQ(Everything(), before);
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged));
    }
    // Shows that the clean-up had no failure of its own to report.
    EXPECT_FALSE(Logged("Failed aborting gridfs upload"));
  }
  EXPECT_EQ(Chunks("first"), 1u);
}

// A second upload under a stored id fails, and the stored file stays whole,
// also when the second's clean-up fails and leaves its chunks behind.
TEST_F(FilesDAOTest, SecondUploadUnderAStoredIDKeepsTheFirst) {
  struct Case {
    size_t size;
    bool cleanup_fails;
  };
  // An empty first file has no chunks, so a stray chunk under its id would be found at once. The
  // second upload has 400000 bytes, two chunks, whatever the size of the first.
  const Case cases[] = {{0, false}, {5, false}, {600000, false}, {0, true}, {5, true}};
  const std::string chunks_ns = R"("namespace": ")" + db_name_ + R"(.fs.chunks")";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.cleanup_fails ? ", clean-up fails" : ""));
    // Sizes 0 and 5 occur twice, so the ending keeps their ids apart; otherwise the first file of
    // the later case would itself be refused.
    const std::string id = "taken-" + std::to_string(c.size) + (c.cleanup_fails ? "-kept" : "");
    const model::Bytes first = Pattern(c.size, 11);
    Store(id, "first", first);
    model::FileInfo again = Named(id, "second");
    const auto before = Everything();
    if (c.cleanup_fails) FailPoint(R"({"times": 1})", R"("failCommands": ["delete"], "errorCode": 2, )" + chunks_ns);
    EXPECT_TRUE(dao_->Create(Context::Background(), again, Pattern(400000, 12)));
    FailPointOff();
    if (!c.cleanup_fails) {
      // With a failed clean-up the totals do grow by what was left, so they are compared just in
      // the other cases.
      EXPECT_EQ(Everything(), before);
    }
    auto back = ReadBack(id);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_TRUE(*back == first);
    EXPECT_EQ(dao_->FindByID(Context::Background(), id)->Filename, "first");
    // This holds for the failed clean-up too: leftover chunks must not lie under the stored id,
    // where they would mix with the first file's. For 600000 bytes the count is 861119 / 261120 =
    // 3.
    EXPECT_EQ(Chunks(id), (c.size + 261119) / 261120);
  }
}

TEST_F(FilesDAOTest, ConcurrentUploadsUnderOneIDLeaveOneWholeFile) {
  Store("warm", "w", {1});  // indexes in place, as on any bucket in use
  for (size_t size : {size_t{0}, size_t{300000}}) {
    SCOPED_TRACE(size);
    const std::string id = "shared-" + std::to_string(size);
    constexpr int kWriters = 16;
    std::vector<model::Bytes> contents;
    // Each writer has its own seed, so the bytes tell whose file was kept. At size 0 they are all
    // equal, and the file name has to tell it instead.
    for (int i = 0; i < kWriters; ++i) contents.push_back(Pattern(size, 100 + i));
    // Shared by the threads, hence atomic. The winner stays -1 if no upload succeeds.
    std::atomic<int> won{0}, winner{-1};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        model::FileInfo info = Named(id, "w" + std::to_string(i));
        if (!dao_->Create(Context::Background(), info, contents[i])) {
          ++won;
          winner = i;
        }
      });
    for (auto& t : writers) t.join();
    // Has to stop the test here: without a winner, -1 would be used as an index below.
    ASSERT_EQ(won.load(), 1);
    auto back = ReadBack(id);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_TRUE(*back == contents[winner]);
    EXPECT_EQ(dao_->FindByID(Context::Background(), id)->Filename, "w" + std::to_string(winner.load()));
    // For 300000 bytes this is 2, so the fifteen refused uploads left no chunk under the shared
    // id.
    EXPECT_EQ(Chunks(id), (size + 261119) / 261120);
  }
}

}  // namespace
}  // namespace fendal::mongo
