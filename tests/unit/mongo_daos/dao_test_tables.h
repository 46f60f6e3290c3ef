#pragma once
// Tables the kinds' tests share: the indexes a collection must hold after its
// object was built, and list cases (a filter and the ids it selects).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mongo/bson.h"
#include "mongo/indexes.h"
#include "mongo/pool.h"
#include "util/context.h"

namespace fendal::mongo::testing {

struct DeclaredIndex {
  const char* coll;
  const char* name;
  std::vector<std::string> keys;
  bool unique = false;
  std::function<void(BsonWriter&)> partial = {};  // writes the partial filter; empty: none
};

// Every index is there under its name, with its keys, uniqueness and
// partial filter.
inline void ExpectIndexes(const Pool& db, const std::vector<DeclaredIndex>& indexes) {
  for (const DeclaredIndex& want : indexes) {
    SCOPED_TRACE(std::string(want.coll) + " " + want.name);
    auto found = FindIndexModel(Context::Background(), db, want.coll, want.name);
    ASSERT_TRUE(found.ok()) << found.error().Text();
    ASSERT_TRUE(found->has_value());
    const IndexModel& index = **found;
    EXPECT_EQ(index.keys, want.keys);
    EXPECT_EQ(index.unique.value_or(false), want.unique);
    EXPECT_EQ(index.partial_filter != nullptr, static_cast<bool>(want.partial));
    IndexModel declared{want.keys, want.name, want.unique ? std::optional<bool>(true) : std::nullopt, {}};
    if (want.partial) declared.Partial(want.partial);
    EXPECT_TRUE(IndexModelEquals(declared, index));
  }
}

template <class T>
std::vector<std::string> SortedIDs(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.ID);
  std::sort(out.begin(), out.end());
  return out;
}

template <class F>
struct ListCase {
  const char* name;
  std::function<void(F&)> set;  // fills the filter
  std::vector<std::string> ids;  // sorted
};

// Each filter lists exactly its ids.
template <class DAO, class F>
void ExpectListed(DAO& dao, const std::vector<ListCase<F>>& cases) {
  for (const ListCase<F>& c : cases) {
    F filter;
    c.set(filter);
    auto found = dao.FindAllWhere(Context::Background(), filter, {});
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().Text();
    EXPECT_EQ(SortedIDs(*found), c.ids) << c.name;
  }
}

}  // namespace fendal::mongo::testing
