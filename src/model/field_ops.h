/*
 * Turns a constexpr list of member pointers into the tables that drive encoding, decoding,
 * comparing, copying and JSON output. F takes a member's C++ type, picks the codec V for it and
 * wraps that in type-erased functions; the builder calls then add names, the omission mark and
 * relations, and MakeRecordInfo joins the finished table with the record's own functions. Codecs
 * nest: optionals, lists and maps call the codec of what they hold, and records come back through
 * their own table. Table mistakes become compile errors only during constant evaluation, so tables
 * must be constexpr.
 */
#pragma once
// Building field tables: the per-type value codecs and the constexpr builder
// used by the record definitions. Include only where tables are defined.
//
//   constexpr FieldInfo kTagFields[] = {   // FieldInfo, not FieldBuilder
//       F<&Tag::ID>("ID", "_id").Omit().Api("id"),
//       F<&Tag::Name>("Name", "name").Api("name"),
//   };
//   constexpr RecordInfo kTagInfo = MakeRecordInfo<Tag, kTagFields>("Tag", "tag");
//
// Relation tags are read and checked while compiling: a malformed tag, an
// unknown target, or a relation with an inverse on a field that cannot hold
// its ids makes the table fail to compile; so does a mistyped audit field.
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "model/field_table.h"
#include "model/kinds.h"
#include "model/json_text.h"
#include "model/util_maps.h"

namespace fendal::model {

// ---------------------------------------------------------------- tag check

namespace tagcheck {

// Keeps the second argument and adds a comma, so that the registry expands to a list of names
// running straight on into the literals after it.
#define FENDAL_MODEL_NAME(Type, name, ...) name,
// Models a relation may name: the registry plus the two foreign collections
// ("netbootProfile", "agent") and the never-read tag of a value record.
inline constexpr std::string_view kTargets[] = {FENDAL_REGISTERED_KINDS(FENDAL_MODEL_NAME) "netbootProfile", "agent",
                                                "fileInfoByModule"};
#undef FENDAL_MODEL_NAME

constexpr bool KnownTarget(std::string_view t) {
  for (auto k : kTargets)
    if (k == t) return true;
  return false;
}

// Reads a tag. Grammar: comma-separated name=value parts; names belongsTo,
// hasMany and inverse; exactly one of belongsTo/hasMany naming a known model;
// values not empty. A tag outside it gives an empty relation.
constexpr Relation Parse(std::string_view tag) {
  // Traced for "belongsTo=agent,inverse=X": the first part sets target and leaves has_many false,
  // the second sets inverse, and targets ends at 1, so rel is returned. Two targets, even the same
  // one twice, end at 2 and give an empty relation. The parts may come in either order, and of
  // repeated inverse parts the last one holds.
  Relation rel;
  int targets = 0;
  while (true) {
    const size_t comma = tag.find(',');
    const std::string_view part = tag.substr(0, comma);
    const size_t eq = part.find('=');
    // An empty tag, a trailing comma and a doubled comma each yield a part without an equals sign
    // and end here.
    if (eq == std::string_view::npos) return {};
    const std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
    if (value.empty() || value.find('=') != std::string_view::npos) return {};
    if (name == "belongsTo" || name == "hasMany") {
      if (!KnownTarget(value)) return {};
      rel.target = value;
      rel.has_many = name == "hasMany";
      ++targets;
    } else if (name == "inverse") {
      rel.inverse = value;
    } else {
      return {};
    }
    if (comma == std::string_view::npos) break;
    tag = tag.substr(comma + 1);
  }
  return targets == 1 ? rel : Relation{};
}
constexpr bool Valid(std::string_view tag) { return static_cast<bool>(Parse(tag)); }

// Not constexpr on purpose: reaching one during constant evaluation is the
// compile error that reports a bad tag or table.
void Malformed_tag_or_unknown_relation_target();
void Relation_with_an_inverse_on_a_field_of_the_wrong_form();
void Audit_field_of_the_wrong_type();

}  // namespace tagcheck

// A relation tag, read and checked where it is written.
struct RelationTag {
  Relation rel;
  // consteval requires the tag to be known while compiling, so a bad one cannot survive to run
  // time: the call below is not a constant expression and stops the build.
  consteval RelationTag(const char* s) : rel(tagcheck::Parse(s)) {  // NOLINT: implicit on purpose
    if (!rel) tagcheck::Malformed_tag_or_unknown_relation_target();
  }
};

// ---------------------------------------------------------------- traits

template <class T>
concept RecordType = requires {
  { T::Info() } -> std::same_as<const RecordInfo&>;
};

// Tells V<std::optional<T>>::Empty which present values count as empty when they hold nothing.
// std::string is not listed, so a present "" in an optional is still written.
template <class T> struct IsContainer : std::false_type {};
template <class E> struct IsContainer<std::vector<E>> : std::true_type {};
template <class K, class E> struct IsContainer<std::map<K, E>> : std::true_type {};
template <> struct IsContainer<AnyMap> : std::true_type {};

template <class T> struct OptionalOf { static constexpr bool value = false; };
template <class T> struct OptionalOf<std::optional<T>> { static constexpr bool value = true; using type = T; };

// Value codec of one C++ type (no key, no omission). Specialised below.
template <class T, class = void> struct V;

// Codecs and tables recurse through these functions: V<R> of a record calls EncodeRecordInto or
// DecodeRecordFrom, which run that record's table, whose entries call V again. They take a
// RecordInfo rather than a type, so one compiled body serves different records.
Error DecodeTypeError(const bson_iter_t* it, const char* into);
Error EncodeRecordInto(const RecordInfo& info, const void* record, bson_t* doc);
Error DecodeRecordFrom(const RecordInfo& info, const bson_iter_t* doc_it, void* record);
Error RecordJson(const RecordInfo& info, const void* record, std::string* out);
bool RecordEqualsAll(const RecordInfo& info, const void* a, const void* b);
Error AppendAny(bson_t* doc, const char* key, int len, const Any& v);
Error ReadAny(const bson_iter_t* it, Any* v);

// Reads an integer of any BSON width (or a whole double) with a range check.
template <class I>
Error ReadInteger(const bson_iter_t* it, I* out, const char* into) {
  // Holds int32 and double input for the shared range check at the end; int64 is settled inside
  // its own case.
  long double v;
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT32: v = bson_iter_int32(it); break;
    case BSON_TYPE_INT64: {
      int64_t x = bson_iter_int64(it);
      // Compared in integer arithmetic, so values near the 64-bit limits are judged exactly. For
      // unsigned targets the sign must be tested first: -1 cast to uint64_t becomes
      // 18446744073709551615, which the upper limit of uint64_t would let through.
      if constexpr (std::is_unsigned_v<I>) {
        if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<I>::max()) goto range;
      } else {
        if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) goto range;
      }
      *out = static_cast<I>(x);
      return {};
    }
    case BSON_TYPE_DOUBLE: {
      double d = bson_iter_double(it);
      // NaN, infinities and fractions count as the wrong type, not as out of range. For a uint8_t,
      // 3.0 reads as 3, 3.5 is a type error, and 300.0 goes on to the range error.
      if (!std::isfinite(d) || std::trunc(d) != d) return DecodeTypeError(it, into);
      v = d;
      break;
    }
    // Null reads as zero, in line with the string, boolean, float and time codecs, which also turn
    // null into their blank value.
    case BSON_TYPE_NULL: *out = 0; return {};
    default: return DecodeTypeError(it, into);
  }
  if (v < static_cast<long double>(std::numeric_limits<I>::min()) ||
      v > static_cast<long double>(std::numeric_limits<I>::max()))
    goto range;
  *out = static_cast<I>(v);
  return {};
range:
  return Error::New(std::string("value out of range for ") + into);
}

// bson_iter_next() returns false both at the end and on a malformed element;
// only the error offset tells them apart. Without this check a damaged
// document would read as a record with its later fields blank.
inline bool IterStoppedOnCorruption(const bson_iter_t& it) { return it.err_off != 0; }

// libbson refuses keys with NUL bytes and documents past the size limit.
[[gnu::cold]] Error AppendFailed();
// Wraps the bool that libbson's append calls return. It carries no cause, so refusals share one
// message, and FieldOpsFor::Encode adds the key on the way out.
inline Error Appended(bool ok) {
  if (ok) [[likely]] return Error();
  return AppendFailed();
}

// For types whose plain == is the wanted comparison; codecs that compare in another way write
// their own Equal.
#define FENDAL_V_COMMON(T, K)                                               \
  static constexpr Kind kKind = K;                                          \
  static bool Equal(const T& a, const T& b) { return a == b; }

template <> struct V<std::string> {
  FENDAL_V_COMMON(std::string, Kind::kString)
  static Error Append(bson_t* d, const char* k, int kl, const std::string& v) {
    // The length is passed rather than found by scanning, so NUL bytes inside the text are kept.
    // Read likewise takes the length from the element.
    return Appended(bson_append_utf8(d, k, kl, v.data(), static_cast<int>(v.size())));
  }
  static Error Read(const bson_iter_t* it, std::string* v) {
    if (bson_iter_type(it) == BSON_TYPE_UTF8) {
      uint32_t len;
      const char* s = bson_iter_utf8(it, &len);
      v->assign(s, len);
      return {};
    }
    if (bson_iter_type(it) == BSON_TYPE_NULL) { v->clear(); return {}; }
    return DecodeTypeError(it, "a string");
  }
  static bool Empty(const std::string& v) { return v.empty(); }
  static Error Json(const std::string& v, std::string* out) { JsonString(v, out); return {}; }
};

template <> struct V<bool> {
  FENDAL_V_COMMON(bool, Kind::kBool)
  static Error Append(bson_t* d, const char* k, int kl, bool v) { return Appended(bson_append_bool(d, k, kl, v)); }
  static Error Read(const bson_iter_t* it, bool* v) {
    if (bson_iter_type(it) == BSON_TYPE_BOOL) { *v = bson_iter_bool(it); return {}; }
    if (bson_iter_type(it) == BSON_TYPE_NULL) { *v = false; return {}; }
    return DecodeTypeError(it, "a boolean");
  }
  static bool Empty(bool v) { return !v; }
  static Error Json(bool v, std::string* out) { out->append(v ? "true" : "false"); return {}; }
};

// The part that integer codecs share. Each specialisation adds its kind and the BSON width it is
// stored in, and reads through ReadInteger, so any stored width is accepted back.
template <class I> struct IntV {
  static bool Equal(I a, I b) { return a == b; }
  static bool Empty(I v) { return v == 0; }
  static Error Json(I v, std::string* out) {
    // Room for the longest 64-bit value, 20 characters as in -9223372036854775808. to_chars adds
    // no terminator, so the text ends at r.ptr. A uint8_t of 65 comes out as the digits 65, not as
    // a letter.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, r.ptr);
    return {};
  }
};

// int32 is the narrowest BSON integer and holds the whole range 0 to 255.
template <> struct V<uint8_t> : IntV<uint8_t> {
  static constexpr Kind kKind = Kind::kUint8;
  static Error Append(bson_t* d, const char* k, int kl, uint8_t v) { return Appended(bson_append_int32(d, k, kl, v)); }
  static Error Read(const bson_iter_t* it, uint8_t* v) { return ReadInteger(it, v, "uint8"); }
};
template <> struct V<int32_t> : IntV<int32_t> {
  static constexpr Kind kKind = Kind::kInt32;
  static Error Append(bson_t* d, const char* k, int kl, int32_t v) { return Appended(bson_append_int32(d, k, kl, v)); }
  static Error Read(const bson_iter_t* it, int32_t* v) { return ReadInteger(it, v, "int32"); }
};
// Stored as int64, because values above 2147483647 do not fit a BSON int32.
template <> struct V<uint32_t> : IntV<uint32_t> {
  static constexpr Kind kKind = Kind::kUint32;
  static Error Append(bson_t* d, const char* k, int kl, uint32_t v) { return Appended(bson_append_int64(d, k, kl, v)); }
  static Error Read(const bson_iter_t* it, uint32_t* v) { return ReadInteger(it, v, "uint32"); }
};
template <> struct V<uint64_t> : IntV<uint64_t> {
  static constexpr Kind kKind = Kind::kUint64;
  static Error Append(bson_t* d, const char* k, int kl, uint64_t v) {
    // BSON's int64 is signed, so 9223372036854775807 is the largest value stored. One more would
    // be written as a negative number, which ReadInteger refuses for unsigned types.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Error::New(std::to_string(v) + " overflows int64");
    return Appended(bson_append_int64(d, k, kl, static_cast<int64_t>(v)));
  }
  static Error Read(const bson_iter_t* it, uint64_t* v) { return ReadInteger(it, v, "uint64"); }
};

template <class F> struct FloatV {
  static bool Equal(F a, F b) { return a == b; }  // NaN equals nothing
  // -0.0 compares equal to 0 and so counts as empty, while NaN does not.
  static bool Empty(F v) { return v == 0; }
  static Error Append(bson_t* d, const char* k, int kl, F v) { return Appended(bson_append_double(d, k, kl, v)); }
  static Error Read(const bson_iter_t* it, F* v) {
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DOUBLE: return FromDouble(bson_iter_double(it), v);
      // Another writer's integer reads as the double it is exactly (every
      // int32, an int64 up to 2^53 and many beyond); one that no double
      // holds is refused rather than rounded.
      case BSON_TYPE_INT32: return FromDouble(bson_iter_int32(it), v);
      case BSON_TYPE_INT64: {
        const int64_t i = bson_iter_int64(it);
        // Tested before the cast, which would round silently: 9007199254740993 (2^53 + 1) is
        // refused, while 9007199254740994 goes through.
        if (!DoubleHoldsExactly(i))
          return Error::New("cannot decode 64-bit integer " + std::to_string(i) + " into a float without loss");
        return FromDouble(static_cast<double>(i), v);
      }
      case BSON_TYPE_NULL: *v = 0; return {};
      default: return DecodeTypeError(it, "a float");
    }
  }
  // The last step for each numeric input. Only the range is checked: 1e39 is refused for a float,
  // but 0.1 is simply rounded to a nearby float. NaN and infinities pass, since the finiteness
  // test exempts them from the range check.
  static Error FromDouble(double d, F* v) {
    // Narrowing a finite double beyond the float range is undefined.
    if constexpr (sizeof(F) < sizeof(double))
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<F>::max())
        return Error::New("value out of range for float32");
    *v = static_cast<F>(d);
    return {};
  }
  static Error Json(F v, std::string* out) { return JsonFloat(static_cast<double>(v), sizeof(F) * 8, out); }
};
template <> struct V<float> : FloatV<float> { static constexpr Kind kKind = Kind::kFloat32; };
template <> struct V<double> : FloatV<double> { static constexpr Kind kKind = Kind::kFloat64; };

template <> struct V<Time> {
  FENDAL_V_COMMON(Time, Kind::kTime)
  static Error Append(bson_t* d, const char* k, int kl, const Time& v) {
    int64_t ms;
    // BSON dates count milliseconds in a signed 64-bit integer, so a time beyond that range has no
    // stored form and fails. Anything finer than a millisecond is not kept.
    if (!v.UnixMillisChecked(&ms)) [[unlikely]]
      return Error::New("time out of range: " + std::to_string(v.seconds) + " seconds since 1970");
    return Appended(bson_append_date_time(d, k, kl, ms));
  }
  static Error Read(const bson_iter_t* it, Time* v) {
    if (bson_iter_type(it) == BSON_TYPE_DATE_TIME) { *v = Time::FromUnixMillis(bson_iter_date_time(it)); return {}; }
    if (bson_iter_type(it) == BSON_TYPE_NULL) { *v = Time{}; return {}; }
    return DecodeTypeError(it, "a time");
  }
  static bool Empty(const Time& v) { return v.IsZero(); }
  static Error Json(const Time& v, std::string* out) { return JsonTime(v, out); }
};

template <> struct V<Bytes> {
  FENDAL_V_COMMON(Bytes, Kind::kBytes)
  static Error Append(bson_t* d, const char* k, int kl, const Bytes& v) {
    return Appended(bson_append_binary(d, k, kl, BSON_SUBTYPE_BINARY, v.data(), static_cast<uint32_t>(v.size())));
  }
  static Error Read(const bson_iter_t* it, Bytes* v) {
    // Null is a type error here. For optional byte strings the wrapper turns null into an absent
    // value before this is called.
    if (bson_iter_type(it) != BSON_TYPE_BINARY) return DecodeTypeError(it, "bytes");
    bson_subtype_t st;
    uint32_t len;
    const uint8_t* data;
    bson_iter_binary(it, &st, &len, &data);
    // The data pointer leads into the document's own buffer, so the bytes are copied out and the
    // value does not depend on the document's lifetime. The subtype is not kept; Append writes the
    // generic one.
    v->assign(data, data + len);
    return {};
  }
  static bool Empty(const Bytes& v) { return v.empty(); }
  static Error Json(const Bytes& v, std::string* out) { JsonBase64(v, out); return {}; }
};

// Lets generic code treat a free-form value like a typed one. The work is done by AppendAny and
// ReadAny, which pick the form at run time and count the nesting depth.
template <> struct V<Any> {
  static constexpr Kind kKind = Kind::kAnyMap;  // only used inside maps
  static bool Equal(const Any& a, const Any& b) { return a.ToText() == b.ToText(); }
  static Error Append(bson_t* d, const char* k, int kl, const Any& v) { return AppendAny(d, k, kl, v); }
  static Error Read(const bson_iter_t* it, Any* v) { return ReadAny(it, v); }
  static bool Empty(const Any& v) { return v.IsNull(); }
  static Error Json(const Any& v, std::string* out) { return AnyJson(v, out); }
};

// The elements left to `it`, to give a list or map exactly the room it needs.
inline size_t CountElements(bson_iter_t it) {
  // The iterator comes by value, so the caller's position does not move. In a damaged document the
  // count stops short; it only sizes a reservation, and callers look for damage after their own
  // loop.
  size_t n = 0;
  while (bson_iter_next(&it)) ++n;
  return n;
}

// Free-form list and map (inside free-form values, and the map fields); the
// map fields compare through util::MapOfStringToInterfaceEquals.
template <> struct V<AnyList> {
  static Error Append(bson_t* d, const char* k, int kl, const AnyList& v) {
    bson_t child;
    if (!bson_append_array_begin(d, k, kl, &child)) return Appended(false);
    char buf[16];
    Error err;
    for (size_t i = 0; i < v.size() && !err; ++i) {
      const char* key;
      // Array elements are stored under their index as decimal text, "0", "1" and so on. The key
      // may point to libbson's own text or into buf, so it must be used before the next round
      // overwrites buf.
      size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
      err = AppendAny(&child, key, static_cast<int>(len), v[i]);
    }
    // The end call stands first in the condition because the child must be closed even after a
    // failed element: the parent is not usable while a child is open. A failure to close is
    // reported only when there is no earlier error.
    if (!bson_append_array_end(d, &child) && !err) return Appended(false);
    return err;
  }
  static Error Read(const bson_iter_t* it, AnyList* v) {
    if (bson_iter_type(it) != BSON_TYPE_ARRAY) return DecodeTypeError(it, "an array");
    bson_iter_t child;
    if (!bson_iter_recurse(it, &child)) return Error::New("corrupt array");
    *v = AnyList();
    v->reserve(CountElements(child));
    // A slot is added before it is read, so after an error the list is incomplete and its last
    // value may be half read.
    while (bson_iter_next(&child))
      if (Error err = ReadAny(&child, &v->emplace_back())) return err;
    if (IterStoppedOnCorruption(child)) return Error::New("corrupt array");
    return {};
  }
};

template <> struct V<AnyMap> {
  static Error Append(bson_t* d, const char* k, int kl, const AnyMap& v) {
    bson_t child;
    if (!bson_append_document_begin(d, k, kl, &child)) return Appended(false);
    Error err;
    for (auto it = v.begin(); it != v.end() && !err; ++it)
      err = AppendAny(&child, it->first.data(), static_cast<int>(it->first.size()), it->second);
    // As for lists, the child is closed before err is considered, so the two operands must not be
    // swapped.
    if (!bson_append_document_end(d, &child) && !err) return Appended(false);
    return err;
  }
  // A document's keys in any order, the last of duplicates winning.
  static Error Read(const bson_iter_t* it, AnyMap* v) {
    if (bson_iter_type(it) != BSON_TYPE_DOCUMENT) return DecodeTypeError(it, "an embedded document");
    bson_iter_t child;
    if (!bson_iter_recurse(it, &child)) return Error::New("corrupt document");
    *v = AnyMap();
    v->reserve(CountElements(child));
    Error err;
    // err is tested before the iterator moves, so the loop stops on the element that failed.
    while (!err && bson_iter_next(&child))
      err = ReadAny(&child, &v->Append(std::string_view(bson_iter_key(&child), bson_iter_key_len(&child))));
    // Entries were appended in document order. Sorting comes before both error returns, so that a
    // partly read map is left sorted too.
    v->Sort();
    if (err) return err;
    if (IterStoppedOnCorruption(child)) return Error::New("corrupt document");
    return {};
  }
  static Error Json(const AnyMap& v, std::string* out) { return AnyMapJson(v, out); }
};

// Nested value record: an embedded document, never omitted.
template <RecordType R> struct V<R> {
  static constexpr Kind kKind = Kind::kRecord;
  static bool Equal(const R& a, const R& b) { return RecordEqualsAll(R::Info(), &a, &b); }
  static Error Append(bson_t* d, const char* k, int kl, const R& v) {
    bson_t child;
    if (!bson_append_document_begin(d, k, kl, &child)) return Appended(false);
    // Goes back to the record's own table, so the omission and error rules hold at each level of
    // nesting.
    Error err = EncodeRecordInto(R::Info(), &v, &child);
    if (!bson_append_document_end(d, &child) && !err) return Appended(false);
    return err;
  }
  static Error Read(const bson_iter_t* it, R* v) {
    // Null gives a default record, the same value that Reset gives a field whose key is missing.
    if (bson_iter_type(it) == BSON_TYPE_NULL) { *v = R{}; return {}; }
    if (bson_iter_type(it) != BSON_TYPE_DOCUMENT) return DecodeTypeError(it, "an embedded document");
    return DecodeRecordFrom(R::Info(), it, v);
  }
  // Being constant, this makes Omit have no effect on a plain record field. To leave a record out,
  // the field has to be a std::optional of it.
  static bool Empty(const R&) { return false; }
  static Error Json(const R& v, std::string* out) { return RecordJson(R::Info(), &v, out); }
};

// Optional value: absent is null (or left out with the omission mark).
template <class T> struct V<std::optional<T>> {
  // Picks the kind while compiling. The listed types must be tested before the fallback: a
  // std::vector<std::string> has a kElemKind too, and it would be labelled kOptRecordList, just as
  // a string map would become kRecordMap. Lists and maps of records are meant to reach the
  // fallback. An optional of a type with no kElemKind, such as int32_t, does not compile once its
  // kind is asked for.
  static constexpr Kind kKind = [] {
    if constexpr (RecordType<T>) return Kind::kOptRecord;
    else if constexpr (std::is_same_v<T, std::string>) return Kind::kOptString;
    else if constexpr (std::is_same_v<T, bool>) return Kind::kOptBool;
    else if constexpr (std::is_same_v<T, uint32_t>) return Kind::kOptUint32;
    else if constexpr (std::is_same_v<T, uint64_t>) return Kind::kOptUint64;
    else if constexpr (std::is_same_v<T, float>) return Kind::kOptFloat32;
    else if constexpr (std::is_same_v<T, Time>) return Kind::kOptTime;
    else if constexpr (std::is_same_v<T, Bytes>) return Kind::kBytes;
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return Kind::kStringList;
    else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return Kind::kStringMap;
    else if constexpr (std::is_same_v<T, AnyMap>) return Kind::kAnyMap;
    else return V<T>::kElemKind;
  }();
  static bool Equal(const std::optional<T>& a, const std::optional<T>& b) {
    if constexpr (std::is_same_v<T, Bytes>) {
      // An absent byte string equals an empty one.
      return (a ? a->size() : 0) == (b ? b->size() : 0) && (!a || !b || *a == *b);
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      return util::MapOfStringToStringEquals(a, b);
    } else if constexpr (std::is_same_v<T, AnyMap>) {
      return util::MapOfStringToInterfaceEquals(a, b);
    } else {
      // Unlike byte strings, an absent list and a present empty one differ here.
      if (a.has_value() != b.has_value()) return false;
      return !a || V<T>::Equal(*a, *b);
    }
  }
  static Error Append(bson_t* d, const char* k, int kl, const std::optional<T>& v) {
    if (!v) return Appended(bson_append_null(d, k, kl));
    return V<T>::Append(d, k, kl, *v);
  }
  static Error Read(const bson_iter_t* it, std::optional<T>* v) {
    if (bson_iter_type(it) == BSON_TYPE_NULL) { v->reset(); return {}; }
    // An existing value is kept and read over, so its storage can be reused. This relies on the
    // codecs overwriting or clearing their target, and on DecodeFields blanking the record fields
    // that the document lacks. A codec that only added to its target would mix old and new
    // content.
    if (!v->has_value()) v->emplace();
    Error err = V<T>::Read(it, &**v);
    return err;
  }
  // Absent; present lists, maps and byte strings when empty. A present scalar
  // (even 0 or false) is not empty.
  static bool Empty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (kIsContainer) return v->empty();
    else return false;  // a present "" or 0 is a reported value
  }
  static constexpr bool kIsContainer = IsContainer<T>::value;
  static Error Json(const std::optional<T>& v, std::string* out) {
    if (!v) { out->append("null"); return {}; }
    return V<T>::Json(*v, out);
  }
};

// List (only ever wrapped in std::optional by records).
template <class E> struct V<std::vector<E>> {
  static constexpr Kind kElemKind = [] {
    if constexpr (RecordType<E>) return Kind::kRecordList;
    else return Kind::kOptRecordList;  // vector<optional<R>>
  }();
  static bool Equal(const std::vector<E>& a, const std::vector<E>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!V<E>::Equal(a[i], b[i])) return false;
    return true;
  }
  static Error Append(bson_t* d, const char* k, int kl, const std::vector<E>& v) {
    bson_t child;
    if (!bson_append_array_begin(d, k, kl, &child)) return Appended(false);
    char buf[16];
    Error err;
    for (size_t i = 0; i < v.size() && !err; ++i) {
      const char* key;
      size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
      err = V<E>::Append(&child, key, static_cast<int>(len), v[i]);
    }
    // Closes the child before err is looked at, so that the parent is usable again after a failed
    // element.
    if (!bson_append_array_end(d, &child) && !err) return Appended(false);
    return err;
  }
  static Error Read(const bson_iter_t* it, std::vector<E>* v) {
    if (bson_iter_type(it) != BSON_TYPE_ARRAY) return DecodeTypeError(it, "an array");
    bson_iter_t child;
    if (!bson_iter_recurse(it, &child)) return Error::New("corrupt array");
    v->clear();
    while (bson_iter_next(&child)) {
      // A null element becomes a blank record in a list of records and an absent entry in a list
      // of optional records, so the elements after it keep their positions.
      v->emplace_back();
      if (Error err = V<E>::Read(&child, &v->back())) return err;
    }
    if (IterStoppedOnCorruption(child)) return Error::New("corrupt array");
    return {};
  }
  // On an error, out keeps the text written so far, including the open bracket, and is not
  // complete JSON.
  static Error Json(const std::vector<E>& v, std::string* out) {
    out->push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out->push_back(',');
      if (Error err = V<E>::Json(v[i], out)) return err;
    }
    out->push_back(']');
    return {};
  }
};

// Map of text to T (only ever wrapped in std::optional by records).
template <class T> struct V<std::map<std::string, T>> {
  static constexpr Kind kElemKind = Kind::kRecordMap;
  static bool Equal(const std::map<std::string, T>& a, const std::map<std::string, T>& b) {
    if (a.size() != b.size()) return false;
    // Both maps iterate in key order and have equal sizes, so walking them in step pairs up the
    // keys, and ib cannot run past its end. The first differing key or value settles the result.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia->first != ib->first || !V<T>::Equal(ia->second, ib->second)) return false;
    return true;
  }
  static Error Append(bson_t* d, const char* k, int kl, const std::map<std::string, T>& v) {
    bson_t child;
    if (!bson_append_document_begin(d, k, kl, &child)) return Appended(false);
    Error err;
    for (auto it = v.begin(); it != v.end() && !err; ++it)
      err = V<T>::Append(&child, it->first.data(), static_cast<int>(it->first.size()), it->second);
    if (!bson_append_document_end(d, &child) && !err) return Appended(false);
    return err;
  }
  static Error Read(const bson_iter_t* it, std::map<std::string, T>* v) {
    if (bson_iter_type(it) != BSON_TYPE_DOCUMENT) return DecodeTypeError(it, "an embedded document");
    bson_iter_t child;
    if (!bson_iter_recurse(it, &child)) return Error::New("corrupt document");
    v->clear();
    while (bson_iter_next(&child)) {
      // operator[] adds a blank value for a new key and finds the old one for a repeated key, so
      // the last duplicate is the one that stays.
      T& slot = (*v)[std::string(bson_iter_key(&child), bson_iter_key_len(&child))];
      if (Error err = V<T>::Read(&child, &slot)) return err;
    }
    if (IterStoppedOnCorruption(child)) return Error::New("corrupt document");
    return {};
  }
  // Members sorted by key in byte order (std::map's order).
  static Error Json(const std::map<std::string, T>& v, std::string* out) {
    out->push_back('{');
    bool first = true;
    for (const auto& [key, val] : v) {
      if (!first) out->push_back(',');
      first = false;
      JsonString(key, out);
      out->push_back(':');
      if (Error err = V<T>::Json(val, out)) return err;
    }
    out->push_back('}');
    return {};
  }
};

#undef FENDAL_V_COMMON

// ---------------------------------------------------------------- field ops

Error WrapEncodeError(const FieldInfo& f, const Error& err);

// Type-erased operations for fields of type T. The void pointers must point to a T, and nothing
// checks this at run time; F keeps the rule by deriving both addr and ops from the same member
// pointer.
template <class T> struct FieldOpsFor {
  static Error Encode(const FieldInfo& f, const void* m, bson_t* doc) {
    const T& v = *static_cast<const T*>(m);
    // Both conditions are needed: a blank string marked with Omit leaves no key at all, while one
    // without the mark is stored as "". DecodeFields turns the missing key back into a blank
    // value.
    if (f.omit && V<T>::Empty(v)) return {};
    Error err = V<T>::Append(doc, f.bson_key.data(), static_cast<int>(f.bson_key.size()), v);
    if (err) return WrapEncodeError(f, err);
    return {};
  }
  // Errors leave here without the key, because DecodeFields adds it and builds the path; Encode
  // names the key itself.
  static Error Decode(const FieldInfo&, const bson_iter_t* it, void* m) { return V<T>::Read(it, static_cast<T*>(m)); }
  static bool IsEmpty(const void* m) { return V<T>::Empty(*static_cast<const T*>(m)); }
  static void Copy(void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); }
  static void Reset(void* m) { *static_cast<T*>(m) = T{}; }
  static Error Json(const FieldInfo&, const void* m, std::string* out) { return V<T>::Json(*static_cast<const T*>(m), out); }
  static bool Equals(const void* a, const void* b) { return V<T>::Equal(*static_cast<const T*>(a), *static_cast<const T*>(b)); }
  // Filled by position, so the order must match the members of FieldOps. Fields of the same type T
  // share this one table.
  static constexpr FieldOps kOps{&Encode, &Decode, &IsEmpty, &Copy, &Reset, &Json, &Equals};
};

template <class> struct MemberPtrTraits;
template <class C, class T> struct MemberPtrTraits<T C::*> {
  using Class = C;
  using Type = T;
};

// M is a template argument, so each member gets its own function, and a plain function pointer in
// the table is enough to find the member. The record must be an object of the class that declares
// it.
template <auto M> void* MemberAddr(void* record) {
  using C = typename MemberPtrTraits<decltype(M)>::Class;
  return &(static_cast<C*>(record)->*M);
}

// Finds the record type by peeling off one wrapper at a time: std::optional<std::vector<R>> leads
// to std::vector<R> and then to R, whose Info is used. A type that does not end in a record gives
// a null function.
template <class T> struct NestedOf { static constexpr const RecordInfo* (*fn)() = nullptr; };
template <RecordType R> struct NestedOf<R> {
  // Handed out as a function, so R::Info() is called when the nested table is wanted and not while
  // the outer one is being built.
  static const RecordInfo* Get() { return &R::Info(); }
  static constexpr const RecordInfo* (*fn)() = &Get;
};
template <class T> struct NestedOf<std::optional<T>> : NestedOf<T> {};
template <class T> struct NestedOf<std::vector<T>> : NestedOf<T> {};
template <class T> struct NestedOf<std::map<std::string, T>> : NestedOf<T> {};
template <> struct NestedOf<std::optional<AnyMap>> { static constexpr const RecordInfo* (*fn)() = nullptr; };
template <> struct NestedOf<std::optional<std::map<std::string, std::string>>> {
  static constexpr const RecordInfo* (*fn)() = nullptr;
};

// Builder of one field's description.
struct FieldBuilder : FieldInfo {
  // Each builder call changes a copy and returns it, so calls chain within a constant expression.
  // The builder adds no data to FieldInfo, so storing the result as a plain FieldInfo loses
  // nothing.
  constexpr FieldBuilder Omit() const { FieldBuilder b = *this; b.omit = true; return b; }
  constexpr FieldBuilder Api(std::string_view n) const { FieldBuilder b = *this; b.api_name = n; return b; }
  constexpr FieldBuilder Json(std::string_view k) const { FieldBuilder b = *this; b.json_key = k; return b; }
  constexpr FieldBuilder JsonOmit(std::string_view k) const {
    FieldBuilder b = *this; b.json_key = k; b.json_omit = true; return b;
  }
  // Replaces the whole relation, including an account_owner set earlier, so in a chain
  // AccountOwner must come after Rel. The form check uses the kind that F has set: an id held as
  // std::optional<std::string> is kOptString and cannot have an inverse.
  constexpr FieldBuilder Rel(RelationTag t) const {
    // The other side is kept current only through a field of the matching
    // form: belongsTo on one id, hasMany on a list of ids.
    if (!t.rel.inverse.empty() && kind != (t.rel.has_many ? Kind::kStringList : Kind::kString))
      tagcheck::Relation_with_an_inverse_on_a_field_of_the_wrong_form();
    FieldBuilder b = *this;
    b.relation = t.rel;
    return b;
  }
  // See Relation::account_owner.
  constexpr FieldBuilder AccountOwner(std::string_view key) const {
    FieldBuilder b = *this;
    b.relation.account_owner = key;
    return b;
  }
};

template <auto M>
constexpr FieldBuilder F(std::string_view name, std::string_view bson_key) {
  using T = typename MemberPtrTraits<decltype(M)>::Type;
  FieldBuilder b;
  b.name = name;
  b.bson_key = bson_key;
  // A member type without a codec stops the build here, since the primary V template has no
  // definition.
  b.kind = V<T>::kKind;
  b.nested = NestedOf<T>::fn;
  b.addr = &MemberAddr<M>;
  b.ops = &FieldOpsFor<T>::kOps;
  return b;
}

// The caller owns the object returned by this function or by CloneRecord. It must be released with
// DestroyRecord for the same R, since a void pointer no longer tells which destructor to run.
template <class R> void* NewRecord() { return new R(); }
template <class R> void* CloneRecord(const void* r) { return new R(*static_cast<const R*>(r)); }
template <class R> void DestroyRecord(void* r) { delete static_cast<R*>(r); }
template <class R> void CopyRecord(void* d, const void* s) { *static_cast<R*>(d) = *static_cast<const R*>(s); }

// Encodes every field of a table; the table being a constant, each field's
// operations are called directly (and inlined) rather than through pointers.
template <const auto& Fields, size_t I>
inline bool EncodeField(const void* record, bson_t* doc, Error* err) {
  // Both pointers are constants here, so the calls are direct and inlinable.
  constexpr auto encode = Fields[I].ops->encode;
  constexpr auto addr = Fields[I].addr;
  // The address function takes a non-const record because decoding uses it too. Encode reads
  // through the result as const, so the record is not changed.
  Error e = encode(Fields[I], addr(const_cast<void*>(record)), doc);
  if (e) [[unlikely]] {
    *err = std::move(e);
    return false;
  }
  return true;
}
template <const auto& Fields, size_t... I>
Error EncodeFieldsOf(const void* record, bson_t* doc, std::index_sequence<I...>) {
  // The fold over && runs from left to right and stops at the first false. Fields are therefore
  // written in table order, none follows a failed one, and err holds that failure.
  Error err;
  (EncodeField<Fields, I>(record, doc, &err) && ...);
  return err;
}
template <const auto& Fields>
Error EncodeAllFields(const void* record, bson_t* doc) {
  constexpr size_t n = sizeof(Fields) / sizeof(Fields[0]);
  return EncodeFieldsOf<Fields>(record, doc, std::make_index_sequence<n>{});
}

// The field named `name` of a table, which must be of `kind`; nullptr when
// the table has none.
template <const auto& Fields>
constexpr const FieldInfo* AuditField(std::string_view name, Kind kind) {
  // Looks at the member name, not the stored key. In a constant expression the call on a wrong
  // kind ends the compilation. The returned pointer leads into the table itself, so it is valid as
  // long as the table is.
  for (const FieldInfo& f : Fields) {
    if (f.name != name) continue;
    if (f.kind != kind) tagcheck::Audit_field_of_the_wrong_type();
    return &f;
  }
  return nullptr;
}

template <const auto& Fields>
constexpr AuditFields AuditFieldsOf() {
  // Filled by position, so the order must match the members of AuditFields. DeletedAt is the one
  // optional time: declared as a plain Time it would have kind kTime, and the table would not
  // compile. A record without one of these fields gets null in its place.
  return {AuditField<Fields>("ID", Kind::kString),
          AuditField<Fields>("CreatedAt", Kind::kTime),
          AuditField<Fields>("CreatedByUserID", Kind::kString),
          AuditField<Fields>("DeletedAt", Kind::kOptTime),
          AuditField<Fields>("DeletedByUserID", Kind::kString),
          AuditField<Fields>("UpdatedAt", Kind::kTime),
          AuditField<Fields>("UpdatedByUserID", Kind::kString)};
}

// RecordInfo of a table: MakeRecordInfo<Device, kDeviceFields>("Device", "device").
template <class R, const auto& Fields>
constexpr RecordInfo MakeRecordInfo(std::string_view type_name, std::string_view model_name) {
  constexpr size_t n = sizeof(Fields) / sizeof(Fields[0]);
  // Matches the two 64-bit words in which DecodeFields marks the fields it has seen. A higher
  // limit needs a larger array and new bounds there, or the fields past 128 would not be blanked
  // when their keys are missing.
  static_assert(n <= 128, "the decoder tracks at most 128 fields per record");
  // The span refers to Fields without copying it. That holds because an array passed as a template
  // reference argument has static storage.
  return RecordInfo{type_name,         model_name,       std::span<const FieldInfo>(Fields, n),
                    &NewRecord<R>,     &CloneRecord<R>,  &DestroyRecord<R>,
                    &CopyRecord<R>,    &EncodeAllFields<Fields>, AuditFieldsOf<Fields>()};
}

// A value record without fields (stored as an empty embedded document).
template <class R>
constexpr RecordInfo MakeEmptyRecordInfo(std::string_view type_name, std::string_view model_name) {
  // A separate function is needed because an array cannot have zero elements, so there is no table
  // to pass. With a null encoder EncodeRecordInto falls back to its loop, which has nothing to
  // write, and decoding ignores whatever keys it meets.
  return RecordInfo{type_name,     model_name,       std::span<const FieldInfo>(),
                    &NewRecord<R>, &CloneRecord<R>,  &DestroyRecord<R>,
                    &CopyRecord<R>, /*encode=*/nullptr, AuditFields{}};
}

}  // namespace fendal::model
