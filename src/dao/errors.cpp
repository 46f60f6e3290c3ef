#include "dao/errors.h"

#include <grpcpp/support/status.h>

namespace fendal::dao {

Error ToGrpcError(const Error& err) {
  if (!err) return {};
  if (err.StatusCode()) return err;
  int c = code::kInternal;
  if (err.Is(ErrNotFound)) {
    c = code::kNotFound;
  } else if (err.Is(ErrForeignKeyNotFound)) {
    c = code::kInvalidArgument;
  } else if (err.Is(ErrUnsupportedOperation)) {
    c = code::kUnimplemented;
  } else if (err.Is(ErrEOF)) {
    c = code::kResourceExhausted;
  } else if (err.Is(ErrCanceled)) {
    c = code::kCancelled;
  }
  return Error::Status(c, err.Text());
}

grpc::Status ToGrpcStatus(const Error& err) {
  Error mapped = ToGrpcError(err);
  if (!mapped) return grpc::Status::OK;
  // An error that wraps a status keeps that status's code and reports its own
  // (longer) text.
  return grpc::Status(static_cast<grpc::StatusCode>(*mapped.StatusCode()), mapped.Text());
}

void LogDaoError(const log::Logger& logger, const Error& err, std::string_view msg) {
  if (!err || err.Is(ErrNotFound)) return;
  log::Level level = log::Level::Error;
  if (err.Is(ErrForeignKeyNotFound)) {
    level = log::Level::Debug;
  } else if (err.Is(ErrUnsupportedOperation)) {
    level = log::Level::Warning;
  } else if (err.Is(ErrCanceled) || err.Is(ErrEOF) || err.Text() == "context canceled") {
    level = log::Level::Debug;
  }
  logger.WithError(err).Log(level, msg);
}

}  // namespace fendal::dao
