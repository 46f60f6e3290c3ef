#pragma once
// Look-ups whose result feeds a write (the version an update starts from,
// the parents a write places its record under) must see the database itself,
// never a cached copy that may be older: a copy written back would undo
// changes made since. A context marked here makes the caching wrappers pass
// such a look-up through to the database, writing no copy of what it found:
// the write that follows rewrites or evicts that copy anyway.
#include <string_view>

#include "util/context.h"

namespace fendal::dao {

struct ContextKeyWriteReadType {
  std::string_view text;
};
inline constexpr ContextKeyWriteReadType ContextKeyWriteRead{"feedsWrite"};

inline Context ForWrite(const Context& ctx) { return ctx.WithValue(ContextKeyWriteRead, "1"); }
inline bool FeedsWrite(const Context& ctx) { return ctx.Value(ContextKeyWriteRead).has_value(); }

}  // namespace fendal::dao
