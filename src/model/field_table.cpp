/*
 * Reads field tables at run time. A lookup scans a record kind's fields in table order and returns
 * the first match. The typed accessors then turn that entry plus an untyped record pointer into a
 * pointer to the member, but only when the entry's kind agrees. RecordPtr's by-name getters chain
 * the two steps, so a missing record, an unknown name and a wrong kind all come back as nullptr.
 */
#include "model/field_table.h"

namespace fendal::model {

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kString: return "string";
    case Kind::kOptString: return "optional string";
    case Kind::kBool: return "bool";
    case Kind::kOptBool: return "optional bool";
    case Kind::kUint8: return "uint8";
    case Kind::kInt32: return "int32";
    case Kind::kUint32: return "uint32";
    case Kind::kOptUint32: return "optional uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kOptUint64: return "optional uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kOptFloat32: return "optional float32";
    case Kind::kFloat64: return "float64";
    case Kind::kTime: return "time";
    case Kind::kOptTime: return "optional time";
    case Kind::kBytes: return "bytes";
    case Kind::kStringList: return "list of string";
    case Kind::kStringMap: return "map of string to string";
    case Kind::kAnyMap: return "map of string to any";
    case Kind::kRecord: return "record";
    case Kind::kOptRecord: return "optional record";
    case Kind::kRecordList: return "list of record";
    case Kind::kOptRecordList: return "list of optional record";
    case Kind::kRecordMap: return "map of string to record";
  }
  // Reached only for a value outside the enumerators; with no default case, a compiler can warn
  // when a new Kind lacks a name here.
  return "?";
}

std::string* StringField(const FieldInfo& f, void* record) {
  // The kind must match exactly, because the cast from void* checks nothing: a kOptString field
  // gives nullptr here rather than a misread std::string.
  return f.kind == Kind::kString ? static_cast<std::string*>(f.Addr(record)) : nullptr;
}
const std::string* StringField(const FieldInfo& f, const void* record) {
  return f.kind == Kind::kString ? static_cast<const std::string*>(f.Addr(record)) : nullptr;
}
OptStrings* StringListField(const FieldInfo& f, void* record) {
  return f.kind == Kind::kStringList ? static_cast<OptStrings*>(f.Addr(record)) : nullptr;
}
const OptStrings* StringListField(const FieldInfo& f, const void* record) {
  return f.kind == Kind::kStringList ? static_cast<const OptStrings*>(f.Addr(record)) : nullptr;
}
Time* TimeField(const FieldInfo& f, void* record) {
  return f.kind == Kind::kTime ? static_cast<Time*>(f.Addr(record)) : nullptr;
}
std::optional<Time>* OptTimeField(const FieldInfo& f, void* record) {
  return f.kind == Kind::kOptTime ? static_cast<std::optional<Time>*>(f.Addr(record)) : nullptr;
}

const FieldInfo* RecordInfo::Field(std::string_view field_name) const {
  for (const FieldInfo& f : fields)
    if (f.name == field_name) return &f;
  return nullptr;
}
const FieldInfo* RecordInfo::FieldByBsonKey(std::string_view key) const {
  for (const FieldInfo& f : fields)
    if (f.bson_key == key) return &f;
  return nullptr;
}
const FieldInfo* RecordInfo::FieldByApiName(std::string_view api_name) const {
  // Entries without an API name hold empty text, so an empty query would otherwise match the first
  // of them.
  if (api_name.empty()) return nullptr;
  for (const FieldInfo& f : fields)
    if (f.api_name == api_name) return &f;
  return nullptr;
}

// The result keeps a pointer to this RecordInfo and frees the record through its destroy function,
// so the info must outlive it.
RecordPtr RecordInfo::New() const { return RecordPtr(this, create()); }
RecordPtr RecordInfo::Clone(const void* record) const { return RecordPtr(this, clone(record)); }

std::string GetBsonName(const RecordInfo& info, std::string_view field_name) {
  for (const FieldInfo& f : info.fields)
    if (f.name == field_name && !f.bson_key.empty()) return std::string(f.bson_key);
  return {};
}

std::string GetBsonNameByGrpcName(const RecordInfo& info, std::string_view grpc_field_name) {
  for (const FieldInfo& f : info.fields) {
    if (f.api_name.empty() || f.bson_key.empty()) continue;
    // With no comma, find gives npos and the whole name is compared; "owner_team_id,x" is compared
    // as "owner_team_id".
    if (f.api_name.substr(0, f.api_name.find(',')) == grpc_field_name) return std::string(f.bson_key);
  }
  return {};
}

std::string* RecordPtr::String(std::string_view field_name) {
  // The test is on rec_, not info_, because a moved-from RecordPtr still holds its info_ while its
  // record is gone.
  const FieldInfo* f = rec_ ? info_->Field(field_name) : nullptr;
  return f ? StringField(*f, rec_.get()) : nullptr;
}
OptStrings* RecordPtr::StringList(std::string_view field_name) {
  const FieldInfo* f = rec_ ? info_->Field(field_name) : nullptr;
  return f ? StringListField(*f, rec_.get()) : nullptr;
}
Time* RecordPtr::TimeValue(std::string_view field_name) {
  const FieldInfo* f = rec_ ? info_->Field(field_name) : nullptr;
  return f ? TimeField(*f, rec_.get()) : nullptr;
}
std::optional<Time>* RecordPtr::OptTime(std::string_view field_name) {
  const FieldInfo* f = rec_ ? info_->Field(field_name) : nullptr;
  return f ? OptTimeField(*f, rec_.get()) : nullptr;
}

}  // namespace fendal::model
