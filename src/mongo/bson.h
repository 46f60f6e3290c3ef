#pragma once
// Building the small documents sent beside records: filters, update
// documents, pipelines and command options.
//
//   Bson update;
//   update.Document("$set", [&](BsonWriter& set) {
//     set.Text("hat", hat_id).DateTime("updatedAt", now);
//   });
//
// Keys and texts go in with their length, so a NUL inside a text (an id from
// a request) cannot cut it short and name another record. An append that
// fails (a key holding a NUL, a document past the size limit) is remembered,
// and the document is refused where it would be sent (Check()).
#include <bson/bson.h>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/types.h"
#include "util/error.h"

namespace fendal::mongo {

class BsonArray;

// Appends to one open document: the root of a Bson or a nested document.
class BsonWriter {
 public:
  BsonWriter& Text(std::string_view key, std::string_view value);
  BsonWriter& Int32(std::string_view key, int32_t value);
  BsonWriter& Int64(std::string_view key, int64_t value);
  BsonWriter& Bool(std::string_view key, bool value);
  BsonWriter& Null(std::string_view key);
  // A UTC date-time, at the millisecond (what the database keeps).
  BsonWriter& DateTime(std::string_view key, const model::Time& value);
  // A copy of `doc` as an embedded document.
  BsonWriter& Document(std::string_view key, const bson_t* doc);
  // An array of texts.
  BsonWriter& Texts(std::string_view key, const std::vector<std::string>& values);
  // Binary data of the generic subtype (0).
  BsonWriter& Binary(std::string_view key, const uint8_t* data, size_t size);
  BsonWriter& ObjectID(std::string_view key, const bson_oid_t& oid);

  // An embedded document filled by fill(BsonWriter&).
  template <std::invocable<BsonWriter&> Fill>
  BsonWriter& Document(std::string_view key, Fill&& fill) {
    bson_t child;
    if (!Begin(key, &child, false)) return *this;
    BsonWriter w(&child, ok_);
    fill(w);
    End(&child, false);
    return *this;
  }
  // An array filled by fill(BsonArray&).
  template <std::invocable<BsonArray&> Fill>
  BsonWriter& Array(std::string_view key, Fill&& fill);

 protected:
  BsonWriter(bson_t* doc, bool* ok) : doc_(doc), ok_(ok) {}
  bool Append(bool appended) {
    if (!appended) *ok_ = false;
    return appended;
  }
  bool Begin(std::string_view key, bson_t* child, bool array);
  void End(bson_t* child, bool array);

  bson_t* doc_;
  bool* ok_;

  friend class BsonArray;
};

// Appends the elements of an open array under "0", "1", ...
class BsonArray {
 public:
  BsonArray& Text(std::string_view value);
  BsonArray& Bool(bool value);
  BsonArray& Null();
  BsonArray& ObjectID(const bson_oid_t& oid);
  BsonArray& Document(const bson_t* doc);
  template <std::invocable<BsonWriter&> Fill>
  BsonArray& Document(Fill&& fill) {
    Index index(next_++);
    writer_.Document(index.key(), std::forward<Fill>(fill));
    return *this;
  }

 private:
  explicit BsonArray(BsonWriter writer) : writer_(writer) {}
  // The decimal key of an element.
  class Index {
   public:
    explicit Index(uint32_t i);
    std::string_view key() const { return key_; }

   private:
    char buf_[16];
    std::string_view key_;
  };

  BsonWriter writer_;
  uint32_t next_ = 0;

  friend class BsonWriter;
};

template <std::invocable<BsonArray&> Fill>
BsonWriter& BsonWriter::Array(std::string_view key, Fill&& fill) {
  bson_t child;
  if (!Begin(key, &child, true)) return *this;
  BsonArray a(BsonWriter(&child, ok_));
  fill(a);
  End(&child, true);
  return *this;
}

// A document built in place (on the stack where the Bson is), destroyed on
// every path.
class Bson : public BsonWriter {
 public:
  Bson() : BsonWriter(&doc_, &ok_flag_) { bson_init(&doc_); }
  ~Bson() { bson_destroy(&doc_); }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;

  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }

  // An error when an append failed: the document is incomplete and must not
  // be sent.
  Error Check() const;

  // The document emptied for a driver call that initialises its reply itself
  // (libmongoc's write and transaction calls do, on every path); what the
  // driver writes is destroyed with the Bson.
  bson_t* ResetForReply() {
    bson_destroy(&doc_);
    return &doc_;
  }

  // Canonical extended JSON (for tests and logs).
  std::string Json() const;

 private:
  bson_t doc_;
  bool ok_flag_ = true;
};

}  // namespace fendal::mongo
