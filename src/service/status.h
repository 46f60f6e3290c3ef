#pragma once
// The one place where errors become gRPC statuses. ToGrpcError needs no gRPC
// library (its library, fendal_status, is what the conversions link);
// ToGrpcStatus is the service layer's.
#include "util/error.h"

namespace grpc {
class Status;
}

namespace fendal::service {

// The gRPC status error for `err`: empty stays empty; an error that is or
// carries a status passes unchanged; the shared storage errors, end of input
// and cancellation get their own codes (by identity, without unwrapping);
// everything else is INTERNAL. The message is the error's text.
Error ToGrpcError(const Error& err);

// The grpc::Status a handler returns for an error: the code of ToGrpcError(err)
// (found in its cause chain) with that error's text; OK for an empty error.
grpc::Status ToGrpcStatus(const Error& err);

}  // namespace fendal::service
