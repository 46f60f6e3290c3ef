/*
 * Stores and reads GridFS files chunk by chunk, borrowing a pooled client for each step instead of
 * holding one for a whole transfer. An upload inserts chunks under its own id; Close then moves
 * them to the file's id if that differs and inserts the files document. Abort undoes this from the
 * recorded chunk ids and the files_doc_sent_ flag. A download works out its chunk count from the
 * files document, and Next drains a small queue that Read refills, checking each chunk's number
 * and size.
 */
#include "mongo/gridfs.h"

#include <algorithm>

#include "mongo/cursor.h"
#include "util/id.h"

namespace fendal::mongo::gridfs {
namespace {

// Runs a write command (createIndexes) on the connection's database.
Error RunWriteCommand(const Conn& conn, const Bson& cmd) {
  if (Error err = cmd.Check()) return err;
  Bson opts;
  if (Error err = conn.AppendCommandOptions(opts.get(), false)) return err;
  Bson reply;
  bson_error_t e;
  // The reply goes into the error along with the message, because a transient transaction label is
  // found there and not in bson_error_t.
  if (!mongoc_database_write_command_with_opts(conn.database(), cmd.get(), opts.get(), reply.ResetForReply(), &e))
    return DriverError(e, reply.get());
  return {};
}

Error CreateIndex(const Conn& conn, std::string_view coll, std::string_view name, bool unique,
                  const std::vector<std::string_view>& keys) {
  Bson cmd;
  cmd.Text("createIndexes", coll).Array("indexes", [&](BsonArray& indexes) {
    indexes.Document([&](BsonWriter& index) {
      index.Document("key", [&](BsonWriter& key) {
        for (std::string_view k : keys) key.Int32(k, 1);
      });
      index.Text("name", name);
      if (unique) index.Bool("unique", true);
    });
  });
  return RunWriteCommand(conn, cmd);
}

// The indexes every driver keeps on a bucket, made before the first upload
// into an empty bucket (creating an existing index changes nothing).
Error EnsureIndexes(const Conn& conn) {
  Bson filter, projection;
  projection.Int32("_id", 1);
  // The empty filter matches any file, and only its _id is fetched. One existing file is enough to
  // skip index creation.
  auto any = conn.FindOne(kFilesCollection, filter, &projection);
  if (!any.ok()) return any.error();
  if (any->has_value()) return {};
  if (Error err = CreateIndex(conn, kFilesCollection, "filename_1_uploadDate_1", false, {"filename", "uploadDate"}))
    return err;
  // Being unique, this index refuses a second chunk with the same number in one file. It also
  // serves the filter on files_id and the sort on n in DownloadStream::Read.
  return CreateIndex(conn, kChunksCollection, "files_id_1_n_1", true, {"files_id", "n"});
}

// An integer of a files document, whichever width a driver wrote it in.
bool ReadInt(const bson_t* doc, const char* key, int64_t* out) {
  // On false, *out keeps the caller's value; Read relies on this when it starts n at -1.
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key)) return false;
  // The type is tested first because the conversion below gives 0 for, say, a null or a document,
  // which would pass for a real length or chunk number.
  if (!BSON_ITER_HOLDS_INT32(&it) && !BSON_ITER_HOLDS_INT64(&it) && !BSON_ITER_HOLDS_DOUBLE(&it)) return false;
  *out = bson_iter_as_int64(&it);
  return true;
}

Error Corrupt(std::string_view id, const std::string& what) {
  return Error::New("gridfs file " + std::string(id) + ": " + what);
}

}  // namespace

Result<UploadStream> UploadStream::Open(const Context& ctx, const Pool& pool) {
  auto conn = pool.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  if (Error err = EnsureIndexes(*conn)) return err;
  return UploadStream(pool, NewID());
}

Error UploadStream::InsertChunk(const Context& ctx, const uint8_t* data, size_t size) {
  auto conn = pool_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  // Remembered before the insert, whose outcome a lost connection leaves open.
  chunk_ids_.push_back(oid);
  // The id is already in the list, so the first chunk gets n = 0 and the second n = 1. A failed
  // insert keeps its entry and so uses up its number: after a failure the stream should go to
  // Abort, not on to further writes.
  Bson chunk;
  chunk.ObjectID("_id", oid)
      .Text("files_id", own_id_)
      .Int32("n", static_cast<int32_t>(chunk_ids_.size() - 1))
      .Binary("data", data, size);
  if (Error err = chunk.Check()) return err;
  auto inserted = conn->InsertOne(kChunksCollection, chunk.get());
  if (!inserted.ok()) return inserted.error();
  return {};
}

Error UploadStream::Write(const Context& ctx, std::span<const uint8_t> data) {
  const size_t chunk = kChunkSize;
  while (!data.empty()) {
    // A whole chunk goes straight from the caller's buffer without a copy, but only while nothing
    // is pending; otherwise it would overtake earlier bytes.
    if (pending_.empty() && data.size() >= chunk) {
      if (Error err = InsertChunk(ctx, data.data(), chunk)) return err;
      data = data.subspan(chunk);
      length_ += static_cast<int64_t>(chunk);
      continue;
    }
    // Tops the pending chunk up to its full size at most. With 261000 bytes pending and 1000
    // arriving, take is 120; the chunk is stored and the other 880 bytes start the next one.
    const size_t take = std::min(chunk - pending_.size(), data.size());
    pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    length_ += static_cast<int64_t>(take);
    if (pending_.size() == chunk) {
      if (Error err = InsertChunk(ctx, pending_.data(), pending_.size())) return err;
      pending_.clear();
    }
  }
  return {};
}

// The chunks under the stream's own id are exactly those it wrote.
Error UploadStream::MoveChunks(const Conn& conn, const std::string& id) {
  Bson filter, update;
  filter.Text("files_id", own_id_);
  update.Document("$set", [&](BsonWriter& s) { s.Text("files_id", id); });
  auto moved = conn.UpdateMany(kChunksCollection, filter, update);
  if (!moved.ok()) return moved.error();
  // The list holds one id per attempted insert, so a different count means that the stored chunks
  // are not the whole contents. The error leaves the transaction's callback before the files
  // document is inserted.
  if (moved->matched != static_cast<int64_t>(chunk_ids_.size()))
    return Error::New("gridfs upload " + own_id_ + ": moved " + std::to_string(moved->matched) + " of " +
                      std::to_string(chunk_ids_.size()) + " chunks");
  return {};
}

Error UploadStream::Close(const Context& ctx, const std::string& id, const std::string& filename,
                          const model::BsonDoc& metadata) {
  // Only this last chunk may be shorter than kChunkSize. An upload without contents inserts no
  // chunk at all.
  if (!pending_.empty()) {
    if (Error err = InsertChunk(ctx, pending_.data(), pending_.size())) return err;
    pending_.clear();
    pending_.shrink_to_fit();
  }
  id_ = id;
  // BSON dates hold milliseconds. Cutting the time here keeps the member equal to the stored date,
  // which Abort's filter compares.
  upload_date_ = model::Time::Now().TruncatedToMillis();
  Bson files;
  files.Text("_id", id_)
      .Int64("length", length_)
      .Int32("chunkSize", kChunkSize)
      .DateTime("uploadDate", upload_date_)
      .Text("filename", filename)
      .Document("metadata", metadata.get());
  if (Error err = files.Check()) return err;
  auto insert_files = [&](const Conn& conn) -> Error {
    // Set before the insert because a lost connection can hide a write that succeeded; Abort then
    // tries to remove the document.
    files_doc_sent_ = true;
    auto inserted = conn.InsertOne(kFilesCollection, files.get());
    return inserted.ok() ? Error() : inserted.error();
  };
  Error err;
  // Without chunks, or when the file keeps the stream's own id, nothing has to move and a single
  // insert is enough.
  if (id != own_id_ && !chunk_ids_.empty()) {
    // The move and the files document in one transaction: nothing shows
    // under the file's id before both are done, and a file stored under it
    // already (the bucket's unique indexes) keeps every chunk it has, also
    // while this upload's clean-up has yet to run or fails.
    err = pool_->WithTransaction(ctx, [&](const Conn& conn) -> Error {
      if (Error moved = MoveChunks(conn, id)) return moved;
      return insert_files(conn);
    });
  } else {
    auto conn = pool_->Acquire(ctx);
    if (!conn.ok()) return conn.error();
    err = insert_files(*conn);
  }
  // Another file holds the id: its document is not ours to remove.
  if (IsDuplicateKeyError(err)) files_doc_sent_ = false;
  return err;
}

// May be called again after an error: the flag and the chunk ids are each cleared only once their
// delete has succeeded, so a repeat does just what is left.
Error UploadStream::Abort(const Context& ctx) {
  pending_.clear();
  pending_.shrink_to_fit();
  if (!files_doc_sent_ && chunk_ids_.empty()) return {};
  auto conn = pool_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  if (files_doc_sent_) {
    Bson filter;
    // Date and length are matched besides the id, so that a document another upload stored under
    // this id is not taken for ours.
    filter.Text("_id", id_).DateTime("uploadDate", upload_date_).Int64("length", length_);
    auto deleted = conn->DeleteOne(kFilesCollection, filter);
    if (!deleted.ok()) return deleted.error();
    files_doc_sent_ = false;
  }
  if (chunk_ids_.empty()) return {};
  // By their own ids, wherever a move has taken them.
  Bson filter;
  filter.Document("_id", [&](BsonWriter& in) {
    in.Array("$in", [&](BsonArray& ids) {
      for (const bson_oid_t& oid : chunk_ids_) ids.ObjectID(oid);
    });
  });
  auto deleted = conn->DeleteMany(kChunksCollection, filter);
  if (!deleted.ok()) return deleted.error();
  chunk_ids_.clear();
  return {};
}

// The chunk count is the length divided by the chunk size, rounded up: 600000 bytes in chunks of
// 261120 make 3, and length 0 makes 0. The chunk size must be positive, which Open checks.
DownloadStream::DownloadStream(const Pool& pool, std::string id, int64_t length, int32_t chunk_size)
    : pool_(&pool),
      id_(std::move(id)),
      length_(length),
      chunk_size_(chunk_size),
      chunks_((length + chunk_size - 1) / chunk_size) {}

Result<DownloadStream> DownloadStream::Open(const Conn& conn, const Pool& pool, std::string_view id) {
  Bson filter;
  filter.Text("_id", id);
  auto found = conn.FindOne(kFilesCollection, filter);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return ErrFileNotFound;
  const bson_t* doc = (*found)->get();
  int64_t length = 0, chunk_size = 0;
  if (!ReadInt(doc, "length", &length) || length < 0) return Corrupt(id, "no valid length");
  // The upper bound keeps the cast to int32_t below from changing the value.
  if (!ReadInt(doc, "chunkSize", &chunk_size) || chunk_size <= 0 || chunk_size > INT32_MAX)
    return Corrupt(id, "no valid chunk size");
  return DownloadStream(pool, std::string(id), length, static_cast<int32_t>(chunk_size));
}

Result<model::Bytes> DownloadStream::Next(const Context& ctx) {
  if (read_.empty() && next_read_ < chunks_) {
    if (Error err = Read(ctx)) return err;
  }
  // A Read that succeeds while chunks remain queues at least one, and no accepted chunk is empty,
  // so empty bytes can only mean the end.
  if (read_.empty()) return model::Bytes{};
  model::Bytes data = std::move(read_.front());
  read_.pop_front();
  return data;
}

// The next few chunks in order. The read after the last chunk asks for one
// more, so that a chunk past the file's length shows.
Error DownloadStream::Read(const Context& ctx) {
  // With 10 chunks, a read from 4 asks for 4 chunks. A read from 8 is the last and asks for 3:
  // chunks 8 and 9, and a 10 that should not exist.
  const bool last = next_read_ + kChunksPerRead >= chunks_;
  const int64_t wanted = last ? chunks_ - next_read_ + 1 : kChunksPerRead;
  auto conn = pool_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  Bson filter, opts;
  filter.Text("files_id", id_).Document("n", [&](BsonWriter& n) { n.Int64("$gte", next_read_); });
  opts.Document("sort", [](BsonWriter& sort) { sort.Int32("n", 1); }).Int64("limit", wanted);
  auto cursor = conn->Find(kChunksCollection, filter, opts);
  if (!cursor.ok()) return cursor.error();
  const int64_t first = next_read_;
  Error err = ForEach(conn->ctx(), std::move(*cursor), [&](const bson_t* chunk) -> Error {
    int64_t n = -1;
    // Chunks arrive sorted by n, so an unexpected number is a repeat or a gap. If this read began
    // at 4 and expects 6, a 5 is stored twice, while a 7 means 6 is missing. An unreadable n stays
    // -1 and also counts as missing.
    if (!ReadInt(chunk, "n", &n) || n != next_read_) {
      if (n >= first && n < next_read_) return Corrupt(id_, "chunk " + std::to_string(n) + " is stored twice");
      return Corrupt(id_, "chunk " + std::to_string(next_read_) + " is missing");
    }
    if (n >= chunks_) return Corrupt(id_, "chunk " + std::to_string(n) + " lies beyond its length");
    bson_iter_t it;
    if (!bson_iter_init_find(&it, chunk, "data") || !BSON_ITER_HOLDS_BINARY(&it))
      return Corrupt(id_, "chunk " + std::to_string(n) + " holds no data");
    bson_subtype_t subtype;
    uint32_t size = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&it, &subtype, &size, &data);
    // Every chunk but the last must be full. For 600000 bytes in chunks of 261120, chunks 0 and 1
    // need 261120 bytes and chunk 2 needs 600000 - 522240 = 77760.
    const int64_t expected = n + 1 < chunks_ ? chunk_size_ : length_ - n * int64_t{chunk_size_};
    if (size != expected) return Corrupt(id_, "chunk " + std::to_string(n) + " has the wrong size");
    // Copied, because the cursor's document is valid only until the cursor moves on.
    read_.emplace_back(data, data + size);
    ++next_read_;
    return {};
  });
  if (err) {
    read_.clear();
    return err;
  }
  // Nothing read, or the last read short: the chunk asked for next is not there.
  if (next_read_ < chunks_ && (last || next_read_ == first))
    return Corrupt(id_, "chunk " + std::to_string(next_read_) + " is missing");
  return {};
}

// The files document goes first, so Open stops finding the file before its chunks disappear. If
// removing the chunks fails, a second call still removes them, though it then returns
// ErrFileNotFound.
Error Delete(const Conn& conn, std::string_view id) {
  Bson files_filter, chunks_filter;
  files_filter.Text("_id", id);
  chunks_filter.Text("files_id", id);
  auto deleted = conn.DeleteOne(kFilesCollection, files_filter);
  if (!deleted.ok()) return deleted.error();
  auto chunks = conn.DeleteMany(kChunksCollection, chunks_filter);
  if (!chunks.ok()) return chunks.error();
  return deleted->deleted == 0 ? ErrFileNotFound : Error();
}

}  // namespace fendal::mongo::gridfs
