#pragma once
#include "util/error.h"

namespace grpc {
class Status;
}

namespace fendal::service {

// The grpc::Status a handler returns for an error: the code of
// status::ToGrpcError(err) (found in its cause chain) with that error's text;
// OK for an empty error.
grpc::Status ToGrpcStatus(const Error& err);

}  // namespace fendal::service
