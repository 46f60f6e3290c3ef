#pragma once
// Field tables: every record kind is described once, in declaration order, by a
// table of FieldInfo. The BSON codec, the relation metadata, the generic mapper,
// Assign, field masks and the Redis hash codec all read these tables; nothing
// else describes a record's shape.
//
// Records themselves are plain structs. Each record kind and value record has a
// static member `Info()` returning its RecordInfo; tables are defined with the
// builder in model/field_ops.h.
#include <bson/bson.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/types.h"
#include "util/error.h"

namespace fendal::model {

// Optional containers: lists, maps and byte strings may be absent, and absent
// differs from present-but-empty.
using OptStrings = std::optional<std::vector<std::string>>;
using OptStringMap = std::optional<std::map<std::string, std::string>>;
using OptAnyMap = std::optional<AnyMap>;
using OptBytes = std::optional<Bytes>;

// The C++ type of a field, one value per member type a record may have.
enum class Kind : uint8_t {
  kString,        // std::string (text, id)
  kOptString,     // std::optional<std::string>
  kBool,          // bool
  kOptBool,       // std::optional<bool>
  kUint8,         // uint8_t
  kInt32,         // int32_t
  kUint32,        // uint32_t
  kOptUint32,     // std::optional<uint32_t>
  kUint64,        // uint64_t
  kOptUint64,     // std::optional<uint64_t>
  kFloat32,       // float
  kOptFloat32,    // std::optional<float>
  kFloat64,       // double
  kTime,          // Time
  kOptTime,       // std::optional<Time>
  kBytes,         // OptBytes
  kStringList,    // OptStrings
  kStringMap,     // OptStringMap
  kAnyMap,        // OptAnyMap
  kRecord,        // R (a nested value record, always present)
  kOptRecord,     // std::optional<R>
  kRecordList,    // std::optional<std::vector<R>>
  kOptRecordList, // std::optional<std::vector<std::optional<R>>>
  kRecordMap,     // std::optional<std::map<std::string, R>>
};

const char* KindName(Kind kind);

struct FieldInfo;
struct RecordInfo;

// Per-member-type operations, generated from the member's C++ type.
struct FieldOps {
  // Appends the field under its stored key, honouring the omission mark.
  Error (*encode)(const FieldInfo& f, const void* member, bson_t* doc);
  // Reads the value at `it` (whose key is the field's stored key) into member.
  Error (*decode)(const FieldInfo& f, const bson_iter_t* it, void* member);
  // The omission rule's notion of empty.
  bool (*is_empty)(const void* member);
  void (*copy)(void* dst, const void* src);
  // Back to the blank value (what a document without the key decodes to).
  void (*reset)(void* member);
  // Appends the value's JSON text (configuration content key form).
  Error (*json)(const FieldInfo& f, const void* member, std::string* out);
  // The default comparison of the record operations: lists in order (absent
  // differs from empty), text maps and any maps as the map helpers compare
  // them, nested records deep.
  bool (*equals)(const void* a, const void* b);
};

// What a relation tag declares ("belongsTo=team,inverse=devices"), read from
// the tag while compiling (model/field_ops.h).
struct Relation {
  std::string_view target;   // model name of the referenced kind; empty: the field refers to nothing
  std::string_view inverse;  // stored key of the target's field that points back; empty: one-sided
  bool has_many = false;     // "hasMany" (ids from a list field) rather than "belongsTo" (one id)
  // For a list that owns its targets the way a team does: the stored key of
  // the target's other owner (its account). A target this list adopts loses
  // that owner, and gets the deleter as that owner when the record holding
  // the list is softly deleted, so a target never has two owners. Empty: none.
  std::string_view account_owner;

  constexpr explicit operator bool() const { return !target.empty(); }
};

struct FieldInfo {
  std::string_view name;      // field name, "OwnerTeamID"
  std::string_view bson_key;  // stored key, "ownerTeam"
  bool omit = false;          // left out of the document when empty
  std::string_view api_name;  // field-mask name, "owner_team_id"; empty: none
  std::string_view json_key;  // key in JSON text; empty: not part of JSON text
  bool json_omit = false;     // left out of JSON text when empty
  Relation relation;          // what the field refers to; empty target: nothing
  Kind kind = Kind::kString;
  const RecordInfo* (*nested)() = nullptr;  // element kind of the record kinds
  void* (*addr)(void* record) = nullptr;    // the member inside a record
  const FieldOps* ops = nullptr;

  void* Addr(void* record) const { return addr(record); }
  const void* Addr(const void* record) const { return addr(const_cast<void*>(record)); }
  bool IsEmpty(const void* record) const { return ops->is_empty(Addr(record)); }
};

// Typed access to a field of a type-erased record; nullptr when the field is of
// another kind, so a mismatched table is caught instead of misread.
std::string* StringField(const FieldInfo& f, void* record);
const std::string* StringField(const FieldInfo& f, const void* record);
OptStrings* StringListField(const FieldInfo& f, void* record);
const OptStrings* StringListField(const FieldInfo& f, const void* record);
Time* TimeField(const FieldInfo& f, void* record);
std::optional<Time>* OptTimeField(const FieldInfo& f, void* record);

class RecordPtr;

// The id and audit fields of a kind, found once when its table is built
// (their types checked while compiling); nullptr where the kind has none.
struct AuditFields {
  const FieldInfo* id = nullptr;          // "ID", text
  const FieldInfo* created_at = nullptr;  // "CreatedAt", time
  const FieldInfo* created_by = nullptr;  // "CreatedByUserID", text
  const FieldInfo* deleted_at = nullptr;  // "DeletedAt", optional time
  const FieldInfo* deleted_by = nullptr;  // "DeletedByUserID", text
  const FieldInfo* updated_at = nullptr;  // "UpdatedAt", time
  const FieldInfo* updated_by = nullptr;  // "UpdatedByUserID", text

  bool Holds(const FieldInfo* f) const {
    return f == id || f == created_at || f == created_by || f == deleted_at || f == deleted_by || f == updated_at ||
           f == updated_by;
  }
};

struct RecordInfo {
  std::string_view type_name;   // "Device"
  std::string_view model_name;  // "device"
  std::span<const FieldInfo> fields;
  void* (*create)() = nullptr;                 // new blank record
  void* (*clone)(const void*) = nullptr;       // new deep copy
  void (*destroy)(void*) = nullptr;
  void (*copy)(void* dst, const void* src) = nullptr;  // *dst = *src
  // All fields in order, with the per-field operations resolved at compile time.
  Error (*encode)(const void* record, bson_t* doc) = nullptr;
  AuditFields audit;

  const FieldInfo* Field(std::string_view field_name) const;
  const FieldInfo* FieldByBsonKey(std::string_view key) const;
  const FieldInfo* FieldByApiName(std::string_view api_name) const;

  RecordPtr New() const;
  RecordPtr Clone(const void* record) const;
};

// Stored key of the field with that field name, or empty text.
std::string GetBsonName(const RecordInfo& info, std::string_view field_name);
// Stored key of the first field with that API name (the part before any comma)
// and a stored key, or empty text: how a field mask's paths name stored keys.
std::string GetBsonNameByGrpcName(const RecordInfo& info, std::string_view grpc_field_name);

// An owned record of any kind (what the registry hands out and the generic
// mapper passes around). Move-only; Clone() for a deep copy.
class RecordPtr {
 public:
  RecordPtr() = default;
  RecordPtr(const RecordInfo* info, void* record) : info_(info), rec_(record, info->destroy) {}
  template <class T>
  static RecordPtr From(T value) {
    return RecordPtr(&T::Info(), new T(std::move(value)));
  }

  explicit operator bool() const { return rec_ != nullptr; }
  const RecordInfo& info() const { return *info_; }
  void* get() { return rec_.get(); }
  const void* get() const { return rec_.get(); }
  // The record as its concrete type, or nullptr when it is of another kind.
  template <class T> T* As() { return info_ == &T::Info() ? static_cast<T*>(rec_.get()) : nullptr; }
  template <class T> const T* As() const { return info_ == &T::Info() ? static_cast<const T*>(rec_.get()) : nullptr; }
  RecordPtr Clone() const { return rec_ ? info_->Clone(rec_.get()) : RecordPtr(); }

  // Field access by field name; nullptr when the kind has no such field of
  // that kind.
  std::string* String(std::string_view field_name);
  OptStrings* StringList(std::string_view field_name);
  Time* TimeValue(std::string_view field_name);
  std::optional<Time>* OptTime(std::string_view field_name);

  // The record's "ID" (every record kind has one).
  std::string& ID() { return *StringField(*info_->audit.id, rec_.get()); }

 private:
  const RecordInfo* info_ = nullptr;
  std::unique_ptr<void, void (*)(void*)> rec_{nullptr, [](void*) {}};
};

}  // namespace fendal::model
