/*
 * Moves records in and out of BSON by walking a table of field descriptions, and does the same for
 * free-form values whose type is known only at run time. Encoding goes through EncodeRecordInto,
 * which prefers a record's own compiled encoder and otherwise loops over the table. Decoding opens
 * an iterator and hands it to DecodeFields, which matches keys to fields. Embedded records and
 * nested free-form values come back here through the field codecs, the latter under a per-thread
 * depth counter. The first error ends the work and leaves the target incomplete.
 */
#include "model/bson_codec.h"

#include <cstring>

#include "model/field_ops.h"

namespace fendal::model {

namespace {

const char* BsonTypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "embedded document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "objectID";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_DATE_TIME: return "UTC datetime";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_INT32: return "32-bit integer";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "64-bit integer";
    case BSON_TYPE_DECIMAL128: return "128-bit decimal";
    default: return "other BSON type";
  }
}

constexpr std::string_view kDecodePrefix = "error decoding key ";

// Folds nested failures into one dotted path. If the inner text already starts with the prefix,
// the prefix is cut and a dot joins the keys: key a around "error decoding key b: X" gives "error
// decoding key a.b: X". List positions and map keys do not appear, because those codecs return an
// element's error unchanged.
Error KeyError(std::string_view key, const Error& err) {
  const std::string& text = err.Text();
  std::string out(kDecodePrefix);
  out.append(key);
  if (text.compare(0, kDecodePrefix.size(), kDecodePrefix) == 0) {
    out.push_back('.');
    out.append(text, kDecodePrefix.size());
  } else {
    out.append(": ");
    out.append(text);
  }
  return Error::New(std::move(out));
}

Error DecodeFields(const RecordInfo& info, bson_iter_t* it, void* record) {
  const size_t n = info.fields.size();
  // Which fields the document set; the others are made blank afterwards.
  uint64_t seen[2] = {0, 0};
  static_assert(sizeof(seen) * 8 >= 64);
  size_t next = 0;
  while (bson_iter_next(it)) {
    const char* key = bson_iter_key(it);
    const size_t len = bson_iter_key_len(it);
    // Documents usually come in declaration order: try the next field first.
    size_t idx = n;
    // With fields a, b, c and a document in the order a, c, b, key a matches at once while c and b
    // fall to the scan, and next becomes 1, 3 and 2. Lengths are compared first so that memcmp
    // stays inside both keys.
    if (next < n && info.fields[next].bson_key.size() == len &&
        std::memcmp(info.fields[next].bson_key.data(), key, len) == 0) {
      idx = next;
    } else {
      for (size_t i = 0; i < n; ++i) {
        const auto& k = info.fields[i].bson_key;
        if (k.size() == len && std::memcmp(k.data(), key, len) == 0) { idx = i; break; }
      }
    }
    if (idx == n) continue;  // unknown keys are ignored
    const FieldInfo& f = info.fields[idx];
    // A repeated key is decoded again over the earlier value, so the last one stays.
    if (Error err = f.ops->decode(f, it, f.Addr(record))) return KeyError(f.bson_key, err);
    if (idx < 128) seen[idx / 64] |= uint64_t{1} << (idx % 64);
    next = idx + 1;
  }
  // Comes before the blanking pass, since a damaged document would otherwise pass off its unread
  // fields as missing. After an error the fields not yet reached keep what the record held before.
  if (IterStoppedOnCorruption(*it)) return Error::New("corrupt BSON document");
  for (size_t i = 0; i < n && i < 128; ++i)
    if (!(seen[i / 64] & (uint64_t{1} << (i % 64)))) info.fields[i].ops->reset(info.fields[i].Addr(record));
  return {};
}

}  // namespace

Error AppendFailed() {
  return Error::New("cannot store the value (key with a NUL byte or document too large)");
}

Error DecodeTypeError(const bson_iter_t* it, const char* into) {
  return Error::New(std::string("cannot decode ") + BsonTypeName(bson_iter_type(it)) + " into " + into);
}

// These errors are not folded into a path: a failure in a nested record reads "error encoding key
// a: error encoding key b: ...".
Error WrapEncodeError(const FieldInfo& f, const Error& err) {
  return Error::New("error encoding key " + std::string(f.bson_key) + ": " + err.Text());
}

Error EncodeRecordInto(const RecordInfo& info, const void* record, bson_t* doc) {
  // The compiled encoder and the loop must write the same fields in the same order. Records from
  // MakeEmptyRecordInfo have no encoder and take the loop.
  if (info.encode) return info.encode(record, doc);
  for (const FieldInfo& f : info.fields)
    if (Error err = f.ops->encode(f, f.Addr(record), doc)) return err;
  return {};
}

// The iterator must already stand on an embedded document. V<R>::Read checks that first, because
// bson_iter_recurse would enter an array as well.
Error DecodeRecordFrom(const RecordInfo& info, const bson_iter_t* doc_it, void* record) {
  bson_iter_t child;
  if (!bson_iter_recurse(doc_it, &child)) return Error::New("corrupt embedded document");
  return DecodeFields(info, &child, record);
}

Error EncodeBson(const RecordInfo& info, const void* record, bson_t* doc) {
  return EncodeRecordInto(info, record, doc);
}

Error DecodeBson(const RecordInfo& info, const bson_t* doc, void* record) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error::New("corrupt BSON document");
  return DecodeFields(info, &it, record);
}

namespace {
// Free-form values nest; bound the recursion so that a pathological document
// fails instead of exhausting the stack.
constexpr int kMaxAnyDepth = 200;
thread_local int any_depth = 0;
// Counts up before the test and down on every return, so an early error cannot leave the counter
// raised. The outermost value is level 1, so level 200 passes and level 201 fails.
struct DepthGuard {
  DepthGuard() { ++any_depth; }
  ~DepthGuard() { --any_depth; }
  bool TooDeep() const { return any_depth > kMaxAnyDepth; }
};
}  // namespace

Error AppendAny(bson_t* d, const char* k, int kl, const Any& v) {
  DepthGuard guard;
  if (guard.TooDeep()) return Error::New("free-form value nested too deeply");
  switch (v.kind()) {
    case Any::Kind::kNull: return Appended(bson_append_null(d, k, kl));
    case Any::Kind::kBool: return Appended(bson_append_bool(d, k, kl, *v.Get<bool>()));
    case Any::Kind::kInt32: return Appended(bson_append_int32(d, k, kl, *v.Get<int32_t>()));
    case Any::Kind::kInt64: return Appended(bson_append_int64(d, k, kl, *v.Get<int64_t>()));
    case Any::Kind::kDouble: return Appended(bson_append_double(d, k, kl, *v.Get<double>()));
    case Any::Kind::kTime: return V<Time>::Append(d, k, kl, *v.Get<Time>());
    case Any::Kind::kText: {
      const AnyText& s = *v.Get<AnyText>();
      return Appended(bson_append_utf8(d, k, kl, s.data(), static_cast<int>(s.size())));
    }
    case Any::Kind::kList: return V<AnyList>::Append(d, k, kl, *v.Get<AnyList>());
    case Any::Kind::kMap: return V<AnyMap>::Append(d, k, kl, *v.Get<AnyMap>());
  }
  return {};
}

Error ReadAny(const bson_iter_t* it, Any* v) {
  DepthGuard guard;
  if (guard.TooDeep()) return Error::New("free-form value nested too deeply");
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL: *v = Any(); return {};
    case BSON_TYPE_BOOL: *v = Any(bson_iter_bool(it)); return {};
    case BSON_TYPE_INT32: *v = Any(bson_iter_int32(it)); return {};
    case BSON_TYPE_INT64: *v = Any(bson_iter_int64(it)); return {};
    case BSON_TYPE_DOUBLE: *v = Any(bson_iter_double(it)); return {};
    case BSON_TYPE_DATE_TIME: *v = Any(Time::FromUnixMillis(bson_iter_date_time(it))); return {};
    case BSON_TYPE_UTF8: {
      uint32_t len;
      const char* s = bson_iter_utf8(it, &len);
      *v = Any(AnyText(std::string_view(s, len)));
      return {};
    }
    case BSON_TYPE_ARRAY: {
      *v = Any(AnyList());
      // The value is made a list first, so that Get returns the list held inside it and the
      // elements are read in place.
      return V<AnyList>::Read(it, v->Get<AnyList>());
    }
    case BSON_TYPE_DOCUMENT: {
      *v = Any(AnyMap());
      return V<AnyMap>::Read(it, v->Get<AnyMap>());
    }
    default: return DecodeTypeError(it, "a free-form value");
  }
}

std::string CanonicalJson(const bson_t* doc) {
  size_t len;
  // The text comes from libbson's allocator and must go back through bson_free. A failed
  // conversion gives null and ends as an empty string.
  char* s = bson_as_canonical_extended_json(doc, &len);
  std::string out(s ? s : "", s ? len : 0);
  bson_free(s);
  return out;
}

}  // namespace fendal::model
