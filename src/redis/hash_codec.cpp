/*
 * Converts records to and from Redis hash fields by walking the record's field table, with a
 * switch on each field's kind. Unmarshal turns a record into name and text pairs, which
 * QueueHashWrite queues as a full replacement of the key. On the way back HashFromReply pairs up
 * the server's flat list, and Marshal matches names to fields and parses the texts into the
 * record. The two switches must stay in step: the form a kind is written in, and whether it may be
 * absent, has to suit its reading case.
 */
#include "redis/hash_codec.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "model/time_text.h"
#include "redis/json_field_readers.h"

namespace fendal::redis {
namespace {

using model::Kind;

// Nothing checks T against the field's kind: the cast is right only when the caller names the
// member's exact C++ type, optional wrapper included.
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

// Only these exact spellings count: "yes", "tRUE" and an empty text are errors, not false.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return SyntaxError("ParseBool", s);
}

template <class U>
Result<U> ParseUnsigned(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Syntax is judged before range. On overflow from_chars still moves p past all the digits, so
  // 99999999999999999999 is out of range, while the same digits followed by "x" are a syntax
  // error.
  if (s.empty() || p != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return SyntaxError("ParseUint", s);
  // The number is read as 64 bits and narrowed afterwards: 300 for a uint8_t exceeds 255 and is
  // refused instead of wrapping to 44.
  if (ec == std::errc::result_out_of_range || v > std::numeric_limits<U>::max())
    return SyntaxError("ParseUint", s, "value out of range");
  return static_cast<U>(v);
}

Result<float> ParseFloat32(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes no leading plus, yet FormatFloat32 writes "+Inf", so one plus is dropped; the
  // check below keeps "+-1" from passing as -1.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  float v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || (s[0] == '+' && digits[0] == '-') || p != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range))
    return SyntaxError("ParseFloat", s);
  if (ec == std::errc::result_out_of_range) return SyntaxError("ParseFloat", s, "value out of range");
  return v;
}

// Which failure text the writer logs for a field of this kind.
const char* NestedFailureText(Kind kind) {
  // Of the kinds Unmarshal writes as JSON, the optional flags and numbers fall to the default
  // text.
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
  // The decimal exponent is read back from the shortest scientific text: 100000 gives "1e+05", so
  // 5, and is printed again as "100000"; 1000000 gives 6 and stays "1e+06".
  const int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp > 5) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<model::Time> ParseTimeText(std::string_view s) {
  auto t = model::ParseRFC3339(s, model::RFC3339Form::kLenient);
  if (!t) return Error::New("parsing time \"" + std::string(s) + "\": not an RFC 3339 time");
  // Only the instant is kept: the offset in the text does not survive a read.
  return t->instant;
}

HashFields Unmarshal(const model::RecordInfo& info, const void* record, bool* whole) {
  if (whole) *whole = true;
  HashFields out;
  out.reserve(info.fields.size());
  for (const model::FieldInfo& f : info.fields) {
    if (f.bson_key == "_id") continue;
    std::string value;
    // Inside this switch, continue leaves the field out of the hash, while break goes on to append
    // the value.
    switch (f.kind) {
      case Kind::kString: {
        const auto& v = At<std::string>(f, record);
        if (v.empty()) continue;
        value = v;
        break;
      }
      // A set but empty text is written, so that it reads back as set; only an unset one is left
      // out.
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
      // Zero is written too, because Marshal fails on an unsigned field that is missing.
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
        // A refused value costs only its own field; clearing `whole` lets the caller decide
        // against storing a partial copy.
        if (Error err = f.ops->json(f, f.Addr(record), &value)) {
          log::Root().WithError(err).Error(NestedFailureText(f.kind));
          if (whole) *whole = false;
          continue;
        }
        // An empty JSON text is dropped like an absent value and leaves `whole` alone, since it
        // does not count as a loss.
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
std::vector<std::string*> TextsByField(Hash& fields, const model::RecordInfo& info) {
  const size_t n = info.fields.size();
  std::vector<std::string*> texts(n, nullptr);
  size_t next = 0;
  for (auto& [name, value] : fields) {
    for (size_t i = 0; i < n; ++i) {
      // The search wraps around: with 5 fields and next at 4 it tries 4, 0, 1, 2, 3. Names in
      // record order match at the first try, and an unknown name leaves next where it was.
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

Error Marshal(Hash fields, const model::RecordInfo* info, void* record) {
  if (!info || !record) return Error::New("Struct pointer is required");
  // These pointers reach into `fields`, which this call owns, so it must not grow or shrink while
  // they are in use; the texts can be moved out through them.
  const std::vector<std::string*> texts = TextsByField(fields, *info);
  for (size_t i = 0; i < info->fields.size(); ++i) {
    const model::FieldInfo& f = info->fields[i];
    if (f.bson_key == "_id") continue;
    std::string* text = texts[i];
    Error err;
    switch (f.kind) {
      case Kind::kString:
        // An absent field leaves the member as the caller passed it, so it reads as empty or unset
        // only in a freshly made record. The other cases guarded by `text` work the same way.
        if (text) At<std::string>(f, record) = std::move(*text);
        break;
      case Kind::kOptString:
        if (text) At<std::optional<std::string>>(f, record) = std::move(*text);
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
        // A missing field becomes an empty text, which ParseUnsigned refuses, so a hash without
        // its number fails to load instead of reading as 0.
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
        if (text) err = DecodeBool(*text, &At<std::optional<bool>>(f, record));
        break;
      case Kind::kOptUint32:
        if (text) err = DecodeNumber(*text, &At<std::optional<uint32_t>>(f, record));
        break;
      case Kind::kOptUint64:
        if (text) err = DecodeNumber(*text, &At<std::optional<uint64_t>>(f, record));
        break;
      case Kind::kStringList:
        if (text) {
          // The first reading leaves `list` untouched when it fails, and its error is discarded;
          // if the wrapped text fails as well, that second error is returned.
          auto& list = At<model::OptStrings>(f, record);
          // A bare text is a list of one: ["<text>"], without escaping.
          if (DecodeStrings(*text, &list)) err = DecodeStrings("[\"" + *text + "\"]", &list);
        }
        break;
      case Kind::kStringMap:
        if (text) err = DecodeStringMap(*text, &At<model::OptStringMap>(f, record));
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
  // Names and values alternate in the reply. The bound i + 1 drops a last name without a value: 5
  // elements give 2 pairs.
  for (size_t i = 0; i + 1 < reply.elements.size(); i += 2)
    fields.emplace_back(std::move(reply.elements[i].str), std::move(reply.elements[i + 1].str));
  return Hash(std::move(fields));
}

void QueueHashWrite(Pipeline& pipeline, std::string_view key, const HashFields& fields, std::chrono::seconds ttl) {
  // HMSET only overwrites the fields it names, and Unmarshal leaves empty ones out, so without DEL
  // first a field that has since become empty would keep its old value.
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
  // This comes last because DEL removes any earlier lifetime along with the key, and EXPIRE needs
  // the key to exist. Redis deletes the key at once when the lifetime is zero or negative.
  pipeline.Add({"EXPIRE", key, seconds});
}

}  // namespace fendal::redis
