/*
 * Test-side HTTP/2 over a plain loopback TCP socket, at two levels. RawH2 builds and parses frames
 * by hand and answers nothing by itself, so SETTINGS acknowledgements or window updates go out
 * only if the caller sends them. H2Client lets an nghttp2 session run the protocol: Flush moves
 * the session's output to the socket, RunUntil feeds socket input back, and the static callbacks
 * record the results per stream in responses_. Start or StartWithUpgrade has to come before the
 * first request, and the free functions build frames, header blocks and gRPC messages for either
 * level.
 */
#include "h2_client.h"

#include "net/grpc_wire.h"
#include "util/base64.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace fendal::testing {

// Returns a connected blocking socket that the caller must close, or -1 on failure. Close-on-exec
// keeps the descriptor out of children such as those RunCommand starts, which could otherwise hold
// the connection open.
int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, small frames could wait in the kernel for earlier data to be acknowledged, which
  // would distort timing.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because send may take only part of the buffer. False can mean that a prefix has already
// gone out. Empty input returns true without touching the socket.
bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Runs the command through the shell and collects its standard output. The exit status is dropped,
// and a failed popen gives the same empty string as a silent command.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

RawH2::RawH2(uint16_t port) : fd_(ConnectLoopback(port)) {
  nghttp2_hd_inflater* raw = nullptr;
  nghttp2_hd_inflate_new(&raw);
  inflater_.reset(raw);
  // The client preface must be the first bytes on the connection, directly followed by a SETTINGS
  // frame; an empty one keeps the protocol defaults.
  Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(0x4, 0, 0, ""));
}

RawH2::~RawH2() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawH2::Send(const std::string& bytes) { return SendAll(fd_, bytes); }

// Hands complete frames to done in arrival order until it accepts one. Bytes after the accepted
// frame stay in in_ for the next call, while frames that done rejected are gone.
bool RawH2::ReadUntil(const std::function<bool(const RawFrame&)>& done, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    // Nine bytes is the fixed frame header. A frame whose payload is still incomplete stays in in_
    // until more arrives.
    while (in_.size() >= 9) {
      const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
      // The length is 24-bit big-endian and excludes the header: bytes 00 01 02 mean 258, so 267
      // bytes must be buffered.
      size_t len = (size_t(p[0]) << 16) | (size_t(p[1]) << 8) | p[2];
      if (in_.size() < 9 + len) break;
      RawFrame f;
      f.type = p[3];
      f.flags = p[4];
      // The top bit of the stream field is reserved and is masked off.
      f.stream = ((uint32_t(p[5]) & 0x7f) << 24) | (uint32_t(p[6]) << 16) | (uint32_t(p[7]) << 8) | p[8];
      f.payload = in_.substr(9, len);
      in_.erase(0, 9 + len);
      if (f.type == 0x1) {  // HEADERS, as the server sends them: no padding or priority
        const auto* in = reinterpret_cast<const uint8_t*>(f.payload.data());
        size_t left = f.payload.size();
        while (left > 0) {
          nghttp2_nv nv;
          int flags = 0;
          // One inflater serves the whole connection, since later blocks may refer to table
          // entries added by earlier ones. Every HEADERS frame is therefore decoded, even if done
          // ignores it. The final argument 1 marks the input as the end of the block.
          ssize_t used = nghttp2_hd_inflate_hd2(inflater_.get(), &nv, &flags, in, left, 1);
          if (used < 0) break;
          in += used;
          left -= static_cast<size_t>(used);
          // A call yields at most one field, and its memory belongs to the inflater, so name and
          // value are copied before the next call.
          if (flags & NGHTTP2_HD_INFLATE_EMIT)
            f.headers.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                   std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
          if (flags & NGHTTP2_HD_INFLATE_FINAL) nghttp2_hd_inflate_end_headers(inflater_.get());
          if (used == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
        }
      }
      if (done(f)) return true;
    }
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      continue;
    }
    in_.append(buf, static_cast<size_t>(n));
  }
}

// Prefixes a message with the gRPC header: a zero byte for "not compressed", then the length in
// big-endian. A 300-byte message starts with 00 00 00 01 2c.
std::string GrpcFrame(const std::string& message) {
  std::string out(5, '\0');
  uint32_t n = static_cast<uint32_t>(message.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  return out + message;
}

// Writes the length from the real payload size, which must fit in 24 bits. Type, flags and stream
// are not checked, so invalid combinations can be built too.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  f += static_cast<char>((payload.size() >> 16) & 0xff);
  f += static_cast<char>((payload.size() >> 8) & 0xff);
  f += static_cast<char>(payload.size() & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  return f + payload;
}

// Encodes with a fresh deflater, so the block refers to no entries from earlier blocks and does
// not depend on what was sent before. An encoding error gives an empty string.
std::string HpackBlock(const Fields& headers) {
  nghttp2_hd_deflater* raw = nullptr;
  nghttp2_hd_deflate_new(&raw, 4096);
  Handle<nghttp2_hd_deflater, nghttp2_hd_deflate_del> deflater(raw);
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : headers) nva.push_back(Nv(n, v));
  // The bound is an upper limit for the encoded size; the string is cut to the real length below.
  std::string out(nghttp2_hd_deflate_bound(raw, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(raw, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Sends the first piece as HEADERS and the rest as CONTINUATION, with END_HEADERS on the last. No
// pieces give no frames.
std::string HeaderFrames(uint32_t stream, const std::vector<std::string>& pieces, bool end_stream) {
  std::string frames;
  for (size_t i = 0; i < pieces.size(); ++i) {
    uint8_t flags = i + 1 == pieces.size() ? 0x4 : 0;  // END_HEADERS
    // END_STREAM is defined for HEADERS but not for CONTINUATION, so it goes on the first frame
    // even when more follow. A single piece with end_stream gets flags 0x5.
    if (i == 0 && end_stream) flags |= 0x1;
    frames += Frame(i == 0 ? 0x1 : 0x9, flags, stream, pieces[i]);
  }
  return frames;
}

// Ten bytes with size 4 give pieces of 4, 4 and 2. The size must be above zero for the loop to
// advance.
std::vector<std::string> Pieces(const std::string& block, size_t size) {
  std::vector<std::string> pieces;
  // The test for at == 0 makes an empty block yield one empty piece, so HeaderFrames still
  // produces a HEADERS frame.
  for (size_t at = 0; at == 0 || at < block.size(); at += size) pieces.push_back(block.substr(at, size));
  return pieces;
}

// Returns the first exact match, headers before trailers. A missing field and an empty value look
// the same.
std::string H2Response::Header(const std::string& name) const {
  for (const auto* list : {&headers, &trailers})
    for (const auto& [n, v] : *list)
      if (n == name) return v;
  return "";
}

// Gives 0 while no status has arrived.
int H2Response::Status() const {
  std::string s = Header(":status");
  return s.empty() ? 0 : std::stoi(s);
}

H2Client::H2Client(uint16_t port, Options options) : options_(options), fd_(ConnectLoopback(port)) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  Handle<nghttp2_session_callbacks, nghttp2_session_callbacks_del> callbacks(cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  Handle<nghttp2_option, nghttp2_option_del> option(opt);
  // The session then stops returning receive window by itself, and the server stalls once the
  // window is full until Consume is called.
  if (options_.manual_flow_control) nghttp2_option_set_no_auto_window_update(opt, 1);
  // Header blocks past what the server takes, to see how it answers them.
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  nghttp2_session* s = nullptr;
  // The callbacks get this object back as their user pointer, so it must stay at the same address
  // while the session lives. nghttp2 copies the callbacks and options, so both can be freed when
  // the constructor ends.
  nghttp2_session_client_new2(&s, cbs, this, opt);
  session_.reset(s);
}

H2Client::~H2Client() {
  if (fd_ >= 0) ::close(fd_);
}

// Queues the SETTINGS frame; nghttp2 puts the client preface in front of it on the first flush.
bool H2Client::Start() {
  if (fd_ < 0) return false;
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.window}};
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, 1);
  return Flush();
}

// Starts with an HTTP/1.1 request that asks for h2c. After the switch that request counts as
// stream 1, so its response lands in responses_[1] and the next request gets id 3.
bool H2Client::StartWithUpgrade(const std::string& path) {
  if (fd_ < 0) return false;
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.window}};
  uint8_t payload[64];
  // One setting packs to 6 bytes, which become 8 base64url characters in the header.
  ssize_t n = nghttp2_pack_settings_payload(payload, sizeof payload, settings, 1);
  std::string packed(reinterpret_cast<char*>(payload), static_cast<size_t>(n));
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n" +
                    "HTTP2-Settings: " + util::Base64Encode(packed, util::Base64Alphabet::kUrlSafe, /*padded=*/false) + "\r\n\r\n";
  if (!SendRaw(req)) return false;
  // The 101 answer, then HTTP/2.
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    // The five seconds apply to each wait, not to the whole exchange.
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return false;
    got.append(buf, static_cast<size_t>(r));
  }
  if (got.rfind("HTTP/1.1 101", 0) != 0) return false;
  // Needs the same payload the header carried. It opens stream 1 and queues the preface and
  // SETTINGS, so it must run before any HTTP/2 bytes are fed in.
  if (nghttp2_session_upgrade2(session_.get(), payload, static_cast<size_t>(n), 0, nullptr) != 0) return false;
  // The read that ended the 101 answer may already hold the server's first frames; dropping them
  // would break the framing.
  std::string rest = got.substr(got.find("\r\n\r\n") + 4);
  if (!rest.empty() && nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(rest.data()), rest.size()) < 0)
    return false;
  return Flush();
}

// Returns the stream id, or a negative nghttp2 error. With end false the stream stays open for
// SendData, even if the body is empty.
int32_t H2Client::Request(const Fields& headers, const std::string& body, bool end) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : headers) nva.push_back(Nv(n, v));
  nghttp2_data_provider provider;
  provider.read_callback = ReadBody;
  bool with_body = !body.empty() || !end;
  int32_t id = nghttp2_submit_request(session_.get(), nullptr, nva.data(), nva.size(), with_body ? &provider : nullptr,
                                      nullptr);
  // Must be stored before Flush, which calls ReadBody; without an entry ReadBody would end the
  // body at once.
  if (id > 0 && with_body) outgoing_[id] = Outgoing{body, 0, end};
  responses_[id];
  Flush();
  return id;
}

int32_t H2Client::Get(const std::string& path) {
  return Request({{":method", "GET"}, {":scheme", "http"}, {":path", path}, {":authority", "x"}});
}

// The message is sent as given, so the caller frames it with GrpcFrame. Only an empty message with
// end set is replaced, by one zero-length gRPC message; with end false it just opens the stream.
int32_t H2Client::GrpcCall(const std::string& path, const std::string& message, const Fields& extra, bool end) {
  Fields headers = {{":method", "POST"},
                    {":scheme", "http"},
                    {":path", path},
                    {":authority", "x"},
                    {"content-type", "application/grpc"},
                    {"te", "trailers"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return Request(headers, message.empty() && end ? GrpcFrame("") : message, end);
}

// For streams opened with end false. Empty data with end set closes the sending side.
void H2Client::SendData(int32_t stream, const std::string& data, bool end) {
  Outgoing& out = outgoing_[stream];
  out.data += data;
  out.end = end;
  // ReadBody defers a stream that runs dry, and nghttp2 does not ask again until it is resumed.
  nghttp2_session_resume_data(session_.get(), stream);
  Flush();
}

void H2Client::Reset(int32_t stream) {
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  Flush();
}

// Reports received bytes as used under manual flow control; nghttp2 sends a WINDOW_UPDATE once
// enough have added up.
void H2Client::Consume(int32_t stream, size_t n) {
  nghttp2_session_consume(session_.get(), stream, n);
  Flush();
}

// Changes the stream windows, those of open streams included, but not the connection window.
void H2Client::SetWindow(uint32_t window) {
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, 1);
  Flush();
}

bool H2Client::SendRaw(const std::string& bytes) { return SendAll(fd_, bytes); }

// Drains the session until it has nothing it may send now. Data held back by flow control stays
// queued for a later call.
bool H2Client::Flush() {
  while (true) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!SendRaw(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n)))) return false;
  }
}

// Pumps the connection until done holds. After the peer has closed or the session has failed, it
// returns true only if done holds.
bool H2Client::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (!done()) {
    if (peer_closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Waits are capped at 100 ms so that done is checked again even when nothing arrives, for
    // conditions that do not depend on this socket.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      peer_closed_ = true;
      return done();
    }
    if (nghttp2_session_mem_recv(session_.get(), reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) {
      peer_closed_ = true;
      // Callbacks may have run for frames ahead of the error, so done gets a last look.
      return done();
    }
    // Input can queue replies such as acknowledgements, or open a window for waiting body data.
    Flush();
  }
  return true;
}

int H2Client::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<H2Client*>(user);
  H2Response& r = self->responses_[frame->hd.stream_id];
  std::pair<std::string, std::string> field(std::string(reinterpret_cast<const char*>(name), namelen),
                                            std::string(reinterpret_cast<const char*>(value), valuelen));
  // A second header block is the trailers.
  if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) r.trailers.push_back(std::move(field));
  else r.headers.push_back(std::move(field));
  return 0;
}

int H2Client::OnData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<H2Client*>(user);
  H2Response& r = self->responses_[stream];
  r.body.append(reinterpret_cast<const char*>(data), len);
  r.data_received += len;
  return 0;
}

// The code is 0 after a normal end and 8 (CANCEL) after Reset. The entry stays, so the response
// can still be read.
int H2Client::OnClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
  auto* self = static_cast<H2Client*>(user);
  self->responses_[stream].closed = true;
  self->responses_[stream].reset_code = code;
  return 0;
}

int H2Client::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    auto* self = static_cast<H2Client*>(user);
    self->goaway_ = true;
    self->goaway_code_ = frame->goaway.error_code;
    // Streams with a higher id were not processed by the server.
    self->goaway_last_stream_ = frame->goaway.last_stream_id;
  }
  return 0;
}

// Copies the next part of the queued body. Ten bytes with length 4 go out as 4, 4 and 2, and the
// end flag comes with the last part if end is set.
ssize_t H2Client::ReadBody(nghttp2_session* session, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
  auto* self = static_cast<H2Client*>(user);
  auto it = self->outgoing_.find(stream);
  if (it == self->outgoing_.end()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  Outgoing& out = it->second;
  size_t n = std::min(length, out.data.size() - out.sent);
  std::memcpy(buf, out.data.data() + out.sent, n);
  out.sent += n;
  // When everything is sent but the stream stays open, the last bytes are returned normally; the
  // next call finds nothing and defers until SendData resumes it.
  if (out.sent == out.data.size()) {
    if (out.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    else if (n == 0) return NGHTTP2_ERR_DEFERRED;
  }
  (void)session;
  return static_cast<ssize_t>(n);
}

}  // namespace fendal::testing
