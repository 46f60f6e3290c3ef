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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/types.h"
#include "mongo/conn.h"
#include "util/error.h"

namespace fendal::mongo::gridfs {

inline constexpr std::string_view kFilesCollection = "fs.files";
inline constexpr std::string_view kChunksCollection = "fs.chunks";
// 255 KiB, the drivers' default.
inline constexpr int32_t kChunkSize = 261120;

// No files document has the id (GridFS's own error, under the drivers' text;
// the storage layer's not-found means something else).
inline const Error ErrFileNotFound = Error::New("file with given parameters not found");

// One upload under a given id. Open, Write the contents, then Close, which
// writes the last chunk and the files document. After a failed Write or Close,
// Abort removes what the upload wrote.
class UploadStream {
 public:
  // Makes sure the bucket's indexes exist (when its files collection is
  // empty, as the drivers do). `metadata` goes into the files document.
  static Result<UploadStream> Open(const Conn& conn, std::string id, std::string filename,
                                   model::BsonDoc metadata);

  // Stores every whole chunk of the data written so far.
  Error Write(std::span<const uint8_t> data);
  // Stores the rest and the files document ("uploadDate" now).
  Error Close();
  // Removes the chunks this stream wrote, and its files document when that
  // write may have taken effect. Nothing of another upload is touched.
  Error Abort();

  int64_t length() const { return length_; }

 private:
  UploadStream(const Conn& conn, std::string id, std::string filename, model::BsonDoc metadata)
      : conn_(&conn), id_(std::move(id)), filename_(std::move(filename)), metadata_(std::move(metadata)) {}
  Error InsertChunk(const uint8_t* data, size_t size);

  const Conn* conn_;
  std::string id_;
  std::string filename_;
  model::BsonDoc metadata_;
  std::vector<uint8_t> pending_;  // less than one chunk
  std::vector<bson_oid_t> chunk_ids_;  // every chunk this stream tried to insert
  int64_t length_ = 0;
  bool files_doc_sent_ = false;
  model::Time upload_date_;
};

// The "length" and "chunkSize" of a files document, as a download needs them.
struct StoredFile {
  std::string id;
  int64_t length = 0;
  int32_t chunk_size = kChunkSize;
};

// The files document with that id; ErrFileNotFound when there is none.
Result<StoredFile> OpenDownload(const Conn& conn, std::string_view id);
// The whole contents, chunk by chunk in their order; a missing, extra or
// wrongly sized chunk is an error.
Result<model::Bytes> ReadAll(const Conn& conn, const StoredFile& file);

// Removes the files document and every chunk of the file; ErrFileNotFound
// (after removing any stray chunks) when there is no files document.
Error Delete(const Conn& conn, std::string_view id);

}  // namespace fendal::mongo::gridfs
