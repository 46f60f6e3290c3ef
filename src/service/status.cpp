#include "service/status.h"

#include <grpcpp/support/status.h>

#include "dao/errors.h"
#include "util/status_code.h"

namespace fendal::service {

Error ToGrpcError(const Error& err) {
  if (!err) return {};
  if (err.StatusCode()) return err;
  int c = code::kInternal;
  if (err.Is(dao::ErrNotFound)) {
    c = code::kNotFound;
  } else if (err.Is(dao::ErrForeignKeyNotFound)) {
    c = code::kInvalidArgument;
  } else if (err.Is(dao::ErrUnsupportedOperation)) {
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

}  // namespace fendal::service
