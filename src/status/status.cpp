/*
 * Gives an error without a gRPC status the code that matches its identity, keeping its text.
 */
#include "status/status.h"

#include "dao/errors.h"
#include "util/status_code.h"

namespace fendal::status {

Error ToGrpcError(const Error& err) {
  if (!err) return {};
  // Comes before the identity tests, so a status chosen earlier keeps its code.
  if (err.StatusCode()) return err;
  // Stays when no test below matches.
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

}  // namespace fendal::status
