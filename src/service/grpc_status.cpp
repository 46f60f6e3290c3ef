#include <grpcpp/support/status.h>

#include "service/grpc_status.h"
#include "status/status.h"

namespace fendal::service {

grpc::Status ToGrpcStatus(const Error& err) {
  Error mapped = status::ToGrpcError(err);
  if (!mapped) return grpc::Status::OK;
  // An error that wraps a status keeps that status's code and reports its own
  // (longer) text.
  return grpc::Status(static_cast<grpc::StatusCode>(*mapped.StatusCode()), mapped.Text());
}

}  // namespace fendal::service
