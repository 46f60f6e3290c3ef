#pragma once
// Who holds a record now: the id that a referenced record's field pointing
// back names. A write that points a record at a target whose side of the
// relation holds one id takes the target from its previous holder; asking
// before the write tells which record that is.
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace fendal::dao {

class ReferenceHolders {
 public:
  virtual ~ReferenceHolders() = default;
  // The id that the field `inverse` (a stored key) of record `id` of kind
  // `model` holds; empty text when it holds none or there is no such record.
  virtual Result<std::string> HolderOf(const Context& ctx, std::string_view model, const std::string& id,
                                       std::string_view inverse) = 0;
};

}  // namespace fendal::dao
