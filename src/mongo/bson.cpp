/*
 * Appends values to a libbson document and records whether that worked. The writer methods pass
 * each outcome through Append, which clears one flag shared by the root document and the writers
 * nested in it. A chain of calls carries on after a failure, so the caller must ask Check() before
 * sending. Array elements take the same path, with BsonArray supplying their decimal keys.
 */
#include "mongo/bson.h"

#include "model/bson_codec.h"

namespace fendal::mongo {
namespace {

int Len(std::string_view s) { return static_cast<int>(s.size()); }

}  // namespace

BsonWriter& BsonWriter::Text(std::string_view key, std::string_view value) {
  Append(bson_append_utf8(doc_, key.data(), Len(key), value.data(), Len(value)));
  return *this;
}

BsonWriter& BsonWriter::Int32(std::string_view key, int32_t value) {
  Append(bson_append_int32(doc_, key.data(), Len(key), value));
  return *this;
}

BsonWriter& BsonWriter::Int64(std::string_view key, int64_t value) {
  Append(bson_append_int64(doc_, key.data(), Len(key), value));
  return *this;
}

BsonWriter& BsonWriter::Bool(std::string_view key, bool value) {
  Append(bson_append_bool(doc_, key.data(), Len(key), value));
  return *this;
}

BsonWriter& BsonWriter::Null(std::string_view key) {
  Append(bson_append_null(doc_, key.data(), Len(key)));
  return *this;
}

BsonWriter& BsonWriter::DateTime(std::string_view key, const model::Time& value) {
  int64_t ms;
  // The range check comes first because ms is usable only when it succeeds; an instant that does
  // not fit marks the document as failed.
  Append(value.UnixMillisChecked(&ms) && bson_append_date_time(doc_, key.data(), Len(key), ms));
  return *this;
}

BsonWriter& BsonWriter::Document(std::string_view key, const bson_t* doc) {
  Append(bson_append_document(doc_, key.data(), Len(key), doc));
  return *this;
}

BsonWriter& BsonWriter::Texts(std::string_view key, const std::vector<std::string>& values) {
  return Array(key, [&](BsonArray& a) {
    for (const std::string& v : values) a.Text(v);
  });
}

BsonWriter& BsonWriter::Binary(std::string_view key, const uint8_t* data, size_t size) {
  // Checked before the cast, which would otherwise cut a larger size down to its low 32 bits.
  Append(size <= UINT32_MAX &&
         bson_append_binary(doc_, key.data(), Len(key), BSON_SUBTYPE_BINARY, data, static_cast<uint32_t>(size)));
  return *this;
}

BsonWriter& BsonWriter::ObjectID(std::string_view key, const bson_oid_t& oid) {
  Append(bson_append_oid(doc_, key.data(), Len(key), &oid));
  return *this;
}

// When this returns false the child was not opened, so callers must neither fill it nor call End.
bool BsonWriter::Begin(std::string_view key, bson_t* child, bool array) {
  return Append(array ? bson_append_array_begin(doc_, key.data(), Len(key), child)
                      : bson_append_document_begin(doc_, key.data(), Len(key), child));
}

// Must follow each successful Begin before the parent is appended to again, since the child writes
// into the parent's buffer.
void BsonWriter::End(bson_t* child, bool array) {
  Append(array ? bson_append_array_end(doc_, child) : bson_append_document_end(doc_, child));
}

BsonArray::Index::Index(uint32_t i) {
  const char* key;
  // libbson may point key at a static string instead of filling buf_, so the view is made from the
  // returned pointer. It may also point into buf_, so it must not outlive the Index.
  size_t len = bson_uint32_to_string(i, &key, buf_, sizeof buf_);
  key_ = std::string_view(key, len);
}

BsonArray& BsonArray::Text(std::string_view value) {
  Index index(next_++);
  writer_.Text(index.key(), value);
  return *this;
}

BsonArray& BsonArray::Bool(bool value) {
  Index index(next_++);
  writer_.Bool(index.key(), value);
  return *this;
}

BsonArray& BsonArray::Null() {
  Index index(next_++);
  writer_.Null(index.key());
  return *this;
}

BsonArray& BsonArray::ObjectID(const bson_oid_t& oid) {
  Index index(next_++);
  writer_.ObjectID(index.key(), oid);
  return *this;
}

BsonArray& BsonArray::Document(const bson_t* doc) {
  Index index(next_++);
  writer_.Document(index.key(), doc);
  return *this;
}

// Appends only ever clear the flag, so one failure at any depth is still seen here after later
// successes.
Error Bson::Check() const {
  if (ok_flag_) return {};
  return Error::New("document could not be built: a key holds a NUL or the document is too large");
}

std::string Bson::Json() const { return model::CanonicalJson(&doc_); }

}  // namespace fendal::mongo
