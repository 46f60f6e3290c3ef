#pragma once
// Reading JSON text into free-form values, the counterpart of the writer in
// model/json_text.h: objects become maps, arrays lists, every number a double,
// strings, true, false and null stay as they are; of duplicate keys the last
// wins. A number beyond the double range (1e400) and nesting deeper than
// kMaxJsonDepth are parse errors: neither can be stored.
//
// Text is checked whole, in place, before anything is built (json_reader.h),
// so text that fails, and a value refused for its kind or its size, cost next
// to nothing; only a value that is kept becomes a (compact) tree.
#include <cstddef>
#include <string_view>

#include "model/types.h"
#include "util/error.h"

namespace fendal::serde {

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

// Text that held one JSON value with nothing but white space around it,
// checked. It refers to the text, which must outlive it.
class CheckedJson {
 public:
  const JsonShape& shape() const { return shape_; }
  // The value, built with room for exactly its elements.
  Error Build(model::Any* out) const;

 private:
  friend Result<CheckedJson> CheckJson(std::string_view text);
  std::string_view text_;
  JsonShape shape_;
};

// Checks `text` without building its value. The error is plain (no status);
// its text is the parser's.
Result<CheckedJson> CheckJson(std::string_view text);

// Checks and builds in one, into `out`.
Error ParseJson(std::string_view text, model::Any* out);

}  // namespace fendal::serde
