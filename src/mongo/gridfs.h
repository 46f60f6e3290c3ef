#pragma once
// Files in the database's GridFS bucket "fs": one document per file in
// "fs.files" and its contents in numbered chunks in "fs.chunks", laid out as
// every MongoDB driver lays them out, so other tools read what is stored here.
//
// Our own layer rather than libmongoc's bucket: an upload that fails must
// remove exactly the chunks it wrote (libmongoc's abort removes every chunk
// under the file id, those of a concurrent upload under the same id too, and
// its stream can report a failed last chunk as a success).
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/types.h"
#include "mongo/conn.h"
#include "mongo/pool.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::mongo::gridfs {

inline constexpr std::string_view kFilesCollection = "fs.files";
inline constexpr std::string_view kChunksCollection = "fs.chunks";
// 255 KiB, the drivers' default.
inline constexpr int32_t kChunkSize = 261120;

// No files document has the id (GridFS's own error, under the drivers' text;
// the storage layer's not-found means something else).
inline const Error ErrFileNotFound = Error::New("file with given parameters not found");

// One upload, written as its contents arrive: Open, Write the contents in
// pieces of any size, then Close with the file's id and description, which
// stores the rest and the files document. The chunks go in under an id of the
// stream's own, so that nothing shows under the file's id before Close (which
// moves them there when the file's id is another) and no chunk of another
// upload is ever touched. Instead of Close, or after a failed Write or Close,
// Abort removes exactly what the stream wrote. Each write takes a client of
// the pool for its own time only; between writes the stream keeps less than
// one chunk.
class UploadStream {
 public:
  // Makes sure the bucket's indexes exist (when its files collection is
  // empty, as the drivers do).
  static Result<UploadStream> Open(const Context& ctx, const Pool& pool);

  // Stores every whole chunk of the data written so far.
  Error Write(const Context& ctx, std::span<const uint8_t> data);
  // Stores the rest, then moves the chunks to `id` and writes the files
  // document ("uploadDate" now) with `filename` and `metadata`, both in one
  // transaction when there is a move.
  Error Close(const Context& ctx, const std::string& id, const std::string& filename, const model::BsonDoc& metadata);
  // Removes the chunks this stream wrote, and its files document when that
  // write may have taken effect.
  Error Abort(const Context& ctx);

  // The id the chunks carry until Close: a new record id.
  const std::string& own_id() const { return own_id_; }
  int64_t length() const { return length_; }

 private:
  UploadStream(const Pool& pool, std::string own_id) : pool_(&pool), own_id_(std::move(own_id)) {}
  Error InsertChunk(const Context& ctx, const uint8_t* data, size_t size);
  Error MoveChunks(const Conn& conn, const std::string& id);

  const Pool* pool_;
  std::string own_id_;
  std::string id_;                     // the file's, once Close has it
  std::vector<uint8_t> pending_;       // less than one chunk
  std::vector<bson_oid_t> chunk_ids_;  // every chunk this stream tried to insert
  int64_t length_ = 0;
  bool files_doc_sent_ = false;
  model::Time upload_date_;
};

// One download, read as it is asked for: Open finds the files document, and
// Next gives the chunks' data in their order, read a few chunks at a time.
// Each read takes a client of the pool for its own time only, so a download
// that waits for its reader holds no client and at most one read's chunks.
class DownloadStream {
 public:
  // The chunks one read asks for.
  static constexpr int64_t kChunksPerRead = 4;

  // Reads the files document on `conn`, the chunks later with clients of
  // `pool`; ErrFileNotFound when no files document has the id.
  static Result<DownloadStream> Open(const Conn& conn, const Pool& pool, std::string_view id);

  // The next chunk's data; empty once every chunk is read. A missing, extra
  // or wrongly sized chunk is an error.
  Result<model::Bytes> Next(const Context& ctx);

 private:
  DownloadStream(const Pool& pool, std::string id, int64_t length, int32_t chunk_size);
  Error Read(const Context& ctx);

  const Pool* pool_;
  std::string id_;
  int64_t length_;
  int32_t chunk_size_;
  int64_t chunks_;        // in all
  int64_t next_read_ = 0;  // the number of the first chunk not read yet
  std::deque<model::Bytes> read_;  // read and not yet handed out
};

// Removes the files document and every chunk of the file; ErrFileNotFound
// (after removing any stray chunks) when there is no files document.
Error Delete(const Conn& conn, std::string_view id);

}  // namespace fendal::mongo::gridfs
