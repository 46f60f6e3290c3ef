#pragma once
// Table-driven helpers behind the records' Assign and Equals.
#include <initializer_list>
#include <string_view>

#include "model/field_table.h"

namespace fendal::model {

// Copies every field of src into dst except ID, the audit fields other than
// UpdatedByUserID, and the fields named in `skip`.
void AssignFieldsExcept(const RecordInfo& info, void* dst, const void* src,
                        std::initializer_list<std::string_view> skip);
// Compares every field except ID, the audit fields and `skip`.
bool EqualsFieldsExcept(const RecordInfo& info, const void* a, const void* b,
                        std::initializer_list<std::string_view> skip);

template <class T>
void AssignExcept(T& dst, const T& src, std::initializer_list<std::string_view> skip) {
  AssignFieldsExcept(T::Info(), &dst, &src, skip);
}
template <class T>
bool EqualsExcept(const T& a, const T& b, std::initializer_list<std::string_view> skip) {
  return EqualsFieldsExcept(T::Info(), &a, &b, skip);
}

}  // namespace fendal::model
