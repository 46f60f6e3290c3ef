#pragma once
// A reader of JSON text in place: it takes and refuses exactly the text that
// nlohmann's parser takes and refuses (strict, after an optional UTF-8 byte
// order mark, a NUL byte ending the input), tells its handler of each value
// in the same order (a number as a double, -0 being negative zero where
// nlohmann reads the integer 0, and as written), and says of a refusal what
// nlohmann says, to the byte, but that of the text it quotes it keeps the last
// 4 KiB; and it copies nothing of the text on the way: a string is handed over as the span
// of its escaped form, decoded only by a handler that keeps it. (nlohmann
// copies each token as it reads it, and everything read since the last string
// or number, each copy growing as it goes, and quotes all of that.)
#include <cstddef>
#include <string>
#include <string_view>

namespace fendal::model {

// A string of the text: what lies between its quotes, and its length once
// decoded.
struct JsonString {
  std::string_view raw;
  size_t decoded_size = 0;
  bool escaped = false;  // raw holds escapes
};

// The decoded bytes of `s`, written to the `s.decoded_size` bytes at `out`
// (in place where a value is kept, with nothing copied on the way).
void DecodeJsonString(const JsonString& s, char* out);

class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  // False from an Open stops the reading (too deep).
  virtual bool OpenObject() = 0;
  virtual bool OpenArray() = 0;
  virtual void Close() = 0;
  virtual void Key(const JsonString& key) = 0;
  virtual void Null() = 0;
  virtual void Bool(bool v) = 0;
  // `token`: the number as written.
  virtual void Number(double v, std::string_view token) = 0;
  virtual void String(const JsonString& v) = 0;
};

// How a reading ended.
struct JsonStop {
  enum class Why {
    kNone,     // the text was one value
    kHandler,  // an Open of the handler refused
    kRefused,  // the text is not JSON, or holds a number beyond the double range
  };
  Why why = Why::kNone;
  std::string text;  // kRefused: what nlohmann says of it
};

// Reads the one value of `text`.
JsonStop ReadJson(std::string_view text, JsonHandler& handler);

}  // namespace fendal::model
