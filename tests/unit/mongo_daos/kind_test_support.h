#pragma once
// Helpers of the per-kind tests: sorted ids of a list, filters set field by
// field, the index names of a collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "model/bson_codec.h"
#include "mongo/pool.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::mongo::testing {

// The ids of a list, sorted (lists keep no order unless they sort).
template <class T>
std::vector<std::string> SortedIDs(const Result<std::vector<T>>& list) {
  std::vector<std::string> out;
  EXPECT_TRUE(list.ok()) << list.error().Text();
  if (!list.ok()) return out;
  for (const T& r : *list) out.push_back(r.ID);
  std::sort(out.begin(), out.end());
  return out;
}

// One row of a filter table: what it shows, the filter, the ids it lists.
template <class F>
struct ListCase {
  const char* what;
  F filter;
  std::vector<std::string> want;
};

// Lists with each row's filter (list(const F&) -> Result<vector>) and
// expects the row's ids.
template <class F, std::size_t N, class List>
void ExpectLists(const ListCase<F> (&cases)[N], List list) {
  for (const ListCase<F>& c : cases) EXPECT_EQ(SortedIDs(list(c.filter)), c.want) << c.what;
}

// A filter with the fields that set(F&) gives it (designated initializers
// would have to name every field under the warning flags).
template <class F, class Set>
F Where(Set set) {
  F f;
  set(f);
  return f;
}

// The names of the indexes of `coll`, sorted ("_id_" included).
inline std::vector<std::string> IndexNames(const Pool& pool, const std::string& coll) {
  std::vector<std::string> out;
  auto conn = pool.Acquire(Context::Background());
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return out;
  Collection c = conn->GetCollection(coll);
  Cursor cursor(mongoc_collection_find_indexes_with_opts(c.get(), nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it))
      out.emplace_back(bson_iter_utf8(&it, nullptr));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace fendal::mongo::testing
