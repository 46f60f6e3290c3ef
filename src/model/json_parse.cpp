#include "model/json_parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include "model/json_reader.h"

namespace fendal::model {

namespace {

std::string TooDeep() { return "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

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
  void Number(double, std::string_view) override { Put(JsonKind::kNumber, 8); }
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

// The number of elements of every object and array, in the order they open
// (an object's duplicate keys counted).
class ContainerSizes final : public JsonHandler {
 public:
  explicit ContainerSizes(std::deque<uint32_t>* sizes) : sizes_(sizes) {}
  bool OpenObject() override { return Open(); }
  bool OpenArray() override { return Open(); }
  void Close() override {
    const Level done = stack_.back();
    stack_.pop_back();
    (*sizes_)[done.slot] = static_cast<uint32_t>(std::min<size_t>(done.count, UINT32_MAX));
    Count();
  }
  void Key(const JsonString&) override {}
  void Null() override { Count(); }
  void Bool(bool) override { Count(); }
  void Number(double, std::string_view) override { Count(); }
  void String(const JsonString&) override { Count(); }

 private:
  struct Level {
    size_t slot;
    size_t count;
  };
  void Count() {
    if (!stack_.empty()) ++stack_.back().count;
  }
  bool Open() {
    if (stack_.size() >= kMaxJsonDepth) return false;
    stack_.push_back(Level{sizes_->size(), 0});
    sizes_->push_back(0);
    return true;
  }
  std::deque<uint32_t>* sizes_;  // a deque: growing it copies nothing
  std::vector<Level> stack_;
};

AnyText Text(const JsonString& s) {
  return AnyText::Make(s.decoded_size, [&](char* out) { DecodeJsonString(s, out); });
}

// Builds the value, each list and map with room for exactly its elements and
// each text at its length. A map takes its members as they come and is put in
// order when it closes.
class Builder final : public JsonHandler {
 public:
  Builder(const std::deque<uint32_t>& sizes, JsonNumbers numbers) : sizes_(sizes), numbers_(numbers) {}

  bool OpenObject() override {
    AnyMap map;
    map.reserve(NextSize());
    return Open(Any(std::move(map)));
  }
  bool OpenArray() override {
    AnyList list;
    list.reserve(NextSize());
    return Open(Any(std::move(list)));
  }
  void Close() override {
    if (AnyMap* map = stack_.back()->Get<AnyMap>()) map->Sort();
    stack_.pop_back();
  }
  void Key(const JsonString& key) override { key_ = Text(key); }
  void Null() override { *Slot() = Any(); }
  void Bool(bool v) override { *Slot() = Any(v); }
  void Number(double v, std::string_view token) override {
    if (numbers_ == JsonNumbers::kExactIntegers && std::fabs(v) >= kFirstInexact) {
      int64_t i = 0;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), i);
      if (ec == std::errc() && end == token.data() + token.size() && !DoubleHoldsExactly(i)) {
        *Slot() = Any(i);
        return;
      }
    }
    *Slot() = Any(v);
  }
  void String(const JsonString& v) override { *Slot() = Any(Text(v)); }

  Any& root() { return root_; }

 private:
  size_t NextSize() { return next_ < sizes_.size() ? sizes_[next_++] : 0; }
  // Where the next value goes: the root, or the end of the open list or map.
  // Pointers into a list or map stay valid while a child of it is open, since
  // each has room for all its elements from the start.
  Any* Slot() {
    if (stack_.empty()) return &root_;
    Any* top = stack_.back();
    if (AnyList* list = top->Get<AnyList>()) return &list->emplace_back();
    return &top->Get<AnyMap>()->Append(std::move(key_));
  }
  bool Open(Any container) {
    if (stack_.size() >= kMaxJsonDepth) return false;
    Any* slot = Slot();
    *slot = std::move(container);
    stack_.push_back(slot);
    return true;
  }

  // Below 2^53 a double holds every whole number.
  static constexpr double kFirstInexact = 9007199254740992.0;

  const std::deque<uint32_t>& sizes_;
  const JsonNumbers numbers_;
  size_t next_ = 0;
  Any root_;
  std::vector<Any*> stack_;
  AnyText key_;
};

}  // namespace

Error ReadJsonWith(std::string_view text, JsonHandler& handler) {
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

Result<CheckedJson> CheckJson(std::string_view text) {
  Checker checker;
  if (Error err = ReadJsonWith(text, checker)) return err;
  CheckedJson checked;
  checked.text_ = text;
  checked.shape_ = checker.shape();
  return checked;
}

Error CheckedJson::Build(Any* out, JsonNumbers numbers) const {
  std::deque<uint32_t> sizes;
  ContainerSizes counter(&sizes);
  if (Error err = ReadJsonWith(text_, counter)) return err;
  Builder builder(sizes, numbers);
  if (Error err = ReadJsonWith(text_, builder)) return err;
  *out = std::move(builder.root());
  return {};
}

Error ParseJson(std::string_view text, Any* out, JsonNumbers numbers) {
  auto checked = CheckJson(text);
  if (!checked.ok()) return checked.error();
  return checked->Build(out, numbers);
}

}  // namespace fendal::model
