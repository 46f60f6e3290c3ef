/*
 * Supports metrics tests with a real store, a local HTTP server and a scripted DAO. For a real
 * store, a URL taken from the environment goes to Import, which posts exposition text and then
 * flushes it. The local server runs one accept thread plus one thread per connection; these share
 * the canned response and the request log under a mutex, and stop by polling a flag. The scripted
 * DAO answers range queries from rules tried in order, so a rule must be added before the query
 * that needs it.
 */
#include "support/metrics_test_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "log/logger.h"
#include "metricsstore/http_client.h"
#include "support/loopback.h"

namespace fendal::metricstest {

// Unset, empty and unparsable values all give nullopt, so a caller cannot tell a malformed URL
// from a missing one.
std::optional<metricsstore::StoreURL> ServerURL(const char* env) {
  const char* text = std::getenv(env);
  if (!text || !*text) return std::nullopt;
  auto url = metricsstore::ParseStoreURL(text);
  if (!url.ok()) return std::nullopt;
  return *url;
}

std::string Backdated(const std::string& series, double value) {
  int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  char v[64];
  auto r = std::to_chars(v, v + sizeof v, value);
  std::string out;
  // Gives 30 samples of the same value, oldest first, 2 s apart, from 90 s to 32 s before now.
  for (int ago = 90; ago >= 32; ago -= 2)
    out += series + " " + std::string(v, r.ptr) + " " + std::to_string(now_ms - ago * 1000) + "\n";
  return out;
}

// The ASSERT macros return from this function only; the calling test runs on unless it checks for
// a fatal failure itself.
void Import(const metricsstore::StoreURL& url, const std::string& text) {
  metricsstore::HttpClient client;
  std::optional<metricsstore::BasicAuth> auth;
  if (url.user) auth = metricsstore::BasicAuth{*url.user, url.password};
  metricsstore::HttpRequest post{"POST", url.HTTPBase() + metricsstore::kImportPath, {}, text, auth};
  auto resp = client.Do(Context::Background(), post);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  ASSERT_EQ(resp->status, 204) << resp->body;
  metricsstore::HttpRequest flush{"GET", url.HTTPBase() + "/internal/force_flush", {}, "", auth};
  auto flushed = client.Do(Context::Background(), flush);
  ASSERT_TRUE(flushed.ok()) << flushed.error().Text();
  ASSERT_EQ(flushed->status, 200);
}

namespace {

// Escapes backslash, quote and newline, which would otherwise end or break the quoted label value:
// a"b becomes a\"b, and a newline becomes a backslash and the letter n.
void AppendLabelValue(std::string& out, const std::string& v) {
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
}

}  // namespace

Result<std::string> TestMetricText(const std::vector<const pb::MetricFamily*>& families) {
  std::string out;
  for (const pb::MetricFamily* f : families) {
    for (const pb::Metric& m : f->metrics()) {
      // A metric that is neither gauge nor counter reads as untyped, which yields 0 when that
      // field is unset too.
      double value = m.has_gauge() ? m.gauge().value() : m.has_counter() ? m.counter().value() : m.untyped().value();
      out += f->name() + "{";
      for (int i = 0; i < m.labels_size(); i++) {
        if (i) out += ',';
        out += m.labels(i).name() + "=\"";
        AppendLabelValue(out, m.labels(i).value());
        out += '"';
      }
      char v[64];
      auto r = std::to_chars(v, v + sizeof v, value);
      out += "} " + std::string(v, r.ptr);
      // A timestamp of 0 counts as unset and is left out of the line.
      if (m.timestamp_ms()) out += " " + std::to_string(m.timestamp_ms());
      out += "\n";
    }
  }
  return out;
}

HttpListener::HttpListener() {
  listen_fd_ = fendal::testing::ListenLoopback(&port_);
  // Set before the accept thread starts, so even the first connection finds a response.
  Answer("200 OK", "{}");
  accept_thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long the destructor waits for this thread to notice
      // stopping_.
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      conn_threads_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

// The accept thread is joined first, so conn_threads_ can no longer grow and is walked without the
// lock, which the connection threads may still need to finish. The listening socket closes last
// because the accept thread polls it.
HttpListener::~HttpListener() {
  stopping_ = true;
  accept_thread_.join();
  for (auto& t : conn_threads_) t.join();
  close(listen_fd_);
}

std::string HttpListener::URL(const std::string& scheme, const std::string& userinfo) const {
  return scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_);
}

void HttpListener::Answer(std::string status_line, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  response_ = "HTTP/1.1 " + status_line + "\r\nContent-Type: " + content_type +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<HttpListener::Request> HttpListener::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpListener::Serve(int fd) {
  connections_++;
  open_++;
  // Closes the socket on every return path, and lowers the open count only after the close.
  struct Closed {
    int fd;
    std::atomic<int>& open;
    ~Closed() {
      close(fd);
      open--;
    }
  } closed{fd, open_};
  std::string buf;
  char chunk[65536];
  // Appends one chunk to buf; false means that the peer closed, the read failed or the listener is
  // stopping.
  auto read_more = [&]() -> bool {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 20);
      if (r == 0) continue;
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  for (;;) {
    size_t head_end;
    // Bytes left over from the previous request may already hold a full head, in which case
    // nothing is read.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) return;
    Request req;
    req.raw_head = buf.substr(0, head_end);
    size_t line_end = req.raw_head.find("\r\n");
    std::string first = req.raw_head.substr(0, line_end);
    // The target lies between the first and last space: "GET /a HTTP/1.1" has them at 3 and 6,
    // giving the two characters "/a".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? req.raw_head.size() : line_end + 2;
    while (pos < req.raw_head.size()) {
      size_t e = req.raw_head.find("\r\n", pos);
      if (e == std::string::npos) e = req.raw_head.size();
      std::string h = req.raw_head.substr(pos, e - pos);
      size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      // Lower-cased so that look-ups such as content-length work however the client spells the
      // name; a repeated header keeps its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
      pos = e + 2;
    }
    // Without a Content-Length the request is taken to have no body.
    size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    buf.erase(0, head_end + 4);
    while (buf.size() < length)
      if (!read_more()) return;
    req.body = buf.substr(0, length);
    // Anything beyond the body stays in buf as the start of the next request on this connection.
    buf.erase(0, length);
    std::string response;
    {
      // Logging the request and copying the response under one lock means that an Answer made
      // after the request shows up in Requests cannot change its reply.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      response = response_;
    }
    if (silent_) {
      // Hold the connection until the client gives up on it.
      while (read_more()) {
      }
      // Counts clients that gave up, not connections ended by the listener's own shutdown.
      if (!stopping_) closed_unanswered_++;
      return;
    }
    if (auto delay = delay_.load(); delay.count() > 0) std::this_thread::sleep_for(delay);
    // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
    // SIGPIPE.
    send(fd, response.data(), response.size(), MSG_NOSIGNAL);
  }
}

// The first rule whose text occurs in the query wins, so specific rules go before general ones; an
// empty match fits every query.
void ScriptedMetricsDAO::Add(std::string match, Result<dao::QueryValue> answer, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(match), std::move(answer), delay});
}

std::vector<ScriptedMetricsDAO::Call> ScriptedMetricsDAO::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

Error ScriptedMetricsDAO::CreateMultiple(const Context&, const std::optional<std::string>&,
                                         const std::vector<const pb::MetricFamily*>& families) {
  std::lock_guard lock(mu_);
  created.push_back(families.size());
  return {};
}

Result<dao::QueryValue> ScriptedMetricsDAO::QueryRange(const Context& ctx, const std::optional<std::string>&,
                                                       const std::string& query, const std::string& start_time,
                                                       const std::string& end_time, const std::string& step,
                                                       const std::string& label_name, const std::string& label_value) {
  Rule rule;
  std::chrono::milliseconds extra{0};
  Error failure;
  {
    std::lock_guard lock(mu_);
    // Both hooks run with the lock held and get the zero-based index of this call, since it is not
    // yet recorded.
    if (delay_of) extra = delay_of(calls_.size());
    if (error_of) failure = error_of(calls_.size());
    calls_.push_back(Call{query, start_time, end_time, step, label_name, label_value, Clock::now()});
    for (const Rule& r : rules_)
      if (query.find(r.match) != std::string::npos) {
        rule = r;
        break;
      }
  }
  // The wait runs on a copy of the rule, outside the lock, so concurrent queries do not hold each
  // other up. It sleeps in 5 ms steps to notice a cancelled context early.
  auto until = Clock::now() + rule.delay + extra;
  while (Clock::now() < until) {
    if (Error err = ctx.Err()) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An error from error_of comes after the delay and takes precedence over the rule's answer.
  if (failure) return failure;
  return rule.answer;
}

dao::QueryValue MatrixOf(std::vector<std::pair<dao::LabelSet, std::vector<double>>> series) {
  dao::Matrix m;
  for (auto& [labels, values] : series) {
    dao::SampleStream s;
    s.Metric = labels;
    int64_t t = 1000;
    // The time is advanced before use and restarts for each series, so values 5 and 7 land at 2000
    // and 3000.
    for (double v : values) s.Values.push_back({t += 1000, v});
    m.push_back(std::move(s));
  }
  return m;
}

}  // namespace fendal::metricstest
