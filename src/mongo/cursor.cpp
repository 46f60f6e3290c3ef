/*
 * Asks a cursor for its recorded failure and turns it, with any server reply, into an Error.
 */
#include "mongo/cursor.h"

#include "mongo/errors.h"

namespace fendal::mongo {

Error CursorError(mongoc_cursor_t* cursor) {
  bson_error_t e;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor, &e, &reply)) return DriverError(e, reply);
  return {};
}

}  // namespace fendal::mongo
