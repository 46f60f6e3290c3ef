#pragma once
// What a write changed beyond its own record: the other records that the
// store's upkeep of relations and owners wrote in the same transaction. The
// store reports them to a listener once the transaction has committed; the
// record cache evicts their copies there.
#include <functional>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace fendal::dao {

struct ChangedRecord {
  std::string model;  // its model name, "device"
  std::string id;

  bool operator==(const ChangedRecord&) const = default;
};
using ChangedRecords = std::vector<ChangedRecord>;

// Hears of what a committed write changed before the write's caller does,
// with the write's context. Its error becomes the write's, although the
// write stands.
using ChangeListener = std::function<Error(const Context& ctx, const ChangedRecords& changed)>;

}  // namespace fendal::dao
