#pragma once
// Reading a cursor to its end. The cursor is closed on every path.
#include <string_view>
#include <vector>

#include "dao/errors.h"
#include "model/bson_codec.h"
#include "mongo/handles.h"
#include "mongo/storage_logger.h"
#include "mongo/stored_record.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::mongo {

// The cursor's own failure (a failed batch, an error of the command), or empty.
Error CursorError(mongoc_cursor_t* cursor);

// Hands every document of `cursor`, in the server's order, to
// each(const bson_t*) -> Error; an error of `each` ends the reading and is
// returned. After the last document the cursor's own failure is returned, or
// the context's error once it is done.
template <class Each>
Error ForEach(const Context& ctx, Cursor cursor, Each&& each) {
  const bson_t* doc = nullptr;
  while (true) {
    if (Error err = ctx.Err()) return err;
    if (!mongoc_cursor_next(cursor.get(), &doc)) break;
    if (Error err = each(doc)) return err;
  }
  Error err = CursorError(cursor.get());
  if (err) {
    if (Error done = ctx.Err()) return done;
  }
  return err;
}

// Every document decoded into a record of type T. A document that does not
// decode fails the whole reading; it is logged with LogDaoError through the
// storage logger under `decode_failure` ("Failed decoding device"), or the
// generic line when that text is empty, with its id (FromStored).
template <class T>
Result<std::vector<T>> ReadAll(const Context& ctx, Cursor cursor, std::string_view decode_failure) {
  std::vector<T> out;
  Error err = ForEach(ctx, std::move(cursor), [&](const bson_t* doc) -> Error {
    // Decoded in its place: a record is a few hundred bytes to move.
    if (Error decode = FromStored(doc, &out.emplace_back(), decode_failure)) return decode;
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace fendal::mongo
