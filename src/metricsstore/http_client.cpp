/*
 * Runs one blocking HTTP exchange per Do call, on a pair of libcurl handles taken from a pool. Do
 * sets up the easy handle, drives it through the multi handle until the transfer ends or the
 * context does, then detaches it and gives the pair back. The multi handle holds the open
 * connection between calls, which is what makes reuse possible. The pool and its closing flag are
 * shared under one mutex, and a delayed task, at most one waiting at a time, closes pairs left
 * idle.
 */
#include "metricsstore/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "util/before_blocking.h"
#include "util/handle.h"

namespace fendal::metricsstore {
namespace {

using Easy = Handle<CURL, curl_easy_cleanup>;
using Multi = Handle<CURLM, curl_multi_cleanup>;
using HeaderList = Handle<curl_slist, curl_slist_free_all>;

// The longest single poll; the context's end and libcurl's timers end it
// sooner.
constexpr int kLongestPollMillis = 60 * 1000;
// Idle connections kept for reuse.
constexpr size_t kMaxIdle = 64;

// The static's initialiser runs once even when clients are built on several threads at the same
// time. The constructor calls this before Take can create a handle.
void InitCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Received {
  HttpResponse response;
  bool too_large = false;
};

// The check comes before the append, so the body never exceeds the limit: exactly 67108864 bytes
// pass, one more is refused. The short return makes libcurl report only a write error; too_large
// lets Do name the real cause.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* got = static_cast<Received*>(user);
  size_t len = size * n;
  if (got->response.body.size() + len > HttpClient::kMaxResponseBytes) {
    got->too_large = true;
    return 0;  // ends the transfer
  }
  got->response.body.append(data, len);
  return len;
}

// Keeps the status line of the last response (after any interim one).
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* got = static_cast<Received*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // "HTTP/1.1 400 Bad Request" leaves "400 Bad Request". Without a blank the text stays empty,
    // and Do falls back to the numeric status.
    size_t sp = line.find(' ');
    got->response.status_line = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
  }
  return len;
}

Executor::Options CloserThread() {
  Executor::Options options = Executor::Named("metrics-http");
  options.kept_idle = 0;
  options.idle_time = std::chrono::seconds(1);
  return options;
}

}  // namespace

// One pooled transfer: the multi handle keeps the connections, the easy
// handle is reset for every call.
struct HttpClient::Conn {
  // Neither handle may be used by two threads at once, so a pair belongs to one call from Take to
  // Give. Only curl_multi_wakeup may come from another thread.
  Multi multi{curl_multi_init()};
  Easy easy{curl_easy_init()};
};

HttpClient::HttpClient(HttpLimits limits) : limits_(limits), closer_(1, CloserThread()) { InitCurlOnce(); }
HttpClient::~HttpClient() = default;

// Reusing the newest pair lets the surplus ones age until CloseIdle takes them. New handles are
// made outside the lock; null means that libcurl could not create one.
std::unique_ptr<HttpClient::Conn> HttpClient::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back().conn);
      idle_.pop_back();
      return conn;
    }
  }
  auto conn = std::make_unique<Conn>();
  if (!conn->multi || !conn->easy) return nullptr;
  return conn;
}

// The reset drops every option, and with them the pointers to the stack of Do and to its request,
// but keeps the connection. The easy handle must have left the multi handle, and its results must
// have been read, before this.
void HttpClient::Give(std::unique_ptr<Conn> conn) {
  curl_easy_reset(conn->easy.get());
  const Context::Clock::time_point now = Context::Clock::now();
  {
    std::lock_guard lock(mu_);
    if (idle_.size() >= kMaxIdle) return;  // closed as `conn` goes, outside the lock
    idle_.push_back({std::move(conn), now});
    // Only the first return since the pool was last empty schedules CloseIdle; after that the task
    // reschedules itself.
    if (std::exchange(closing_due_, true)) return;
  }
  // Refused only while the client goes, and its connections with it.
  closer_.SubmitAt(now + limits_.idle, [this] { CloseIdle(); });
}

void HttpClient::CloseIdle() {
  std::vector<Idle> closed;  // closed outside the lock
  std::optional<Context::Clock::time_point> next;
  {
    std::lock_guard lock(mu_);
    // With an idle time of 10 s and pairs given back at 0 s and 4 s, a run at 10 s has its cutoff
    // at 0 s: the first pair is closed, and the next run is due at 14 s.
    const Context::Clock::time_point cutoff = Context::Clock::now() - limits_.idle;
    // The oldest are at the front.
    auto kept = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.since > cutoff; });
    closed.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(kept));
    idle_.erase(idle_.begin(), kept);
    // Cleared under the lock that found the pool empty, so a Give that follows schedules a new run
    // and no pair is forgotten.
    if (idle_.empty()) closing_due_ = false;
    else next = idle_.front().since + limits_.idle;
  }
  if (next) closer_.SubmitAt(*next, [this] { CloseIdle(); });
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) {
  if (Error err = ctx.Err()) return err;
  auto total = limits_.total;
  bool deadline_bound = false;  // the context's deadline comes before the call's own limit
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    // With 5 s left of a 30 s limit, total becomes 5000 ms and a timeout counts as the context's.
    // At least 1 ms is set, because libcurl takes 0 as no limit at all.
    if (left < total) {
      total = std::max(std::chrono::milliseconds(1), left);
      deadline_bound = true;
    }
  }

  std::unique_ptr<Conn> conn = Take();
  if (!conn) return Error::New("out of memory");
  CURL* easy = conn->easy.get();
  Received got;
  char error_text[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  std::vector<std::string> lines = request.headers;
  // A large body is sent at once, without waiting for an interim answer.
  if (request.method == "POST") lines.push_back("Expect:");
  for (const std::string& h : lines) {
    // Append returns the head of the list, usually the one already held. The handle lets go of it
    // before the reset, which would otherwise free the list just extended. On failure the old list
    // is still owned and freed.
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return Error::New("out of memory");
    (void)headers.release();
    headers.reset(next);
  }

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &got);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The explicit size lets a body contain zero bytes. libcurl does not copy the body, so the
    // request must live until the transfer is over.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  if (request.auth) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.auth->user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.auth->password.c_str());
  }

  CURLM* multi = conn->multi.get();
  BeforeBlocking();  // a name look-up, a connect, the server's answer
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return Error::New("Failed starting the HTTP request");
  Error failed;
  CURLcode result = CURLE_OK;
  // The context's cancellation wakes the poll below at once.
  auto wake = [multi] { curl_multi_wakeup(multi); };
  // A wake-up sent while no poll is running ends the next one at once, so a cancellation between
  // the check of ctx.Err() and the poll is not lost.
  OnCancel<decltype(wake)> woken(ctx, wake);
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      failed = Error::New(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    // An aborted call leaves no connection behind: removing an unfinished
    // transfer closes its connection.
    if (Error err = ctx.Err()) {
      failed = err;
      break;
    }
    // libcurl ends the poll sooner for a timer of its own.
    int wait_ms = kLongestPollMillis;
    if (auto deadline = ctx.Deadline()) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on zero waits. A deadline
      // already past gives 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, wait_ms));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  // The order matters: a context that has ended explains any failure. libcurl's timer may fire
  // just before the context notices its deadline, hence the second case. An oversized body would
  // otherwise show as a plain write error.
  if (!failed && result != CURLE_OK) {
    if (Error err = ctx.Err()) {
      failed = err;
    } else if (result == CURLE_OPERATION_TIMEDOUT && deadline_bound) {
      failed = ErrDeadlineExceeded;
    } else if (got.too_large) {
      failed = Error::New("response larger than " + std::to_string(kMaxResponseBytes) + " bytes");
    } else {
      failed = Error::New(error_text[0] ? error_text : curl_easy_strerror(result));
    }
  }
  if (!failed) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &got.response.status);
    if (got.response.status_line.empty()) got.response.status_line = std::to_string(got.response.status);
  }
  // Failed calls give their pair back too, as the handles remain usable.
  Give(std::move(conn));
  if (failed) return failed;
  return std::move(got.response);
}

}  // namespace fendal::metricsstore
