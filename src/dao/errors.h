#pragma once
// The storage layer's shared errors and the one way a failed storage or
// conversion call is logged. Turning errors into gRPC statuses is
// status/status.h's; nothing here knows gRPC.
#include <string_view>

#include "log/logger.h"
#include "util/error.h"

namespace fendal::dao {

// Recognised by identity only: a new error with the same text, or an error
// that wraps one of these, is a different error.
inline const Error ErrNotFound = Error::New("not found");
inline const Error ErrForeignKeyNotFound = Error::New("foreign key not found");
inline const Error ErrUnsupportedOperation = Error::New("unsupported operation");

// Logs a failed storage or conversion call at a level chosen by the kind of
// error, with the error under "error" and `msg` as the message. Not-found is
// not logged at all.
void LogDaoError(const log::Logger& logger, const Error& err, std::string_view msg);

}  // namespace fendal::dao
