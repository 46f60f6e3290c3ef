/*
 * Turns a failed libmongoc call into an Error whose wrapped cause callers can test, checking the
 * transient label before the code.
 */
#include "mongo/errors.h"

namespace fendal::mongo {

Error DriverError(const bson_error_t& error, const bson_t* reply) {
  if (reply && mongoc_error_has_label(reply, "TransientTransactionError"))
    return Error::Wrap(ErrTransientTransaction, error.message);
  if (error.code == 11000) return Error::Wrap(ErrDuplicateKey, error.message);
  return Error::New(error.message);
}

}  // namespace fendal::mongo
