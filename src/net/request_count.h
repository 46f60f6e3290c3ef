#pragma once
// An HTTP request counted as in progress (HttpRequests) for as
// long as its holder lives: the count ends with the holder, on whichever
// path it goes, so no path can leave a request counted. It moves with the
// request (from its stream to the handler running it, and back).
#include <utility>

#include "net/front_core.h"

namespace fendal::net {

class RequestCount {
 public:
  RequestCount() = default;
  RequestCount(FrontCore& core, bool http1) : requests_(&core.requests), http1_(http1) { requests_->Begin(http1); }
  RequestCount(RequestCount&& other) noexcept
      : requests_(std::exchange(other.requests_, nullptr)), http1_(other.http1_) {}
  RequestCount& operator=(RequestCount&& other) noexcept {
    if (this != &other) {
      End();
      requests_ = std::exchange(other.requests_, nullptr);
      http1_ = other.http1_;
    }
    return *this;
  }
  RequestCount(const RequestCount&) = delete;
  RequestCount& operator=(const RequestCount&) = delete;
  ~RequestCount() { End(); }

  explicit operator bool() const { return requests_ != nullptr; }

 private:
  void End() {
    if (requests_) std::exchange(requests_, nullptr)->End(http1_);
  }

  HttpRequests* requests_ = nullptr;
  bool http1_ = false;
};

}  // namespace fendal::net
