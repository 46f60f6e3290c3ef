#pragma once
// An HTTP request counted as in progress (FrontCore::BeginRequest) for as
// long as its holder lives: the count ends with the holder, on whichever
// path it goes, so no path can leave a request counted. It moves with the
// request (from its stream to the handler running it, and back).
#include <utility>

#include "net/front_core.h"

namespace fendal::net {

class RequestCount {
 public:
  RequestCount() = default;
  RequestCount(FrontCore& core, bool http1) : core_(&core), http1_(http1) { core.BeginRequest(http1); }
  RequestCount(RequestCount&& other) noexcept
      : core_(std::exchange(other.core_, nullptr)), http1_(other.http1_) {}
  RequestCount& operator=(RequestCount&& other) noexcept {
    if (this != &other) {
      End();
      core_ = std::exchange(other.core_, nullptr);
      http1_ = other.http1_;
    }
    return *this;
  }
  RequestCount(const RequestCount&) = delete;
  RequestCount& operator=(const RequestCount&) = delete;
  ~RequestCount() { End(); }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  void End() {
    if (core_) std::exchange(core_, nullptr)->EndRequest(http1_);
  }

  FrontCore* core_ = nullptr;
  bool http1_ = false;
};

}  // namespace fendal::net
