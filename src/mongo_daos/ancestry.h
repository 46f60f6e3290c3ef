#pragma once
// The chain of parents of a chassis or facility, found by the database in one
// aggregation over its own collection.
#include <string>
#include <string_view>
#include <vector>

#include "mongo/pool.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::mongo {

// The ancestors of `id` reached through "parent" links, at most 21 levels up,
// the topmost first, then `id` itself. A record without a parent and an id
// that names none both give [id]. A failed aggregation is logged under
// `failure` and returned.
Result<std::vector<std::string>> FindAncestry(const Context& ctx, const Pool& db, std::string_view coll,
                                              const std::string& id, std::string_view failure);

}  // namespace fendal::mongo
