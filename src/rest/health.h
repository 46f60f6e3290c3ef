#pragma once
// What the health check needs of the stores: one call each, so the check can
// be tested without servers and the stores adapt to it in the wiring. Each
// takes the request's context and ends when it is done.
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace fendal::rest {

// The Redis client: INFO with one section. Any error means unresponsive.
class RedisInfo {
 public:
  virtual ~RedisInfo() = default;
  virtual Error Info(const Context& ctx, std::string_view section) = 0;
};

// MongoDB: whether it answers. Any error means unresponsive; the wiring
// decides what counts as an answer.
class MongoProbe {
 public:
  virtual ~MongoProbe() = default;
  virtual Error Reachable(const Context& ctx) = 0;
};

}  // namespace fendal::rest
