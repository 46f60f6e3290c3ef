#pragma once
// The storage layer's shared errors and the one place where storage and
// conversion failures become gRPC statuses and log lines.
#include <string_view>

#include "log/logger.h"
#include "util/error.h"
#include "util/status_code.h"

namespace grpc {
class Status;
}

namespace fendal::dao {

// Recognised by identity only: a new error with the same text, or an error
// that wraps one of these, is a different error.
inline const Error ErrNotFound = Error::New("not found");
inline const Error ErrForeignKeyNotFound = Error::New("foreign key not found");
inline const Error ErrUnsupportedOperation = Error::New("unsupported operation");

// The gRPC status error for `err`: empty stays empty; an error that is or
// carries a status passes unchanged; the shared errors, end of input and
// cancellation get their own codes (by identity, without unwrapping);
// everything else is INTERNAL. The message is the error's text.
Error ToGrpcError(const Error& err);

// The grpc::Status a handler returns for an error: the code of ToGrpcError(err)
// (found in its cause chain) with that error's text; OK for an empty error.
grpc::Status ToGrpcStatus(const Error& err);

// Logs a failed storage or conversion call at a level chosen by the kind of
// error, with the error under "error" and `msg` as the message. Not-found is
// not logged at all.
void LogDaoError(const log::Logger& logger, const Error& err, std::string_view msg);

}  // namespace fendal::dao
