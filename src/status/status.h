#pragma once
// The one place where errors become gRPC statuses, free of the gRPC library so
// that the conversions can answer statuses too; the service turns the result
// into a grpc::Status (service/grpc_status.h).
#include "util/error.h"

namespace fendal::status {

// The gRPC status error for `err`: empty stays empty; an error that is or
// carries a status passes unchanged; the shared storage errors, end of input
// and cancellation get their own codes (by identity, without unwrapping);
// everything else is INTERNAL. The message is the error's text.
Error ToGrpcError(const Error& err);

}  // namespace fendal::status
