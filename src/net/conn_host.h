#pragma once
// What a served connection needs of the front that accepted it.
#include <string_view>

#include "net/router.h"

namespace fendal::net {

class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const Router& GetRouter() const = 0;
  virtual bool IsGrpcPath(std::string_view path) const = 0;
  // Readable once shutdown has begun: an idle connection then closes.
  virtual int WakeFd() const = 0;
  virtual bool Stopping() = 0;
  // Brackets one request from its arrival until its answer is written, so
  // that shutdown can wait for it.
  virtual void BeginRequest() = 0;
  virtual void EndRequest() = 0;
};

// The refusal for a gRPC path that reached the HTTP side.
inline constexpr const char* kGrpcOverHttpText =
    "gRPC calls need a new HTTP/2 (prior knowledge) connection of their own";

}  // namespace fendal::net
