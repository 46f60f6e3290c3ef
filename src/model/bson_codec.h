#pragma once
// BSON form of records, driven by their field tables: keys in declaration
// order, the omission rules and stored value forms of the store's documents.
#include <bson/bson.h>

#include <string>

#include "model/field_table.h"
#include "util/error.h"
#include "util/handle.h"

namespace fendal::model {

// Appends the record's fields to `doc` (an initialised, open document).
// Fails (naming the key) for a value that cannot be stored, such as a uint64
// above the largest signed 64-bit integer; `doc` is then incomplete.
Error EncodeBson(const RecordInfo& info, const void* record, bson_t* doc);

// Fills `record` from `doc`. Unknown keys are ignored; fields whose key is
// missing are set blank; integer widths are converted with range checks. A
// value of the wrong type fails with an error naming the key.
Error DecodeBson(const RecordInfo& info, const bson_t* doc, void* record);

template <class T>
Error ToBson(const T& record, bson_t* doc) { return EncodeBson(T::Info(), &record, doc); }

template <class T>
Error FromBson(const bson_t* doc, T* record) { return DecodeBson(T::Info(), doc, record); }

// Canonical extended JSON of a document (for tests and logs).
std::string CanonicalJson(const bson_t* doc);

// A document made on the heap (new, copied, or read from JSON), owned.
class BsonDoc {
 public:
  BsonDoc() : doc_(bson_new()) {}
  explicit BsonDoc(bson_t* adopt) : doc_(adopt) {}
  bson_t* get() { return doc_.get(); }
  const bson_t* get() const { return doc_.get(); }
  std::string Json() const { return CanonicalJson(doc_.get()); }

 private:
  // _bson_t is the struct behind bson_t, whose typedef carries an alignment
  // attribute that a template argument would drop (with a warning).
  Handle<_bson_t, bson_destroy> doc_;
};

// Encodes into a new document.
template <class T>
Result<BsonDoc> EncodeToDoc(const T& record) {
  BsonDoc d;
  if (Error err = ToBson(record, d.get())) return err;
  return d;
}

}  // namespace fendal::model
