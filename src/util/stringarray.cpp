#include "util/stringarray.h"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace fendal::stringarray {

Strings Delete(const Strings& array1, const Strings& array2, bool preserve_order) {
  std::unordered_set<std::string> remove(array2.begin(), array2.end());
  Strings out;
  if (preserve_order) {
    for (const auto& s : array1)
      if (!remove.count(s)) out.push_back(s);
    return out;
  }
  std::set<std::string> left;
  for (const auto& s : array1)
    if (!remove.count(s)) left.insert(s);
  return Strings(left.begin(), left.end());
}

Strings Unique(const Strings& array, bool preserve_order) {
  if (!preserve_order) {
    std::set<std::string> s(array.begin(), array.end());
    return Strings(s.begin(), s.end());
  }
  std::unordered_set<std::string> seen;
  Strings out;
  for (const auto& s : array)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

Strings Union(const Strings& array1, const Strings& array2) {
  std::set<std::string> s(array1.begin(), array1.end());
  s.insert(array2.begin(), array2.end());
  return Strings(s.begin(), s.end());
}

Strings SymmetricDifference(const Strings& array1, const Strings& array2) {
  std::set<std::string> a(array1.begin(), array1.end()), b(array2.begin(), array2.end());
  Strings out;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

bool Contains(const Strings& array, const std::string& s) {
  return std::find(array.begin(), array.end(), s) != array.end();
}

}  // namespace fendal::stringarray
