#include "serde/json_parse.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fendal::serde {

namespace {

using model::Any;
using model::AnyList;
using model::AnyMap;

// Builds the value from nlohmann's event stream, which needs no recursion, so
// a deep document cannot exhaust the stack before the depth check refuses it.
class AnyBuilder {
 public:
  bool null() { return Put(Any()); }
  bool boolean(bool v) { return Put(Any(v)); }
  bool number_integer(nlohmann::json::number_integer_t v) { return Put(Any(static_cast<double>(v))); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return Put(Any(static_cast<double>(v))); }
  // nlohmann refuses numbers beyond the double range itself (out_of_range.406).
  bool number_float(nlohmann::json::number_float_t v, const std::string&) { return Put(Any(v)); }
  bool string(std::string& v) { return Put(Any(std::move(v))); }
  bool binary(nlohmann::json::binary_t&) { return Fail("json: binary values are not JSON"); }
  bool start_object(size_t) { return Open(Any(AnyMap{})); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(Any(AnyList{})); }
  bool end_array() { return Close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) { return Fail(ex.what()); }

  Any& root() { return root_; }
  const std::string& error() const { return error_; }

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
  bool Put(Any v) {
    *Slot() = std::move(v);
    return true;
  }
  bool Open(Any container) {
    if (stack_.size() >= kMaxJsonDepth)
      return Fail("json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    Any* slot = Slot();
    *slot = std::move(container);
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }
  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  Any root_;
  std::vector<Any*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

Error ParseJson(std::string_view text, Any* out) {
  AnyBuilder builder;
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true))
      return Error::New(builder.error().empty() ? "json: parse error" : builder.error());
  } catch (const std::exception& ex) {
    return Error::New(std::string("json: ") + ex.what());
  }
  *out = std::move(builder.root());
  return {};
}

}  // namespace fendal::serde
