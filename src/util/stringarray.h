#pragma once
// Lists of text (mostly record ids) treated as sets. No function changes its
// arguments; results built without preserve_order have no defined order.
#include <string>
#include <vector>

namespace fendal::stringarray {

using Strings = std::vector<std::string>;

// The values of array1 that do not occur in array2. With preserve_order the
// survivors keep their order and repetitions.
Strings Delete(const Strings& array1, const Strings& array2, bool preserve_order);
// The distinct values; with preserve_order the first occurrences in order.
Strings Unique(const Strings& array, bool preserve_order);
// The distinct values that occur in either list.
Strings Union(const Strings& array1, const Strings& array2);
// The distinct values that occur in exactly one of the lists.
Strings SymmetricDifference(const Strings& array1, const Strings& array2);
bool Contains(const Strings& array, const std::string& s);

}  // namespace fendal::stringarray
