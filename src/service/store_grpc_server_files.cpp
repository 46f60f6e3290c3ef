// Stored files: their infos, downloads in chunks and uploads as a stream of
// chunks, written to the store as they arrive and kept unless a file of the
// same content, name and size is stored already.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dao/errors.h"
#include "serde/filters.h"
#include "serde/services.h"
#include "serde/util_time.h"
#include "service/call_info.h"
#include "service/shapes.h"
#include "service/store_grpc_server.h"
#include "service/upload_contents.h"

namespace fendal::service {
namespace {

constexpr size_t kDownloadChunkBytes = 100000;

struct FileInfos {
  FENDAL_RESOURCE(FileInfo, FileInfo, files_dao, file_info, file_infos)
  // Only the find is of a shape.
  static constexpr Texts kTexts{"", "Failed finding file info", "", "", "", "", ""};
};

// How a file info reads in the upload's debug lines.
std::string Rendered(const model::FileInfo& f) {
  return "{ID:" + f.ID + " Filename:" + f.Filename + " Size:" + std::to_string(f.Size) +
         " CreatedAt:" + util::FormatRFC3339(f.CreatedAt) + "}";
}

void DebugLine(const std::string& msg) {
  const log::Logger& logger = ServerLogger();
  if (logger.Enabled(log::Level::Debug)) logger.Debug(msg);
}

::grpc::Status Uploaded(Store_StreamUploadedFileServer& stream, const model::FileInfo& info) {
  pb::StreamUploadedFileResponse out;
  *out.mutable_file_info() = serde::FileInfoToPB(info);
  return ToGrpcStatus(stream.SendAndClose(out));
}

}  // namespace

FENDAL_HANDLER(FindFileInfo) { return Find<FileInfos>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(FindFileInfos) {
  LogEntry("FindFileInfos", req);
  auto files = deps_.files_dao->FindAllWhere(call.ctx(), serde::FileInfoFilterFromPB(req.has_filter() ? &req.filter() : nullptr));
  if (!files) return Failed(files.error(), "Failed finding file infos");
  *resp->mutable_file_infos() = serde::FileInfosToPB(*files);
  return ::grpc::Status::OK;
}

::grpc::Status StoreGrpcServer::StreamDownloadedFile(StreamCall& call, const pb::StreamDownloadedFileRequest& req) {
  LogEntry("StreamDownloadedFile", req);
  auto download = deps_.files_dao->StartDownload(call.ctx(), req.id());
  if (!download) return Failed(download.error(), "Failed finding file");

  // The store's pieces are cut into messages as they are read; less than one
  // message waits for the next piece. Each send waits while the client has
  // not read what was sent before, so a slow reader holds the reads back.
  Store_StreamDownloadedFileServer stream(call);
  pb::StreamDownloadedFileResponse chunk;
  std::string& pending = *chunk.mutable_chunk();
  pending.reserve(kDownloadChunkBytes);
  auto send = [&]() -> std::optional<::grpc::Status> {
    if (Error err = stream.Send(chunk)) {
      ServerLogger().WithError(err).Debug("Failed sending chunk of file content");
      return ToGrpcStatus(err);
    }
    pending.clear();
    return std::nullopt;
  };
  for (;;) {
    auto piece = (*download)->Next(call.ctx());
    // What was sent stays sent; the stream ends with the failure.
    if (!piece) return Failed(piece.error(), "Failed finding file");
    if (piece->empty()) break;
    std::string_view rest(reinterpret_cast<const char*>(piece->data()), piece->size());
    while (!rest.empty()) {
      const size_t n = std::min(kDownloadChunkBytes - pending.size(), rest.size());
      pending.append(rest.substr(0, n));
      rest.remove_prefix(n);
      if (pending.size() == kDownloadChunkBytes) {
        if (auto failed = send()) return *failed;
      }
    }
  }
  if (!pending.empty()) {
    if (auto failed = send()) return *failed;
  }
  return ::grpc::Status::OK;
}

::grpc::Status StoreGrpcServer::StreamUploadedFile(StreamCall& call) {
  LogEntry("StreamUploadedFile");
  Store_StreamUploadedFileServer stream(call);
  auto first = stream.Recv();
  if (!first) {
    ServerLogger().WithError(first.error()).Debug("Failed receiving first message containing FileInfo");
    return ToGrpcStatus(first.error());
  }
  if (!first->has_file_info()) {
    ServerLogger().Error("Expected first message to contain a FileInfo");
    return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "Expected first message to contain a FileInfo");
  }
  const pb::FileInfo declared = first->file_info();

  // The contents go to the store as they arrive; the upload removes what it
  // wrote unless it is committed.
  const Context& ctx = stream.ctx();
  auto upload = deps_.files_dao->StartUpload(ctx);
  if (!upload) return Failed(upload.error(), "Failed storing file");
  UploadContents contents;
  auto take = [&](const std::string& chunk) -> std::optional<::grpc::Status> {
    if (Error err = contents.Append(chunk)) return ToGrpcStatus(err);
    const std::span bytes(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    if (Error err = (*upload)->Write(ctx, bytes)) return Failed(err, "Failed storing file");
    return std::nullopt;
  };
  if (auto refused = take(first->chunk())) return *refused;
  std::string().swap(*first->mutable_chunk());  // stored: not held for the rest of the upload
  for (;;) {
    auto next = stream.Recv();
    if (!next) {
      if (next.error().Is(ErrEOF)) break;
      ServerLogger().WithError(next.error()).Debug("Failed receiving chunk");
      return ToGrpcStatus(next.error());
    }
    if (auto refused = take(next->chunk())) return *refused;
  }

  // An upload that sent no bytes sets no content condition: it stands for
  // any stored file of its name and declared size.
  dao::FileInfoFilter same;
  if (contents.size() > 0) same.Hash = (*upload)->Digest();
  if (!declared.filename().empty()) same.Filename = declared.filename();
  same.Length = declared.size();
  auto matches = deps_.files_dao->FindAllWhere(ctx, same);
  if (!matches) return Failed(matches.error(), "Failed de-duping file");
  if (!matches->empty()) {
    // The stored file stands for this one: what the upload wrote is gone
    // before the answer.
    upload->reset();
    DebugLine("Found existing FileInfo " + Rendered(matches->front()));
    return Uploaded(stream, matches->front());
  }

  auto record = serde::FileInfoFromPB(&declared);
  if (!record) return Failed(record.error(), "Failed storing file");
  // A client that cancelled stores nothing; a reset that came with the end
  // of its stream is known by now.
  if (ctx.Err()) return ToGrpcStatus(ErrCanceled);
  if (Error err = (*upload)->Commit(ctx, *record)) return Failed(err, "Failed storing file");
  DebugLine("Stored new file with FileInfo " + Rendered(*record));
  return Uploaded(stream, *record);
}

}  // namespace fendal::service
