#pragma once
// Reading JSON text into free-form values, the counterpart of the writer in
// model/json_text.h: objects become maps, arrays lists, every number a double
// (-0 is negative zero), strings, true, false and null stay as they are; of
// duplicate keys the last wins. A number beyond the double range (1e400) and
// nesting deeper than kMaxJsonDepth are parse errors: neither can be stored.
// The one reader of JSON text into values: the conversions read clients'
// values with it, the record cache its copies (model/json_text.h wrote them).
//
// Text is checked whole, in place, before anything is built (json_reader.h),
// so text that fails, and a value refused for its kind or its size, cost next
// to nothing; only a value that is kept becomes a (compact) tree.
#include <cstddef>
#include <string_view>

#include "model/any.h"
#include "model/json_reader.h"
#include "util/error.h"

namespace fendal::model {

// Objects and arrays nested deeper than this are refused; the database keeps
// documents of at most 100 levels, so nothing deeper could be stored anyway.
inline constexpr size_t kMaxJsonDepth = 100;

// The most a stored document holds; a value that takes more as a stored
// document can never be written.
inline constexpr size_t kMaxStoredJsonBytes = size_t{16} << 20;

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

// What checking the text learnt: the kind of its value, and how many bytes
// the value takes as a stored (BSON) document, every number a double, each
// duplicate key counted, and the escaping of keys for storage (which only
// adds) left out.
struct JsonShape {
  JsonKind kind = JsonKind::kNull;
  size_t stored_bytes = 0;
};

// How numbers read. A value the writer put from a record keeps what the
// record held: a whole number that no double holds exactly (beyond 2^53, a
// 64-bit integer of the database) reads as that integer. Any other number,
// and every number of kDoubles, is a double.
enum class JsonNumbers { kDoubles, kExactIntegers };

// Text that held one JSON value with nothing but white space around it,
// checked. It refers to the text, which must outlive it.
class CheckedJson {
 public:
  const JsonShape& shape() const { return shape_; }
  // The value, built with room for exactly its elements.
  Error Build(Any* out, JsonNumbers numbers = JsonNumbers::kDoubles) const;

 private:
  friend Result<CheckedJson> CheckJson(std::string_view text);
  std::string_view text_;
  JsonShape shape_;
};

// Checks `text` without building its value. The error is plain (no status);
// its text is the parser's.
Result<CheckedJson> CheckJson(std::string_view text);

// Reads `text` with a handler of its own (one that keeps only part of the
// value, or checks its shape): the parser's error, or the nesting error when
// an Open of the handler refused.
Error ReadJsonWith(std::string_view text, JsonHandler& handler);

// Checks and builds in one, into `out`.
Error ParseJson(std::string_view text, Any* out, JsonNumbers numbers = JsonNumbers::kDoubles);

}  // namespace fendal::model
