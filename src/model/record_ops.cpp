/*
 * Copies and compares records one field at a time by walking their field tables, so the same loops
 * serve every type that has a table. Records arrive as untyped pointers, and both must point to
 * the type that info describes, since fields are found through it alone.
 */
#include "model/record_ops.h"

#include <algorithm>

#include "model/field_ops.h"

namespace fendal::model {

namespace {
bool Skipped(std::string_view name, std::initializer_list<std::string_view> skip) {
  return std::find(skip.begin(), skip.end(), name) != skip.end();
}
}  // namespace

void AssignFieldsExcept(const RecordInfo& info, void* dst, const void* src,
                        std::initializer_list<std::string_view> skip) {
  for (const FieldInfo& f : info.fields) {
    // Every Assign copies UpdatedByUserID, and no other audit field.
    if ((info.audit.Holds(&f) && &f != info.audit.updated_by) || Skipped(f.name, skip)) continue;
    if (f.kind == Kind::kAnyMap) {
      auto& to = *static_cast<OptAnyMap*>(f.Addr(dst));
      // The new value is a copy, so src stays unchanged, and KeepStoredForms must see it beside
      // the old value before the move overwrites that.
      OptAnyMap next = *static_cast<const OptAnyMap*>(f.Addr(src));
      util::KeepStoredForms(to, next);
      to = std::move(next);
      continue;
    }
    f.ops->copy(f.Addr(dst), f.Addr(src));
  }
}

bool EqualsFieldsExcept(const RecordInfo& info, const void* a, const void* b,
                        std::initializer_list<std::string_view> skip) {
  for (const FieldInfo& f : info.fields) {
    // UpdatedByUserID is ignored here although AssignFieldsExcept copies it, so records differing
    // only in their updater are equal.
    if (info.audit.Holds(&f) || Skipped(f.name, skip)) continue;
    if (!f.ops->equals(f.Addr(a), f.Addr(b))) return false;
  }
  return true;
}

// Skips nothing: the ID and audit fields count too.
bool RecordEqualsAll(const RecordInfo& info, const void* a, const void* b) {
  for (const FieldInfo& f : info.fields)
    if (!f.ops->equals(f.Addr(a), f.Addr(b))) return false;
  return true;
}

}  // namespace fendal::model
