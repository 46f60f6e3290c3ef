#pragma once
// Reading JSON text into free-form values, the counterpart of the writer in
// model/json_text.h: objects become maps, arrays lists, every number a double,
// strings, true, false and null stay as they are; of duplicate keys the last
// wins. A number beyond the double range (1e400) and nesting deeper than
// kMaxJsonDepth are parse errors: neither can be stored.
#include <string_view>

#include "model/types.h"
#include "util/error.h"

namespace fendal::serde {

// Objects and arrays nested deeper than this are refused; the database keeps
// documents of at most 100 levels, so nothing deeper could be stored anyway.
inline constexpr size_t kMaxJsonDepth = 100;

// One JSON value with nothing but white space around it, into `out`. The
// error is plain (no status); its text is the parser's.
Error ParseJson(std::string_view text, model::Any* out);

}  // namespace fendal::serde
