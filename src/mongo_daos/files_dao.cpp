// Stored files: contents in the GridFS bucket "fs", described by FileInfo
// records read from its files documents.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "dao/errors.h"
#include "model/automation.h"
#include "mongo/cursor.h"
#include "mongo_daos/constructors.h"
#include "mongo/gridfs.h"
#include "mongo/storage_logger.h"
#include "mongo/stored_record.h"
#include "util/md5.h"

namespace fendal::mongo {
namespace {

// A files document as the store reads it: "_id" a text, "length" the size,
// "uploadDate" the time the upload finished ("metadata" is not used).
Result<model::FileInfo> DecodeFilesDoc(const bson_t* doc) {
  model::FileInfo info;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error::New("invalid files document");
  while (bson_iter_next(&it)) {
    const std::string_view key = bson_iter_key(&it);
    const bson_type_t type = bson_iter_type(&it);
    if (type == BSON_TYPE_NULL) continue;
    auto wrong = [&] { return Error::New("cannot decode " + std::string(key) + " of a files document"); };
    if (key == "_id" || key == "filename") {
      if (type != BSON_TYPE_UTF8) return wrong();
      uint32_t len = 0;
      const char* text = bson_iter_utf8(&it, &len);
      (key == "_id" ? info.ID : info.Filename).assign(text, len);
    } else if (key == "length") {
      int64_t length = 0;
      if (type == BSON_TYPE_INT64 || type == BSON_TYPE_INT32) {
        length = bson_iter_as_int64(&it);
      } else if (type == BSON_TYPE_DOUBLE) {
        // A writer whose numbers are all doubles (JavaScript's) stores a
        // length past 2^31 as one.
        const double d = bson_iter_double(&it);
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return wrong();
        length = static_cast<int64_t>(d);
      } else {
        return wrong();
      }
      // The record's size holds the low 32 bits.
      info.Size = static_cast<uint32_t>(static_cast<uint64_t>(length));
    } else if (key == "uploadDate") {
      if (type != BSON_TYPE_DATE_TIME) return wrong();
      info.CreatedAt = model::Time::FromUnixMillis(bson_iter_date_time(&it));
    } else if (key == "metadata") {
      if (type != BSON_TYPE_DOCUMENT) return wrong();
    }
  }
  return info;
}

// A files document that does not decode, logged with its id.
void LogUndecodable(const bson_t* doc, const Error& err) {
  dao::LogDaoError(StorageLogger().WithField("id", StoredID(doc)), err, "Failed decoding gridfs file");
}

// How long the clean-up of an upload that is not stored may wait for the
// database. It runs before the call is answered, so it waits no longer than
// the call's own deadline; one that has passed (an upload cut off by it) still
// leaves the clean-up a moment, which delays no answer: the caller has had
// its own at the deadline.
constexpr auto kDiscardLimit = std::chrono::seconds(10);
constexpr auto kDiscardPastDeadline = std::chrono::milliseconds(500);

Context DiscardContext(const std::optional<Context::Clock::time_point>& call_deadline) {
  auto limit = std::chrono::duration_cast<Context::Clock::duration>(kDiscardLimit);
  if (call_deadline)
    limit = std::clamp<Context::Clock::duration>(*call_deadline - Context::Clock::now(), kDiscardPastDeadline, limit);
  // Not the call's cancellation: a client that leaves still has its upload removed.
  return Context::Background().WithTimeout(limit);
}

// Removes what a failed upload wrote; the upload's own error is the one the
// caller gets.
void Discard(gridfs::UploadStream& stream, const std::optional<Context::Clock::time_point>& call_deadline) {
  if (Error err = stream.Abort(DiscardContext(call_deadline)))
    dao::LogDaoError(StorageLogger(), err, "Failed aborting gridfs upload");
}

// An upload into the bucket: chunks as they come, the files document when it
// is committed.
class MongoFileUpload final : public dao::FileUpload {
 public:
  MongoFileUpload(gridfs::UploadStream stream, std::optional<Context::Clock::time_point> call_deadline)
      : stream_(std::move(stream)), call_deadline_(call_deadline) {}
  ~MongoFileUpload() override {
    if (!committed_) Discard(stream_, call_deadline_);
  }
  MongoFileUpload(const MongoFileUpload&) = delete;
  MongoFileUpload& operator=(const MongoFileUpload&) = delete;

  Error Write(const Context& ctx, std::span<const uint8_t> data) override {
    hasher_.Update(data);
    Error err = stream_.Write(ctx, data);
    if (err) dao::LogDaoError(StorageLogger(), err, "Failed writing contents to gridfs");
    return err;
  }

  const model::Bytes& Digest() override {
    if (!digest_) digest_ = hasher_.Final();
    return *digest_;
  }

  Error Commit(const Context& ctx, model::FileInfo& file_info) override {
    if (Error err = ctx.Err()) return err;
    if (file_info.ID.empty()) file_info.ID = stream_.own_id();
    model::BsonDoc metadata;
    const model::Bytes& digest = Digest();
    if (!bson_append_binary(metadata.get(), "md5", 3, BSON_SUBTYPE_BINARY, digest.data(),
                            static_cast<uint32_t>(digest.size())))
      return Error::New("cannot build the files metadata");
    // Under the call's context: a commit cut short removes what it wrote.
    if (Error err = stream_.Close(ctx, file_info.ID, file_info.Filename, metadata)) return err;
    file_info.Size = static_cast<uint32_t>(stream_.length());
    committed_ = true;
    return {};
  }

  const std::string& own_id() const { return stream_.own_id(); }

 private:
  gridfs::UploadStream stream_;
  const std::optional<Context::Clock::time_point> call_deadline_;
  MD5Hasher hasher_;
  std::optional<model::Bytes> digest_;
  bool committed_ = false;
};

// A download from the bucket, a few chunks read at a time.
class MongoFileDownload final : public dao::FileDownload {
 public:
  explicit MongoFileDownload(gridfs::DownloadStream stream) : stream_(std::move(stream)) {}

  Result<model::Bytes> Next(const Context& ctx) override {
    auto data = stream_.Next(ctx);
    if (!data.ok()) dao::LogDaoError(StorageLogger(), data.error(), "Failed reading gridfs download stream");
    return data;
  }

 private:
  gridfs::DownloadStream stream_;
};

class MongoFilesDAO final : public dao::FilesDAO {
 public:
  explicit MongoFilesDAO(const Pool& pool) : pool_(pool) {}

  Error Create(const Context& ctx, model::FileInfo& file_info, const model::Bytes& contents) override {
    if (Error err = ctx.Err()) return err;
    // Once started, an upload runs to its end (or removes what it wrote),
    // whatever happens to the request.
    const Context background = Context::Background();
    auto upload = Start(background);
    if (!upload.ok()) return upload.error();
    if (file_info.ID.empty()) file_info.ID = (*upload)->own_id();
    if (Error err = (*upload)->Write(background, contents)) return err;
    return (*upload)->Commit(background, file_info);
  }

  Result<std::unique_ptr<dao::FileUpload>> StartUpload(const Context& ctx) override {
    auto upload = Start(ctx);
    if (!upload.ok()) return upload.error();
    return std::unique_ptr<dao::FileUpload>(std::move(*upload));
  }

  Result<model::FileInfo> FindByID(const Context& ctx, const std::string& id) override {
    if (StorageLogger().Enabled(log::Level::Trace)) StorageLogger().WithField("id", id).Trace("FindFileInfoByID()");
    Bson filter;
    filter.Text("_id", id);
    return FindOne(ctx, filter);
  }

  Result<std::vector<model::FileInfo>> FindAllWhere(const Context& ctx, const dao::FileInfoFilter& filter) override {
    Bson query;
    if (!filter.IDs.empty()) query.Document("_id", [&](BsonWriter& in) { in.Texts("$in", filter.IDs); });
    if (filter.Filename) query.Text("filename", *filter.Filename);
    // A digest given outright decides over the one of the contents.
    const model::Bytes digest = !filter.Hash.empty()       ? filter.Hash
                                : !filter.Contents.empty() ? model::FileInfo::ComputeHashForContents(filter.Contents)
                                                           : model::Bytes{};
    if (!digest.empty()) query.Binary("metadata.md5", digest.data(), digest.size());
    if (filter.Length) query.Int64("length", *filter.Length);
    return FindMany(ctx, query);
  }

  Result<std::unique_ptr<dao::FileDownload>> StartDownload(const Context& ctx, const std::string& id) override {
    if (Error err = ctx.Err()) return err;
    auto conn = Bucket(ctx);
    if (!conn.ok()) return conn.error();
    auto stream = gridfs::DownloadStream::Open(*conn, pool_, id);
    if (!stream.ok()) {
      dao::LogDaoError(StorageLogger(), stream.error(), "Failed opening download stream");
      return stream.error();
    }
    return std::unique_ptr<dao::FileDownload>(new MongoFileDownload(std::move(*stream)));
  }

  Error DeleteByID(const Context& ctx, const std::string& id) override {
    if (Error err = ctx.Err()) return err;
    auto conn = Bucket(Context::Background());
    if (!conn.ok()) return conn.error();
    Error err = gridfs::Delete(*conn, id);
    if (err) dao::LogDaoError(StorageLogger(), err, "Failed deleting bucket");
    return err;
  }

 private:
  Result<Conn> Bucket(const Context& ctx) const {
    auto conn = pool_.Acquire(ctx);
    if (!conn.ok()) dao::LogDaoError(StorageLogger(), conn.error(), "Failed opening gridfs bucket");
    return conn;
  }

  Result<std::unique_ptr<MongoFileUpload>> Start(const Context& ctx) const {
    if (Error err = ctx.Err()) return err;
    auto stream = gridfs::UploadStream::Open(ctx, pool_);
    if (!stream.ok()) {
      dao::LogDaoError(StorageLogger(), stream.error(), "Failed opening upload stream");
      return stream.error();
    }
    return std::make_unique<MongoFileUpload>(std::move(*stream), ctx.Deadline());
  }

  Result<model::FileInfo> FindOne(const Context& ctx, const Bson& filter) const {
    auto conn = Bucket(ctx);
    if (!conn.ok()) return conn.error();
    Bson opts;
    opts.Int64("limit", 1);
    auto cursor = conn->Find(gridfs::kFilesCollection, filter, opts);
    if (!cursor.ok()) return cursor.error();
    const bson_t* doc = nullptr;
    if (!mongoc_cursor_next(cursor->get(), &doc)) {
      if (Error err = CursorError(cursor->get())) return err;
      if (StorageLogger().Enabled(log::Level::Debug)) StorageLogger().Debug("Document not found");
      return dao::ErrNotFound;
    }
    auto info = DecodeFilesDoc(doc);
    if (!info.ok()) LogUndecodable(doc, info.error());
    return info;
  }

  Result<std::vector<model::FileInfo>> FindMany(const Context& ctx, const Bson& filter) const {
    auto conn = Bucket(ctx);
    if (!conn.ok()) return conn.error();
    Bson opts;
    auto cursor = conn->Find(gridfs::kFilesCollection, filter, opts);
    if (!cursor.ok()) return cursor.error();
    std::vector<model::FileInfo> out;
    Error err = ForEach(conn->ctx(), std::move(*cursor), [&](const bson_t* doc) -> Error {
      auto info = DecodeFilesDoc(doc);
      if (!info.ok()) {
        LogUndecodable(doc, info.error());
        return info.error();
      }
      out.push_back(std::move(*info));
      return {};
    });
    if (err) return err;
    return out;
  }

  const Pool& pool_;
};

}  // namespace

// Keeps nothing but the pool; creates nothing until the first upload.
Result<std::unique_ptr<dao::FilesDAO>> NewFilesDAO(const Context&, const Pool& db) {
  return std::make_unique<MongoFilesDAO>(db);
}

}  // namespace fendal::mongo
