#include "net/http1.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "net/http2.h"

namespace fendal::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Waits until the connection has bytes to read; false when shutdown has
// begun (the connection is idle, so it closes) or the wait fails.
bool WaitIdle(int fd, int wake_fd) {
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents) return false;
    return true;
  }
}

std::string Lower(boost::beast::string_view s) {
  std::string out(s.data(), s.size());
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// True when a comma-separated header value list holds `token` (any case).
bool HasToken(const Headers& headers, const std::string& field, std::string_view token) {
  for (auto [it, end] = headers.equal_range(field); it != end; ++it) {
    std::string v = Lower(it->second);
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      std::string_view item = std::string_view(v).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item == token) return true;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  return false;
}

Request ToRequest(const http::request<http::string_body>& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  std::string target(msg.target());
  // The absolute form ("GET http://host/path"): only the path and query count.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.compare(0, scheme.size(), scheme) == 0) {
      size_t slash = target.find('/', scheme.size());
      target = slash == std::string::npos ? "/" : target.substr(slash);
      break;
    }
  }
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  req.query = q == std::string::npos ? std::string() : target.substr(q + 1);
  for (const auto& f : msg.base()) req.headers.emplace(Lower(f.name_string()), std::string(f.value().data(), f.value().size()));
  req.body = msg.body();
  req.protocol = "HTTP/1.1";
  return req;
}

bool WriteResponse(tcp::socket& sock, const Request& req, Response& resp, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  for (const auto& [name, value] : resp.headers) res.set(name, value);
  res.body() = std::move(resp.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (req.method == "HEAD") res.body().clear();
  boost::system::error_code ec;
  http::write(sock, res, ec);
  return !ec;
}

}  // namespace

void ServeHttp1(int fd, ConnectionHost* host) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  if (ec) return;
  beast::flat_buffer buffer;
  while (true) {
    if (buffer.size() == 0 && !WaitIdle(fd, host->WakeFd())) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1 << 20);
    http::read_header(sock, buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      // A client waiting for permission to send its body gets it at once.
      auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(sock, asio::buffer(kContinue.data(), kContinue.size()), ec);
      }
      if (!ec) http::read(sock, buffer, parser, ec);
    }
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          parser.got_some()) {
        Request none;
        Response bad;
        bad.status = ec == http::error::body_limit ? 413 : 400;
        bad.SetHeader("content-type", "text/plain; charset=utf-8");
        bad.body = bad.status == 413 ? "413 Request Entity Too Large" : "400 Bad Request";
        WriteResponse(sock, none, bad, 11, false);
      }
      break;
    }
    http::request<http::string_body> msg = parser.release();
    host->BeginRequest();
    Request req = ToRequest(msg);
    Response resp;

    if (host->IsGrpcPath(req.path)) {
      // gRPC needs HTTP/2 from the first byte: refuse rather than upgrade.
      resp.status = 400;
      resp.SetHeader("content-type", "text/plain; charset=utf-8");
      resp.body = std::string(kGrpcOverHttpText) + "\n";
      WriteResponse(sock, req, resp, msg.version(), false);
      host->EndRequest();
      break;
    }

    if (HasToken(req.headers, "upgrade", "h2c") && HasToken(req.headers, "connection", "http2-settings") &&
        req.headers.count("http2-settings") && msg.version() == 11 && !host->Stopping()) {
      auto settings = Base64UrlDecode(req.Header("http2-settings"));
      if (settings) {
        static constexpr std::string_view kSwitch =
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
        asio::write(sock, asio::buffer(kSwitch.data(), kSwitch.size()), ec);
        if (ec) {
          host->EndRequest();
          break;
        }
        std::string pending(static_cast<const char*>(buffer.data().data()), buffer.size());
        // The HTTP/1.1 headers that only describe the upgrade do not belong
        // to the request stream 1 carries.
        for (const char* h : {"connection", "upgrade", "http2-settings"}) req.headers.erase(h);
        Http2Connection conn(fd, host);
        // This request stays counted until stream 1 has been answered.
        if (conn.Upgrade(*settings, std::move(req), std::move(pending))) conn.Serve();
        else host->EndRequest();
        sock.release(ec);
        return;
      }
    }

    host->GetRouter().Serve(req, resp);
    bool keep_alive = msg.keep_alive() && !host->Stopping();
    bool written = WriteResponse(sock, req, resp, msg.version(), keep_alive);
    host->EndRequest();
    if (!written || !keep_alive) break;
  }
  sock.release(ec);
}

}  // namespace fendal::net
