#pragma once
// What the health check needs of the stores: one call each, so the check can
// be tested without servers and the stores adapt to it in the wiring.
#include <string_view>

#include "util/error.h"

namespace fendal::rest {

// The Redis client: INFO with one section. Any error means unresponsive.
class RedisInfo {
 public:
  virtual ~RedisInfo() = default;
  virtual Error Info(std::string_view section) = 0;
};

// The tags store: a look-up by id. dao::ErrNotFound counts as healthy; any
// other error means MongoDB is unresponsive.
class TagLookup {
 public:
  virtual ~TagLookup() = default;
  virtual Error FindTagByID(std::string_view id) = 0;
};

}  // namespace fendal::rest
