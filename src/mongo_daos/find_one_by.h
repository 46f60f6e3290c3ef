#pragma once
// The single-key look-ups (an account by e-mail address, a key by its text,
// an SSH key by fingerprint): one document whose stored key equals the text
// exactly, softly deleted ones included.
#include <string>
#include <string_view>

#include "dao/errors.h"
#include "model/bson_codec.h"
#include "mongo/stored_record.h"
#include "mongo_daos/standard_dao.h"

namespace fendal::mongo::shape {

// ErrNotFound when no document matches; the text is compared as a value,
// never read as an operator.
template <class T, class F>
Result<T> FindOneBy(const Pool& db, const KindSpec<T, F>& spec, const Context& ctx, std::string_view key,
                    const std::string& value) {
  auto conn = db.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  Bson filter;
  filter.Text(key, value);
  auto found = conn->FindOne(spec.collection(), filter);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return dao::ErrNotFound;
  T record;
  if (Error err = FromStored((*found)->get(), &record, spec.decode_failure)) return err;
  if (spec.unescape) spec.unescape(record);
  return record;
}

}  // namespace fendal::mongo::shape
