#include "net/http2.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <nghttp2/nghttp2.h>

namespace fendal::net {

namespace {

constexpr size_t kMaxBody = 1 << 20;

bool WriteAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// The ":path" of an HPACK header block that starts a connection (a fresh
// decoder), if it has one.
std::optional<std::string> Http2DecodePath(const std::string& block) {
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return std::nullopt;
  std::optional<std::string> path;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  while (true) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (used < 0) break;
    in += used;
    left -= static_cast<size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      if (name == ":path") {
        path = std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        break;
      }
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    if (left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
  }
  nghttp2_hd_inflate_del(inflater);
  return path;
}

uint32_t Be24(const unsigned char* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }

}  // namespace

Http2FirstPath FindHttp2FirstPath(const char* bytes, size_t len) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes);
  Http2FirstPath out;
  if (len < kHttp2Preface.size()) return out;
  size_t off = kHttp2Preface.size();
  std::string block;
  bool in_headers = false;
  while (true) {
    if (len - off < 9) return out;
    uint32_t flen = Be24(data + off);
    uint8_t type = data[off + 3];
    uint8_t flags = data[off + 4];
    if (len - off - 9 < flen) return out;
    const unsigned char* payload = data + off + 9;
    off += 9 + flen;
    if (type == 0x1 /* HEADERS */ && !in_headers) {
      size_t start = 0, end = flen;
      if (flags & 0x8) {  // PADDED
        if (flen < 1) break;
        uint8_t pad = payload[0];
        start = 1;
        if (pad > end - start) break;
        end -= pad;
      }
      if (flags & 0x20) start += 5;  // PRIORITY
      if (start > end) break;
      block.append(reinterpret_cast<const char*>(payload + start), end - start);
      if (!(flags & 0x4)) {
        in_headers = true;
        continue;
      }
    } else if (in_headers) {
      if (type != 0x9 /* CONTINUATION */) break;
      block.append(reinterpret_cast<const char*>(payload), flen);
      if (!(flags & 0x4)) continue;
    } else {
      continue;  // SETTINGS, WINDOW_UPDATE, PRIORITY, PING before the request
    }
    // A complete header block: decode just enough to find ":path".
    out.complete = true;
    if (auto p = Http2DecodePath(block)) {
      out.found = true;
      out.path = *p;
    }
    return out;
  }
  out.complete = true;  // malformed: let the HTTP/2 session answer it
  return out;
}


std::optional<std::string> Base64UrlDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-' || c == '+') return 62;
    if (c == '_' || c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

struct Http2Callbacks {
  static Http2Connection* Conn(void* user) { return static_cast<Http2Connection*>(user); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_unique<Http2Connection::Stream>();
    stream->id = frame->hd.stream_id;
    stream->req.protocol = "HTTP/2";
    Conn(user)->streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto it = Conn(user)->streams_.find(frame->hd.stream_id);
    if (it == Conn(user)->streams_.end()) return 0;
    Request& req = it->second->req;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      req.method = v;
    } else if (n == ":path") {
      size_t q = v.find('?');
      req.path = v.substr(0, q);
      req.query = q == std::string::npos ? std::string() : v.substr(q + 1);
    } else if (n == ":authority") {
      req.headers.emplace("host", v);
    } else if (!n.empty() && n[0] != ':') {
      req.headers.emplace(std::move(n), std::move(v));
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto it = Conn(user)->streams_.find(stream_id);
    if (it == Conn(user)->streams_.end()) return 0;
    Http2Connection::Stream& s = *it->second;
    if (s.req.body.size() + len > kMaxBody) {
      s.too_large = true;
    } else {
      s.req.body.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && Conn(user)->streams_.count(frame->hd.stream_id)) {
      Conn(user)->ready_.push_back(frame->hd.stream_id);
    }
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    Http2Connection* conn = Conn(user);
    auto it = conn->streams_.find(stream_id);
    if (it == conn->streams_.end()) return 0;
    // Its answer is written in full, or the client gave up on it.
    if (it->second->answering) conn->host_->EndRequest();
    conn->streams_.erase(it);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Http2Connection::Stream*>(source->ptr);
    size_t n = std::min(length, s->resp.body.size() - s->sent);
    std::memcpy(buf, s->resp.body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->resp.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Http2Connection::Http2Connection(int fd, ConnectionHost* host, bool settings_sent)
    : fd_(fd), host_(host), done_(std::make_shared<Answers>()) {
  done_->fd = ::eventfd(0, EFD_CLOEXEC);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Http2Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Http2Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Http2Callbacks::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Http2Callbacks::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Http2Callbacks::OnClose);
  nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  // Each stream's request runs on a thread of its own, so bound how many a
  // client may open at once (the customary 250).
  nghttp2_settings_entry limit[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250}};
  if (settings_sent) {
    // The session's first output is exactly that (empty) frame: drop it,
    // keeping the session's record that it awaits the peer's
    // acknowledgement; the limit follows in a second SETTINGS frame.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    const uint8_t* data = nullptr;
    nghttp2_session_mem_send(session_, &data);
  }
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, limit, 1);
}

Http2Connection::~Http2Connection() {
  // Answers that can no longer be delivered stop counting as in progress.
  for (auto& [id, stream] : streams_) {
    if (stream->answering) host_->EndRequest();
    stream->answering = false;
  }
  for (; running_ > 0; --running_) host_->EndRequest();
  if (upgrade_counted_) host_->EndRequest();  // the upgraded request was never served
  if (session_) nghttp2_session_del(session_);
}

Http2Connection::Answers::~Answers() {
  if (fd >= 0) ::close(fd);
}

bool Http2Connection::Upgrade(const std::string& settings, Request request, std::string pending) {
  int head = request.method == "HEAD" ? 1 : 0;
  if (nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(settings.data()), settings.size(), head,
                               nullptr) != 0) {
    return false;
  }
  auto stream = std::make_unique<Stream>();
  stream->id = 1;
  stream->req = std::move(request);
  stream->req.protocol = "HTTP/2";
  streams_[1] = std::move(stream);
  ready_.push_back(1);
  upgrade_counted_ = true;
  pending_ = std::move(pending);
  return true;
}

void Http2Connection::Submit(Stream& s) {
  Request& req = s.req;
  Response& resp = s.resp;
  if (req.method == "HEAD") {
    resp.SetHeader("content-length", std::to_string(resp.body.size()));
    resp.body.clear();
  }
  std::vector<std::string> keep;  // owns the texts the name-value pairs point to
  keep.reserve(2 + resp.headers.size() * 2);
  keep.push_back(":status");
  keep.push_back(std::to_string(resp.status));
  std::vector<nghttp2_nv> nva;
  nva.push_back(MakeNv(keep[0], keep[1]));
  bool has_length = false;
  for (const auto& [name, value] : resp.headers) {
    if (name == "connection" || name == "transfer-encoding" || name == "keep-alive") continue;
    if (name == "content-length") has_length = true;
    nva.push_back(MakeNv(name, value));
  }
  if (!has_length && !resp.body.empty()) {
    keep.push_back("content-length");
    keep.push_back(std::to_string(resp.body.size()));
    nva.push_back(MakeNv(keep[keep.size() - 2], keep.back()));
  }
  nghttp2_data_provider provider;
  provider.source.ptr = &s;
  provider.read_callback = Http2Callbacks::ReadBody;
  if (nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), resp.body.empty() ? nullptr : &provider) == 0)
    s.answering = true;
  else
    host_->EndRequest();  // nothing will be sent for it
}

void Http2Connection::ProcessReady() {
  while (!ready_.empty()) {
    std::vector<int32_t> ids;
    ids.swap(ready_);
    for (int32_t id : ids) {
      auto it = streams_.find(id);
      bool counted = id == 1 && upgrade_counted_;
      upgrade_counted_ = false;
      if (it == streams_.end()) {  // reset by the client meanwhile
        if (counted) host_->EndRequest();
        continue;
      }
      if (!counted) host_->BeginRequest();
      Stream& s = *it->second;
      if (s.too_large) {
        s.resp.status = 413;
        s.resp.SetHeader("content-type", "text/plain; charset=utf-8");
        s.resp.body = "request body too large\n";
        Submit(s);
      } else if (host_->IsGrpcPath(s.req.path)) {
        // The gRPC server only receives whole connections; a call on a
        // connection that began with another request cannot reach it.
        s.resp.status = 200;
        s.resp.SetHeader("content-type", "application/grpc");
        s.resp.SetHeader("grpc-status", "14");
        s.resp.SetHeader("grpc-message", kGrpcOverHttpText);
        Submit(s);
      } else {
        // Each request runs on its own thread so that a slow one (a CPU
        // profile) holds up neither the connection's other streams nor its
        // flow control and pings.
        ++running_;
        auto done = done_;
        const Router* router = &host_->GetRouter();
        Request req = s.req;
        try {
          std::thread([done, router, id, req = std::move(req)]() mutable {
            Response resp;
            router->Serve(req, resp);
            std::lock_guard<std::mutex> lock(done->mu);
            done->answers.emplace_back(id, std::move(resp));
            uint64_t one = 1;
            (void)!::write(done->fd, &one, sizeof one);
          }).detach();
        } catch (const std::system_error&) {
          --running_;
          s.resp.status = 503;
          s.resp.body.clear();
          Submit(s);
        }
      }
    }
  }
}

void Http2Connection::TakeAnswers() {
  uint64_t count;
  (void)!::read(done_->fd, &count, sizeof count);
  std::vector<std::pair<int32_t, Response>> answers;
  {
    std::lock_guard<std::mutex> lock(done_->mu);
    answers.swap(done_->answers);
  }
  for (auto& [id, resp] : answers) {
    --running_;
    auto it = streams_.find(id);
    if (it == streams_.end()) {  // the client reset the stream meanwhile
      host_->EndRequest();
      continue;
    }
    it->second->resp = std::move(resp);
    Submit(*it->second);
  }
}

bool Http2Connection::Flush() {
  while (true) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    if (!WriteAll(fd_, data, static_cast<size_t>(n))) return false;
  }
  return true;
}

void Http2Connection::Serve() {
  // Without the eventfd no answer could ever be handed back: close instead.
  if (done_->fd < 0) return;
  ProcessReady();
  if (!pending_.empty()) {
    ssize_t rv =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size());
    pending_.clear();
    if (rv < 0) {
      Flush();
      return;
    }
    ProcessReady();
  }
  bool terminating = false;
  uint8_t buf[16384];
  while (true) {
    if (!Flush()) return;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return;
    pollfd fds[3] = {{fd_, POLLIN, 0}, {done_->fd, POLLIN, 0}, {host_->WakeFd(), POLLIN, 0}};
    int n = ::poll(fds, terminating ? 2 : 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) TakeAnswers();
    if (!terminating && fds[2].revents) {
      // Shutdown: refuse new streams with GOAWAY; the session ends once the
      // requests in progress have been answered.
      terminating = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      continue;
    }
    if (!fds[0].revents) continue;
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(got)) < 0) {
      Flush();
      return;
    }
    ProcessReady();
  }
}

}  // namespace fendal::net
