#pragma once
// The front's own HTTP/2 server session (cleartext) over the router.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/conn_host.h"

struct nghttp2_session;

namespace fendal::net {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The ":path" of the first request of an HTTP/2 connection, from the bytes
// received so far (preface included). `complete` is false while more bytes
// are needed; `found` is false when the first header block has no path or
// the frames are malformed (the HTTP/2 session then answers them).
struct Http2FirstPath {
  bool complete = false;
  bool found = false;
  std::string path;
};
Http2FirstPath FindHttp2FirstPath(const char* data, size_t len);

// Decodes base64url (with or without padding), as used by HTTP2-Settings.
std::optional<std::string> Base64UrlDecode(std::string_view text);

class Http2Connection {
 public:
  // `settings_sent`: the front already wrote the session's initial (empty)
  // SETTINGS frame to the peer.
  Http2Connection(int fd, ConnectionHost* host, bool settings_sent = false);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // After "Upgrade: h2c": the request becomes stream 1; `settings` is the
  // decoded HTTP2-Settings payload and `pending` the bytes already read past
  // the request. The request must already be counted with BeginRequest; on
  // success the session ends that count once stream 1 is answered.
  bool Upgrade(const std::string& settings, Request request, std::string pending);

  // Runs the session until either side ends it or shutdown finds it idle.
  // Does not close the descriptor.
  void Serve();

  struct Stream {
    int32_t id = 0;
    Request req;
    Response resp;
    size_t sent = 0;
    bool too_large = false;
    // The response is submitted; the request counts as in progress until
    // the stream closes, so a body that flow control holds back is waited for.
    bool answering = false;
  };

 private:
  // Answers of requests running on their own threads, handed back through
  // an eventfd; shared so a thread may finish after the connection is gone.
  struct Answers {
    ~Answers();
    int fd = -1;
    std::mutex mu;
    std::vector<std::pair<int32_t, Response>> answers;
  };

  bool Flush();
  void ProcessReady();
  void TakeAnswers();
  void Submit(Stream& stream);

  friend struct Http2Callbacks;
  int fd_;
  ConnectionHost* host_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<int32_t> ready_;
  std::string pending_;
  std::shared_ptr<Answers> done_;
  int running_ = 0;                // requests whose handler has not answered yet
  bool upgrade_counted_ = false;  // stream 1 was counted by the HTTP/1.1 side
};

}  // namespace fendal::net
