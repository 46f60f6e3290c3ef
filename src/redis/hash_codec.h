#pragma once
// Records as Redis hashes: one hash field per stored field of the record,
// named by its stored key ("_id" never written: the key carries the id),
// every value a text. Driven by the record's field table.
//
//   kind                    written                      read back
//   flag                    "1" when true                ParseBool forms; absent: false
//   unsigned integer        always, decimal              range-checked; absent: error
//   text                    when not empty               absent: empty
//   optional text           when set (also empty)        absent: unset
//   optional 32-bit float   when set, shortest %g form   absent: unset
//   time / optional time    RFC 3339, nanoseconds        the zero time / unset
//   optional flag, number   when set, as JSON            absent: unset
//   list, map               when not empty, as JSON      absent: empty; a list that is
//                                                        not JSON reads as ["<text>"]
//   anything else           never                        error "Unsupported kind: ..."
#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/field_table.h"
#include "redis/client.h"
#include "redis/reply.h"
#include "util/error.h"

namespace fendal::redis {

// Field name and value, in the record's declaration order.
using HashFields = std::vector<std::pair<std::string, std::string>>;
// A hash as HGETALL gives it: its fields in the order the server lists them
// (for a copy written here, mostly the record's).
class Hash {
 public:
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;

  Hash() = default;
  Hash(std::initializer_list<value_type> fields) : fields_(fields) {}
  template <class It>
  Hash(It first, It last) : fields_(first, last) {}
  explicit Hash(std::vector<value_type> fields) : fields_(std::move(fields)) {}

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  std::vector<value_type>::iterator begin() { return fields_.begin(); }
  std::vector<value_type>::iterator end() { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  // The same fields and values, in any order.
  friend bool operator==(const Hash& a, const Hash& b) {
    if (a.size() != b.size()) return false;
    auto x = a.fields_, y = b.fields_;
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
  }

 private:
  std::vector<value_type> fields_;
};

// The hash fields of a record, ready for one HMSET. A nested value the JSON
// writer refuses (a NaN or a time beyond year 9999 that another writer left
// in a free-form map) is logged ("Failed marshalling nested ... to JSON") and
// left out; nothing fails, and `whole`, when given, says whether every field
// is there.
HashFields Unmarshal(const model::RecordInfo& info, const void* record, bool* whole = nullptr);
template <class T>
HashFields Unmarshal(const T& record, bool* whole = nullptr) {
  return Unmarshal(T::Info(), &record, whole);
}

// Fills a record (its id already set from the key) from hash fields, in
// declaration order; the first failure stops it and is returned, the fields
// before it stay filled. Without a record: "Struct pointer is required".
// Texts are moved out of `fields`.
Error Marshal(Hash fields, const model::RecordInfo* info, void* record);
template <class T>
Error Marshal(Hash fields, T* record) {
  return Marshal(std::move(fields), record ? &T::Info() : nullptr, record);
}

// The fields of an HGETALL reply (its texts moved, not copied, from a reply
// passed as an rvalue).
Hash HashFromReply(Reply reply);

// Queues the write of a record's copy: DEL of the key, HMSET of the fields and
// EXPIRE with the lifetime. In a transaction pipeline the three are applied
// together or not at all, so no copy is ever left without its lifetime.
void QueueHashWrite(Pipeline& pipeline, std::string_view key, const HashFields& fields, std::chrono::seconds ttl);

// RFC 3339 time text with any offset and any number of fraction digits
// (written in UTC by model::FormatRFC3339Nano).
Result<model::Time> ParseTimeText(std::string_view text);
// A 32-bit float the shortest way that reads back the same: plain notation
// for decimal exponents -4 to 5, else "1e+06".
std::string FormatFloat32(float v);

}  // namespace fendal::redis
