#pragma once
// The HTTP client of the metrics stores, over libcurl. Every call has a
// connect limit and a total limit (the earlier of its own and the context's
// deadline), and is aborted within a few milliseconds once its context is
// cancelled. Connections are pooled and reused by later calls, the one used
// last first; one left unused for the idle time is closed, so a burst of
// calls keeps its connections only while it lasts.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/executor.h"

namespace fendal::metricsstore {

struct HttpLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{30000};
  std::chrono::milliseconds idle{10000};
};

// Credentials sent as HTTP Basic authorization.
struct BasicAuth {
  std::string user;
  std::string password;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // without a user part
  // "Name: value" lines; "Name:" drops a header that the library would add.
  std::vector<std::string> headers;
  std::string body;  // sent with a POST
  std::optional<BasicAuth> auth;
};

struct HttpResponse {
  long status = 0;
  // Code and reason as the server sent them ("400 Bad Request").
  std::string status_line;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any answer of the server is a response, whatever its status. A transport
  // failure is an error with the library's text (it names no credentials);
  // the context's own error when it was cancelled or its deadline passed.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request);

  // Responses larger than this are refused rather than held in memory.
  static constexpr size_t kMaxResponseBytes = 64u << 20;

 private:
  struct Conn;
  struct Idle {
    std::unique_ptr<Conn> conn;
    Context::Clock::time_point since;
  };
  std::unique_ptr<Conn> Take();
  void Give(std::unique_ptr<Conn> conn);
  // Closes the connections idle for the idle time, and waits for the next.
  void CloseIdle();

  const HttpLimits limits_;
  std::mutex mu_;
  std::vector<Idle> idle_;  // the last given back at the back
  bool closing_due_ = false;  // CloseIdle waits for its time
  // Its thread waits for the time of CloseIdle, and leaves when no
  // connection is idle. Last: it stops before what its task touches goes.
  Executor closer_;
};

}  // namespace fendal::metricsstore
