#include "redis/json_field_readers.h"

#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/json_parse.h"

namespace fendal::redis {
namespace {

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

  // What a list or a map read (`want`, its kind) leaves in `out`: unset for
  // null, `built` when every member is a string (`bad`, the first that is not).
  template <class T>
  Error Collected(model::JsonKind want, std::optional<model::JsonKind> bad, T* built, std::optional<T>* out) const {
    if (kind_ == model::JsonKind::kNull) {
      out->reset();
      return {};
    }
    if (kind_ != want) return TypeError(TypeName(want), kind_);
    if (bad) return TypeError("string", *bad);
    *out = std::move(*built);
    return {};
  }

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
    return Collected(model::JsonKind::kArray, bad_, &list_, out);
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
    // Of a key given twice the last counts, and the members convert in key
    // order, as nlohmann keeps and converts them.
    return Collected(model::JsonKind::kObject,
                     bad_.empty() ? std::nullopt : std::optional(bad_.begin()->second), &map_, out);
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

}  // namespace

Error DecodeBool(std::string_view text, std::optional<bool>* out) { return BoolValue().Into(text, out); }
Error DecodeNumber(std::string_view text, std::optional<uint32_t>* out) { return NumberValue().Into(text, out); }
Error DecodeNumber(std::string_view text, std::optional<uint64_t>* out) { return NumberValue().Into(text, out); }
Error DecodeStrings(std::string_view text, model::OptStrings* out) { return StringList().Into(text, out); }
Error DecodeStringMap(std::string_view text, model::OptStringMap* out) { return StringMap().Into(text, out); }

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

}  // namespace fendal::redis
