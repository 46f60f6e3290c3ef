#pragma once
// The HTTP requests being answered, counted (RequestCount holds one request's
// share). Graceful shutdown waits for those over HTTP/1.1 only: what HTTP/2
// connections carry (all gRPC traffic, and the HTTP requests on h2c) ends with
// the process.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace fendal::net {

class HttpRequests {
 public:
  void Begin(bool http1) {
    std::lock_guard<std::mutex> lock(mu_);
    ++active_;
    if (http1) ++http1_;
  }
  void End(bool http1) {
    std::lock_guard<std::mutex> lock(mu_);
    --active_;
    if (http1) --http1_;
    cv_.notify_all();
  }
  // True when no HTTP/1.1 request is left before `deadline`.
  bool WaitForHttp1(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return http1_ == 0; });
  }
  uint64_t Active() {
    std::lock_guard<std::mutex> lock(mu_);
    return active_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t active_ = 0;
  uint64_t http1_ = 0;
};

}  // namespace fendal::net
