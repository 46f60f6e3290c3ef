#include "model/record_ops.h"

#include <algorithm>

#include "model/field_ops.h"

namespace fendal::model {

namespace {
bool Skipped(std::string_view name, std::initializer_list<std::string_view> skip) {
  return std::find(skip.begin(), skip.end(), name) != skip.end();
}
}  // namespace

bool IsIdOrAuditField(std::string_view n) {
  return n == "ID" || n == "CreatedAt" || n == "CreatedByUserID" || n == "DeletedAt" || n == "DeletedByUserID" ||
         n == "UpdatedAt" || n == "UpdatedByUserID";
}

void AssignFieldsExcept(const RecordInfo& info, void* dst, const void* src,
                        std::initializer_list<std::string_view> skip) {
  for (const FieldInfo& f : info.fields) {
    if ((IsIdOrAuditField(f.name) && f.name != "UpdatedByUserID") || Skipped(f.name, skip)) continue;
    f.ops->copy(f.Addr(dst), f.Addr(src));
  }
}

bool EqualsFieldsExcept(const RecordInfo& info, const void* a, const void* b,
                        std::initializer_list<std::string_view> skip) {
  for (const FieldInfo& f : info.fields) {
    if (IsIdOrAuditField(f.name) || Skipped(f.name, skip)) continue;
    if (!f.ops->equals(f.Addr(a), f.Addr(b))) return false;
  }
  return true;
}

bool RecordEqualsAll(const RecordInfo& info, const void* a, const void* b) {
  for (const FieldInfo& f : info.fields)
    if (!f.ops->equals(f.Addr(a), f.Addr(b))) return false;
  return true;
}

}  // namespace fendal::model
