#pragma once
// The HTTP client of the metrics stores, over libcurl. Every call has a
// connect limit and a total limit (the earlier of its own and the context's
// deadline), and is aborted within a few milliseconds once its context is
// cancelled. Connections are pooled and reused by later calls.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace fendal::metricsstore {

struct HttpLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{30000};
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
  std::unique_ptr<Conn> Take();
  void Give(std::unique_ptr<Conn> conn);

  const HttpLimits limits_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace fendal::metricsstore
