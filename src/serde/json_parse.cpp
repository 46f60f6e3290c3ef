#include "serde/json_parse.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include "serde/json_reader.h"

namespace fendal::serde {

namespace {

using model::Any;
using model::AnyList;
using model::AnyMap;

std::string TooDeep() { return "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

// Reads `text` with `handler`; the error says why it was refused.
Error Read(std::string_view text, JsonHandler& handler) {
  try {
    JsonStop stop = ReadJson(text, handler);
    switch (stop.why) {
      case JsonStop::Why::kNone: return {};
      case JsonStop::Why::kHandler: return Error::New(TooDeep());
      case JsonStop::Why::kRefused: break;
    }
    return Error::New(std::move(stop.text));
  } catch (const std::exception& ex) {
    // No memory for a value or a message.
    return Error::New(std::string("json: ") + ex.what());
  }
}

size_t Digits(size_t n) {
  size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

// Checks the depth and works out the value's kind and its size as a stored
// document, holding nothing of the value itself.
class Checker final : public JsonHandler {
 public:
  bool OpenObject() override { return Open(false); }
  bool OpenArray() override { return Open(true); }
  void Close() override {
    const Level done = stack_.back();
    stack_.pop_back();
    Add(done.array ? JsonKind::kArray : JsonKind::kObject, done.header, done.bytes);
  }
  void Key(const JsonString& key) override { key_size_ = key.decoded_size; }
  void Null() override { Put(JsonKind::kNull, 0); }
  void Bool(bool) override { Put(JsonKind::kBool, 1); }
  void Number(double) override { Put(JsonKind::kNumber, 8); }
  void String(const JsonString& v) override { Put(JsonKind::kString, 4 + v.decoded_size + 1); }

  const JsonShape& shape() const { return shape_; }

 private:
  struct Level {
    bool array;
    size_t header;  // the element's type, name and terminator in its parent
    size_t bytes;   // length, members and terminator
    size_t count;
  };

  // The bytes an element's type and name take where it goes now.
  size_t Header() const {
    if (stack_.empty()) return 0;
    const Level& top = stack_.back();
    return 1 + (top.array ? Digits(top.count) : key_size_) + 1;
  }
  void Add(JsonKind kind, size_t header, size_t bytes) {
    if (stack_.empty()) {
      shape_ = JsonShape{kind, bytes};
      return;
    }
    Level& top = stack_.back();
    top.bytes += header + bytes;
    ++top.count;
  }
  void Put(JsonKind kind, size_t bytes) { Add(kind, Header(), bytes); }
  bool Open(bool array) {
    if (stack_.size() >= kMaxJsonDepth) return false;
    stack_.push_back(Level{array, Header(), 4 + 1, 0});
    return true;
  }

  std::vector<Level> stack_;
  size_t key_size_ = 0;
  JsonShape shape_;
};

// The length of every array, in the order they open.
class ArraySizes final : public JsonHandler {
 public:
  explicit ArraySizes(std::deque<uint32_t>* sizes) : sizes_(sizes) {}
  bool OpenObject() override { return Open(false); }
  bool OpenArray() override { return Open(true); }
  void Close() override {
    const Level done = stack_.back();
    stack_.pop_back();
    if (done.array) (*sizes_)[done.slot] = static_cast<uint32_t>(std::min<size_t>(done.count, UINT32_MAX));
    Count();
  }
  void Key(const JsonString&) override {}
  void Null() override { Count(); }
  void Bool(bool) override { Count(); }
  void Number(double) override { Count(); }
  void String(const JsonString&) override { Count(); }

 private:
  struct Level {
    bool array;
    size_t slot;
    size_t count;
  };
  void Count() {
    if (!stack_.empty()) ++stack_.back().count;
  }
  bool Open(bool array) {
    if (stack_.size() >= kMaxJsonDepth) return false;
    size_t slot = 0;
    if (array) {
      slot = sizes_->size();
      sizes_->push_back(0);
    }
    stack_.push_back(Level{array, slot, 0});
    return true;
  }
  std::deque<uint32_t>* sizes_;  // a deque: growing it copies nothing
  std::vector<Level> stack_;
};

// Builds the value, each list with room for exactly its elements and each
// text at its length.
class Builder final : public JsonHandler {
 public:
  explicit Builder(const std::deque<uint32_t>& array_sizes) : array_sizes_(array_sizes) {}

  bool OpenObject() override { return Open(Any(AnyMap{})); }
  bool OpenArray() override {
    AnyList list;
    if (next_array_ < array_sizes_.size()) list.reserve(array_sizes_[next_array_++]);
    return Open(Any(std::move(list)));
  }
  void Close() override { stack_.pop_back(); }
  void Key(const JsonString& key) override {
    key_.clear();
    DecodeJsonString(key, &key_);
  }
  void Null() override { *Slot() = Any(); }
  void Bool(bool v) override { *Slot() = Any(v); }
  void Number(double v) override { *Slot() = Any(v); }
  void String(const JsonString& v) override {
    std::string text;
    text.reserve(v.decoded_size);
    DecodeJsonString(v, &text);
    *Slot() = Any(std::move(text));
  }

  Any& root() { return root_; }

 private:
  // Where the next value goes: the root, the end of the open list, or the open
  // map under the last key (replacing an earlier value of that key). Pointers
  // into a list stay valid while a child of it is open, since the list only
  // grows after the child is closed.
  Any* Slot() {
    if (stack_.empty()) return &root_;
    Any* top = stack_.back();
    if (AnyList* list = std::get_if<AnyList>(&top->value)) return &list->emplace_back();
    return &std::get<AnyMap>(top->value)[key_];
  }
  bool Open(Any container) {
    if (stack_.size() >= kMaxJsonDepth) return false;
    Any* slot = Slot();
    *slot = std::move(container);
    stack_.push_back(slot);
    return true;
  }

  const std::deque<uint32_t>& array_sizes_;
  size_t next_array_ = 0;
  Any root_;
  std::vector<Any*> stack_;
  std::string key_;
};

}  // namespace

Result<CheckedJson> CheckJson(std::string_view text) {
  Checker checker;
  if (Error err = Read(text, checker)) return err;
  CheckedJson checked;
  checked.text_ = text;
  checked.shape_ = checker.shape();
  return checked;
}

Error CheckedJson::Build(Any* out) const {
  std::deque<uint32_t> array_sizes;
  ArraySizes sizes(&array_sizes);
  if (Error err = Read(text_, sizes)) return err;
  Builder builder(array_sizes);
  if (Error err = Read(text_, builder)) return err;
  *out = std::move(builder.root());
  return {};
}

Error ParseJson(std::string_view text, Any* out) {
  auto checked = CheckJson(text);
  if (!checked.ok()) return checked.error();
  return checked->Build(out);
}

}  // namespace fendal::serde
