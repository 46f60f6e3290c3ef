// GridFS as libmongoc's bucket drives it: upload, download, find and delete.
#include <string>
#include <vector>

#include "mongo_fixture.h"

namespace mongotest {
namespace {

// Checks GridFS storage by sending files through a libmongoc bucket and then looking at the bytes
// that come back and at the documents in fs.files and fs.chunks. The fixture opens a bucket on the
// test's database, and its two helpers stream a file in and out under a string id chosen by the
// test. Plain finds and inserts on the two collections go around the bucket, to inspect what it
// stored or to lay out a file it did not write.
class MongoServerGridFS : public MongoServerTest {
 protected:
  void SetUp() override {
    MongoServerTest::SetUp();
    if (IsSkipped()) return;
    bson_error_t error;
    bucket_ = mongoc_gridfs_bucket_new(db_, nullptr, nullptr, &error);
    ASSERT_NE(bucket_, nullptr) << error.message;
  }
  void TearDown() override {
    // The bucket was made from db_, so it goes before the base class's teardown. It is still null
    // when SetUp skipped.
    if (bucket_) mongoc_gridfs_bucket_destroy(bucket_);
    MongoServerTest::TearDown();
  }
  void Upload(const std::string& id, const std::vector<uint8_t>& data) {
    bson_value_t fid;
    fid.value_type = BSON_TYPE_UTF8;
    // The id value borrows the string's bytes and is never freed here; the cast only satisfies the
    // non-const field.
    fid.value.v_utf8.str = const_cast<char*>(id.c_str());
    fid.value.v_utf8.len = static_cast<uint32_t>(id.size());
    Doc opts = Doc::Json(R"({"metadata": {"md5": "digest"}})");
    bson_error_t error;
    mongoc_stream_t* up = mongoc_gridfs_bucket_open_upload_stream_with_id(bucket_, &fid, "name.bin", opts.get(), &error);
    ASSERT_NE(up, nullptr) << error.message;
    size_t off = 0;
    while (off < data.size()) {
      // Pieces of 100000 bytes do not line up with the 261120-byte chunks. For 261121 bytes the
      // writes are 100000, 100000 and 61121, and the last one crosses into the second chunk. Empty
      // data makes no write at all.
      size_t n = std::min<size_t>(data.size() - off, 100000);
      ASSERT_EQ(mongoc_stream_write(up, const_cast<uint8_t*>(data.data()) + off, n, 0), static_cast<ssize_t>(n));
      off += n;
    }
    // Closing writes what is still buffered and the file's document, so the stream's error is
    // asked for only afterwards.
    ASSERT_EQ(mongoc_stream_close(up), 0);
    EXPECT_FALSE(mongoc_gridfs_bucket_stream_error(up, &error)) << error.message;
    mongoc_stream_destroy(up);
  }
  // True only when the stream opened, was read to its end and holds no error; `out` keeps its old
  // contents when opening fails.
  bool Download(const std::string& id, std::vector<uint8_t>* out, bson_error_t* error) {
    bson_value_t fid;
    fid.value_type = BSON_TYPE_UTF8;
    fid.value.v_utf8.str = const_cast<char*>(id.c_str());
    fid.value.v_utf8.len = static_cast<uint32_t>(id.size());
    mongoc_stream_t* down = mongoc_gridfs_bucket_open_download_stream(bucket_, &fid, error);
    if (!down) return false;
    out->clear();
    uint8_t buf[65536];
    // A read of 0 is the end of the file, a negative one a failure; the return value tells them
    // apart.
    ssize_t n;
    while ((n = mongoc_stream_read(down, buf, sizeof buf, 1, 0)) > 0) out->insert(out->end(), buf, buf + n);
    bool failed = mongoc_gridfs_bucket_stream_error(down, error);
    mongoc_stream_destroy(down);
    return n == 0 && !failed;
  }
  mongoc_gridfs_bucket_t* bucket_ = nullptr;
};

// Repeatable pseudo-random bytes: the fixed seed must not be zero, since shifts and xors would
// then yield zeros forever.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

TEST_F(MongoServerGridFS, RoundTripsOfEverySize) {
  // No chunk, one byte, one byte more than a chunk, and many chunks (77).
  const size_t sizes[] = {0, 1, 261121, 20 * 1000 * 1000};
  for (size_t size : sizes) {
    std::string id = "file-" + std::to_string(size);
    auto data = Bytes(size);
    Upload(id, data);
    std::vector<uint8_t> back;
    bson_error_t error;
    ASSERT_TRUE(Download(id, &back, &error)) << size << ": " << error.message;
    EXPECT_EQ(back.size(), size);
    EXPECT_TRUE(back == data) << "contents differ for " << size;
    auto files = Find(Coll("fs.files"), "{\"_id\": \"" + id + "\"}");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].TypeAt("length"), BSON_TYPE_INT64);
    EXPECT_EQ(files[0].IntAt("length"), static_cast<int64_t>(size));
    EXPECT_EQ(files[0].IntAt("chunkSize"), 261120);
    EXPECT_EQ(files[0].StrAt("metadata.md5"), "digest");
    EXPECT_EQ(files[0].TypeAt("uploadDate"), BSON_TYPE_DATE_TIME);
    auto chunks = Find(Coll("fs.chunks"), "{\"files_id\": \"" + id + "\"}");
    // Division rounded up: 0 bytes give 0 chunks, 1 gives 1, and 261121 gives 522240 / 261120 = 2.
    EXPECT_EQ(chunks.size(), (size + 261119) / 261120);
    if (!chunks.empty()) {
      EXPECT_EQ(chunks[0].TypeAt("_id"), BSON_TYPE_OID);
    }
  }
  // The bucket set up its indexes on first use.
  EXPECT_EQ(Find(Coll("fs.files"), "{}").size(), 4u);
  Doc reply;
  bson_error_t error;
  ASSERT_TRUE(Command(R"({"listIndexes": "fs.chunks"})", &reply, &error)) << error.message;
  // Entry 0 is the index on _id.
  EXPECT_EQ(reply.StrAt("cursor.firstBatch.1.name"), "files_id_1_n_1");
  EXPECT_TRUE(reply.At("cursor.firstBatch.1.unique")->value.v_bool);
}

TEST_F(MongoServerGridFS, DownloadFollowsChunkNumbersNotStorageOrder) {
  // Chunks stored backwards: the download must still read n = 0, 1, 2.
  Insert(Coll("fs.files"), R"({"_id": "rev", "length": {"$numberLong": "6"}, "chunkSize": 2,
      "uploadDate": {"$date": {"$numberLong": "0"}}, "filename": "rev"})");
  mongoc_collection_t* chunks = Coll("fs.chunks");
  Insert(chunks, R"({"files_id": "rev", "n": 2, "data": {"$binary": {"base64": "ZWY=", "subType": "00"}}})");
  Insert(chunks, R"({"files_id": "rev", "n": 0, "data": {"$binary": {"base64": "YWI=", "subType": "00"}}})");
  Insert(chunks, R"({"files_id": "rev", "n": 1, "data": {"$binary": {"base64": "Y2Q=", "subType": "00"}}})");
  std::vector<uint8_t> back;
  bson_error_t error;
  ASSERT_TRUE(Download("rev", &back, &error)) << error.message;
  // Storage order 2, 0, 1 would have given "efabcd".
  EXPECT_EQ(std::string(back.begin(), back.end()), "abcdef");
}

TEST_F(MongoServerGridFS, FindAndDelete) {
  Upload("a", Bytes(10));
  // Spans two chunks, 261120 + 38880 bytes, so the delete below has several to remove.
  Upload("b", Bytes(300000));
  Doc filter = Doc::Json(R"({"length": {"$gt": 100}})");
  mongoc_cursor_t* cur = mongoc_gridfs_bucket_find(bucket_, filter.get(), nullptr);
  const bson_t* d;
  // Holds copies, because the cursor's document is valid only until its next step.
  std::vector<Doc> found;
  while (mongoc_cursor_next(cur, &d)) found.push_back(Doc::Copy(d));
  mongoc_cursor_destroy(cur);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].StrAt("_id"), "b");

  bson_value_t id;
  id.value_type = BSON_TYPE_UTF8;
  id.value.v_utf8.str = const_cast<char*>("b");
  id.value.v_utf8.len = 1;
  bson_error_t error;
  ASSERT_TRUE(mongoc_gridfs_bucket_delete_by_id(bucket_, &id, &error)) << error.message;
  EXPECT_TRUE(Find(Coll("fs.chunks"), R"({"files_id": "b"})").empty());
  EXPECT_EQ(Find(Coll("fs.files"), "{}").size(), 1u);
  // The file's document is gone, so deleting the same id again is an error.
  EXPECT_FALSE(mongoc_gridfs_bucket_delete_by_id(bucket_, &id, &error));
  std::vector<uint8_t> back;
  EXPECT_FALSE(Download("b", &back, &error));
}

}  // namespace
}  // namespace mongotest
