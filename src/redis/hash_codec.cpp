#include "redis/hash_codec.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "model/json_parse.h"
#include "model/time_text.h"

namespace fendal::redis {
namespace {

using model::Kind;

template <class T>
T& At(const model::FieldInfo& f, void* record) {
  return *static_cast<T*>(f.Addr(record));
}
template <class T>
const T& At(const model::FieldInfo& f, const void* record) {
  return *static_cast<const T*>(f.Addr(record));
}

Error SyntaxError(const char* fn, std::string_view text, const char* what = "invalid syntax") {
  return Error::New(std::string("strconv.") + fn + ": parsing \"" + std::string(text) + "\": " + what);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return SyntaxError("ParseBool", s);
}

template <class U>
Result<U> ParseUnsigned(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || p != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return SyntaxError("ParseUint", s);
  if (ec == std::errc::result_out_of_range || v > std::numeric_limits<U>::max())
    return SyntaxError("ParseUint", s, "value out of range");
  return static_cast<U>(v);
}

Result<float> ParseFloat32(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  float v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || (s[0] == '+' && digits[0] == '-') || p != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range))
    return SyntaxError("ParseFloat", s);
  if (ec == std::errc::result_out_of_range) return SyntaxError("ParseFloat", s, "value out of range");
  return v;
}

// The JSON of a copy is read by the one reader of JSON values
// (model/json_parse.h); a text that does not decode fails with the texts
// it always has: the parser's, or the type error of nlohmann's conversions.

// nlohmann's name of a JSON type.
const char* TypeName(model::JsonKind kind) {
  switch (kind) {
    case model::JsonKind::kNull: return "null";
    case model::JsonKind::kBool: return "boolean";
    case model::JsonKind::kNumber: return "number";
    case model::JsonKind::kString: return "string";
    case model::JsonKind::kArray: return "array";
    case model::JsonKind::kObject: break;
  }
  return "object";
}

Error TypeError(const char* want, model::JsonKind got) {
  return Error::New(std::string("[json.exception.type_error.302] type must be ") + want + ", but is " +
                    TypeName(got));
}

std::string Decoded(const model::JsonString& s) {
  std::string out(s.decoded_size, '\0');
  model::DecodeJsonString(s, out.data());
  return out;
}

// Reads a text's value, handing the members of its top level (the value
// itself, the elements of an array, the members of an object) to `Member`,
// with their kind; deeper values are only passed over.
class TopLevel : public model::JsonHandler {
 public:
  bool OpenObject() override { return Open(model::JsonKind::kObject); }
  bool OpenArray() override { return Open(model::JsonKind::kArray); }
  void Close() override { --depth_; }
  void Key(const model::JsonString& key) override {
    if (depth_ == 1) key_ = key;  // the text outlives the reading
  }
  void Null() override { Value(model::JsonKind::kNull, nullptr); }
  void Bool(bool v) override {
    bool_ = v;
    Value(model::JsonKind::kBool, nullptr);
  }
  void Number(double v, std::string_view token) override {
    number_ = v;
    token_ = token;
    Value(model::JsonKind::kNumber, nullptr);
  }
  void String(const model::JsonString& v) override { Value(model::JsonKind::kString, &v); }

  model::JsonKind kind() const { return kind_; }

 protected:
  // A member of the top level: its key in an object, and its text when it
  // is a string.
  virtual void Member(const model::JsonString* /*key*/, model::JsonKind /*kind*/, const model::JsonString* /*text*/) {}

  bool bool_ = false;
  double number_ = 0;
  std::string_view token_;

 private:
  bool Open(model::JsonKind kind) {
    Value(kind, nullptr);
    ++depth_;
    return true;  // nothing is built: any depth reads
  }
  void Value(model::JsonKind kind, const model::JsonString* text) {
    if (depth_ == 0) kind_ = kind;
    else if (depth_ == 1) Member(&key_, kind, text);
  }

  size_t depth_ = 0;
  model::JsonKind kind_ = model::JsonKind::kNull;
  model::JsonString key_;
};

class BoolValue final : public TopLevel {
 public:
  Error Into(std::string_view text, std::optional<bool>* out) {
    if (Error err = model::ReadJsonWith(text, *this)) return err;
    if (kind() == model::JsonKind::kNull) *out = false;
    else if (kind() == model::JsonKind::kBool) *out = bool_;
    else return TypeError("boolean", kind());
    return {};
  }
};

// A number as nlohmann converts it to an unsigned type: a whole number
// written in the 64-bit range as that integer, any other as its double,
// each cast (a boolean is 0 or 1).
class NumberValue final : public TopLevel {
 public:
  template <class U>
  Error Into(std::string_view text, std::optional<U>* out) {
    if (Error err = model::ReadJsonWith(text, *this)) return err;
    switch (kind()) {
      case model::JsonKind::kNull: *out = 0; return {};
      case model::JsonKind::kBool: *out = static_cast<U>(bool_); return {};
      case model::JsonKind::kNumber: *out = static_cast<U>(Whole()); return {};
      default: return TypeError("number", kind());
    }
  }

 private:
  uint64_t Whole() const {
    const char* begin = token_.data();
    const char* end = begin + token_.size();
    if (token_.find_first_of(".eE") == std::string_view::npos) {
      if (token_[0] == '-') {
        int64_t i = 0;
        if (auto r = std::from_chars(begin, end, i); r.ec == std::errc() && r.ptr == end) return static_cast<uint64_t>(i);
      } else {
        uint64_t u = 0;
        if (auto r = std::from_chars(begin, end, u); r.ec == std::errc() && r.ptr == end) return u;
      }
    }
    // A fraction drops; beyond the 64-bit range nothing is defined, 0 here.
    const double d = std::trunc(number_);
    if (d >= 0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
    if (d < 0 && d >= -9223372036854775808.0) return static_cast<uint64_t>(static_cast<int64_t>(d));
    return 0;
  }
};

class StringList final : public TopLevel {
 public:
  Error Into(std::string_view text, model::OptStrings* out) {
    if (Error err = model::ReadJsonWith(text, *this)) return err;
    if (kind() == model::JsonKind::kNull) {
      out->reset();
      return {};
    }
    if (kind() != model::JsonKind::kArray) return TypeError("array", kind());
    if (bad_) return TypeError("string", *bad_);
    *out = std::move(list_);
    return {};
  }

 private:
  void Member(const model::JsonString*, model::JsonKind kind, const model::JsonString* text) override {
    if (bad_) return;
    if (text) list_.push_back(Decoded(*text));
    else bad_ = kind;
  }

  std::vector<std::string> list_;
  std::optional<model::JsonKind> bad_;  // the first element that is no string
};

class StringMap final : public TopLevel {
 public:
  Error Into(std::string_view text, model::OptStringMap* out) {
    if (Error err = model::ReadJsonWith(text, *this)) return err;
    if (kind() == model::JsonKind::kNull) {
      out->reset();
      return {};
    }
    if (kind() != model::JsonKind::kObject) return TypeError("object", kind());
    // Of a key given twice the last counts, and the members convert in key
    // order, as nlohmann keeps and converts them.
    if (!bad_.empty()) return TypeError("string", bad_.begin()->second);
    *out = std::move(map_);
    return {};
  }

 private:
  void Member(const model::JsonString* key, model::JsonKind kind, const model::JsonString* text) override {
    std::string k = Decoded(*key);
    if (text) {
      if (!bad_.empty()) bad_.erase(k);
      map_.insert_or_assign(std::move(k), Decoded(*text));
    } else {
      map_.erase(k);
      bad_.insert_or_assign(std::move(k), kind);
    }
  }

  std::map<std::string, std::string> map_;
  std::map<std::string, model::JsonKind> bad_;  // members that are no string
};

Error DecodeStrings(std::string_view text, model::OptStrings* out) { return StringList().Into(text, out); }

// A free-form map as the writer put it from the record: a whole number
// beyond what a double holds reads as the 64-bit integer it was.
Error DecodeAnyMap(std::string_view text, model::OptAnyMap* out) {
  auto checked = model::CheckJson(text);
  if (!checked.ok()) return checked.error();
  const model::JsonKind kind = checked->shape().kind;
  if (kind == model::JsonKind::kNull) {
    out->reset();
    return {};
  }
  if (kind != model::JsonKind::kObject)
    return Error::New(std::string("cannot decode a ") + TypeName(kind) + " into a map");
  model::Any v;
  if (Error err = checked->Build(&v, model::JsonNumbers::kExactIntegers)) return err;
  *out = std::move(*v.Get<model::AnyMap>());
  return {};
}

// Which failure text the writer logs for a field of this kind.
const char* NestedFailureText(Kind kind) {
  switch (kind) {
    case Kind::kStringList: return "Failed marshalling nested slice to JSON";
    case Kind::kStringMap:
    case Kind::kAnyMap: return "Failed marshalling nested map to JSON";
    default: return "Failed marshalling nested struct to JSON";
  }
}

}  // namespace

std::string FormatFloat32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp > 5) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<model::Time> ParseTimeText(std::string_view s) {
  auto t = model::ParseRFC3339(s, model::RFC3339Form::kLenient);
  if (!t) return Error::New("parsing time \"" + std::string(s) + "\": not an RFC 3339 time");
  return t->instant;
}

HashFields Unmarshal(const model::RecordInfo& info, const void* record, bool* whole) {
  if (whole) *whole = true;
  HashFields out;
  out.reserve(info.fields.size());
  for (const model::FieldInfo& f : info.fields) {
    if (f.bson_key == "_id") continue;
    std::string value;
    switch (f.kind) {
      case Kind::kString: {
        const auto& v = At<std::string>(f, record);
        if (v.empty()) continue;
        value = v;
        break;
      }
      case Kind::kOptString: {
        const auto& v = At<std::optional<std::string>>(f, record);
        if (!v) continue;
        value = *v;
        break;
      }
      case Kind::kBool:
        if (!At<bool>(f, record)) continue;
        value = "1";
        break;
      case Kind::kUint8: value = std::to_string(At<uint8_t>(f, record)); break;
      case Kind::kUint32: value = std::to_string(At<uint32_t>(f, record)); break;
      case Kind::kUint64: value = std::to_string(At<uint64_t>(f, record)); break;
      case Kind::kOptFloat32: {
        const auto& v = At<std::optional<float>>(f, record);
        if (!v) continue;
        value = FormatFloat32(*v);
        break;
      }
      case Kind::kTime:
      case Kind::kOptTime: {
        const model::Time* t = nullptr;
        if (f.kind == Kind::kTime) {
          t = &At<model::Time>(f, record);
        } else if (const auto& v = At<std::optional<model::Time>>(f, record)) {
          t = &*v;
        } else {
          continue;
        }
        value = model::FormatRFC3339Nano(*t);
        // A year that the text cannot hold (another writer's) is left out.
        if (value.empty()) {
          if (whole) *whole = false;
          continue;
        }
        break;
      }
      case Kind::kOptBool:
      case Kind::kOptUint32:
      case Kind::kOptUint64:
      case Kind::kStringList:
      case Kind::kStringMap:
      case Kind::kAnyMap: {
        // Absent values, and empty lists and maps, are left out.
        if (f.IsEmpty(record)) continue;
        if (Error err = f.ops->json(f, f.Addr(record), &value)) {
          log::Root().WithError(err).Error(NestedFailureText(f.kind));
          if (whole) *whole = false;
          continue;
        }
        if (value == "null" || value == "{}" || value == "[]") continue;
        break;
      }
      default: continue;  // not kept in hashes
    }
    out.emplace_back(std::string(f.bson_key), std::move(value));
  }
  return out;
}

namespace {

// The text of each declared field in the hash, or null. A copy lists its
// fields in the record's order, so each is looked for from the field after
// the one before.
std::vector<const std::string*> TextsByField(const Hash& fields, const model::RecordInfo& info) {
  const size_t n = info.fields.size();
  std::vector<const std::string*> texts(n, nullptr);
  size_t next = 0;
  for (const auto& [name, value] : fields) {
    for (size_t i = 0; i < n; ++i) {
      const size_t at = next + i < n ? next + i : next + i - n;
      if (info.fields[at].bson_key != name) continue;
      if (!texts[at]) texts[at] = &value;  // the first, should a name come twice
      next = at + 1;
      break;
    }
  }
  return texts;
}

}  // namespace

Error Marshal(const Hash& fields, const model::RecordInfo* info, void* record) {
  if (!info || !record) return Error::New("Struct pointer is required");
  const std::vector<const std::string*> texts = TextsByField(fields, *info);
  for (size_t i = 0; i < info->fields.size(); ++i) {
    const model::FieldInfo& f = info->fields[i];
    if (f.bson_key == "_id") continue;
    const std::string* text = texts[i];
    Error err;
    switch (f.kind) {
      case Kind::kString:
        if (text) At<std::string>(f, record) = *text;
        break;
      case Kind::kOptString:
        if (text) At<std::optional<std::string>>(f, record) = *text;
        break;
      case Kind::kBool:
        if (text) {
          auto v = ParseBool(*text);
          if (!v.ok()) return v.error();
          At<bool>(f, record) = *v;
        }
        break;
      case Kind::kUint8:
      case Kind::kUint32:
      case Kind::kUint64: {
        const std::string_view s = text ? std::string_view(*text) : std::string_view();
        if (f.kind == Kind::kUint8) {
          auto v = ParseUnsigned<uint8_t>(s);
          if (!v.ok()) return v.error();
          At<uint8_t>(f, record) = *v;
        } else if (f.kind == Kind::kUint32) {
          auto v = ParseUnsigned<uint32_t>(s);
          if (!v.ok()) return v.error();
          At<uint32_t>(f, record) = *v;
        } else {
          auto v = ParseUnsigned<uint64_t>(s);
          if (!v.ok()) return v.error();
          At<uint64_t>(f, record) = *v;
        }
        break;
      }
      case Kind::kOptFloat32:
        if (text) {
          auto v = ParseFloat32(*text);
          if (!v.ok()) return v.error();
          At<std::optional<float>>(f, record) = *v;
        }
        break;
      case Kind::kTime:
      case Kind::kOptTime:
        if (text) {
          auto v = ParseTimeText(*text);
          if (!v.ok()) return v.error();
          if (f.kind == Kind::kTime) At<model::Time>(f, record) = *v;
          else At<std::optional<model::Time>>(f, record) = *v;
        }
        break;
      case Kind::kOptBool:
        if (text) err = BoolValue().Into(*text, &At<std::optional<bool>>(f, record));
        break;
      case Kind::kOptUint32:
        if (text) err = NumberValue().Into(*text, &At<std::optional<uint32_t>>(f, record));
        break;
      case Kind::kOptUint64:
        if (text) err = NumberValue().Into(*text, &At<std::optional<uint64_t>>(f, record));
        break;
      case Kind::kStringList:
        if (text) {
          auto& list = At<model::OptStrings>(f, record);
          // A bare text is a list of one: ["<text>"], without escaping.
          if (DecodeStrings(*text, &list)) err = DecodeStrings("[\"" + *text + "\"]", &list);
        }
        break;
      case Kind::kStringMap:
        if (text) err = StringMap().Into(*text, &At<model::OptStringMap>(f, record));
        break;
      case Kind::kAnyMap:
        if (text) err = DecodeAnyMap(*text, &At<model::OptAnyMap>(f, record));
        break;
      default:
        return Error::New(std::string("Unsupported kind: ") + model::KindName(f.kind));
    }
    if (err) return err;
  }
  return {};
}

Hash HashFromReply(Reply reply) {
  std::vector<Hash::value_type> fields;
  fields.reserve(reply.elements.size() / 2);
  for (size_t i = 0; i + 1 < reply.elements.size(); i += 2)
    fields.emplace_back(std::move(reply.elements[i].str), std::move(reply.elements[i + 1].str));
  return Hash(std::move(fields));
}

void QueueHashWrite(Pipeline& pipeline, std::string_view key, const HashFields& fields, std::chrono::seconds ttl) {
  pipeline.Add({"DEL", key});
  std::vector<std::string_view> hmset;
  hmset.reserve(2 + 2 * fields.size());
  hmset.push_back("HMSET");
  hmset.push_back(key);
  for (const auto& [name, value] : fields) {
    hmset.push_back(name);
    hmset.push_back(value);
  }
  pipeline.Add(hmset);
  const std::string seconds = std::to_string(ttl.count());
  pipeline.Add({"EXPIRE", key, seconds});
}

}  // namespace fendal::redis
