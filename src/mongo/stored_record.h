#pragma once
// Stored documents read into records. The platform's other services write
// the same collections, so a document may hold a value that its record
// cannot: that document fails alone, with the decoder's error (which names
// the key), and is logged through the storage logger with its kind and id.
#include <bson/bson.h>

#include <string>
#include <string_view>

#include "model/bson_codec.h"
#include "model/field_table.h"
#include "util/error.h"

namespace fendal::mongo {

// The line of a document that does not decode, when the caller names none.
inline constexpr std::string_view kUndecodableRecord = "Failed decoding stored record";

// Fills `record` from `doc`; a failure is logged under `failure` (the kind's
// own text, or kUndecodableRecord when empty) with the fields "model" and
// "id" beside the error, and returned.
Error DecodeStored(const model::RecordInfo& info, const bson_t* doc, void* record, std::string_view failure = {});

template <class T>
Error FromStored(const bson_t* doc, T* record, std::string_view failure = {}) {
  return DecodeStored(T::Info(), doc, record, failure);
}

// The document's "_id" as a log line shows it: a text as it is, anything
// else as its extended JSON; empty when the document has none.
std::string StoredID(const bson_t* doc);

}  // namespace fendal::mongo
