/*
 * Drives a server HTTP/2 session from an nghttp2 client session by passing byte strings between
 * them. Requests, resets and window grants are only queued in the client; Exchange, or
 * ClientOutput followed by ToServer, moves them on. What comes back is parsed by the client
 * session, whose callbacks record headers, bodies, resets and closes per stream id for the tests
 * to read.
 */
#include "support/h2_session_peer.h"

#include <stdexcept>

#include "net/http2.h"

namespace fendal::testing {

// The first match wins, so a field of the answer hides a trailer of the same name. An absent field
// and an empty one both give "".
std::string H2SessionPeer::Stream::Header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "";
}

// The initialisers build on each other: the core takes the router, the connection takes the core
// and its loop 0, and the session takes the connection.
H2SessionPeer::H2SessionPeer(Options options)
    : core_(&router_, options.grpc_prefixes, options.limits, 1),
      conn_(std::make_shared<net::Connection>(core_, core_.loops.Loop(0),
                                              boost::asio::ip::tcp::socket(core_.loops.Loop(0).io))),
      server_(net::NewHttp2Session(*conn_)) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The client opens what the test asks, also past the server's limit,
  // sends header blocks of any size and grants only what the test opens.
  nghttp2_option_set_peer_max_concurrent_streams(opt, 1u << 30);
  nghttp2_option_set_max_send_header_block_length(opt, 4u << 20);
  // Otherwise nghttp2 would return window as data arrives, and an answer could never be seen to
  // stall.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* raw = nullptr;
  const int rv = nghttp2_session_client_new2(&raw, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  // Checked only after the options and callbacks are freed, so the throw leaks neither.
  if (rv != 0) throw std::runtime_error("no nghttp2 client session");
  client_.reset(raw);
  // This sets the window of streams only; the connection's own stays at the protocol's 65535 bytes
  // until OpenWindow is called with stream 0.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.window}};
  // After the connection's preface, which the client sends itself.
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, 1);
}

// The session was built on `*conn_`, so it goes first, while the connection and core still exist.
H2SessionPeer::~H2SessionPeer() { server_.reset(); }

// `fields` must hold at least two entries. The added pseudo-headers go between them and the rest,
// because HTTP/2 wants all pseudo-headers before regular fields: method, path, scheme, authority,
// then the others.
int32_t H2SessionPeer::Request(const Fields& fields, bool end) {
  Fields all(fields.begin(), fields.begin() + 2);
  all.emplace_back(":scheme", "http");
  all.emplace_back(":authority", "peer");
  all.insert(all.end(), fields.begin() + 2, fields.end());
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : all) nva.push_back(Nv(name, value));
  // Stream id -1 lets nghttp2 pick the next odd id (1, 3, 5); a negative result is an error. It
  // copies the fields, so `all` may go when this returns.
  return nghttp2_submit_headers(client_.get(), end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, -1, nullptr,
                                nva.data(), nva.size(), nullptr);
}

void H2SessionPeer::Reset(int32_t stream) {
  nghttp2_submit_rst_stream(client_.get(), NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
}

void H2SessionPeer::OpenWindow(int32_t stream, int32_t n) {
  nghttp2_submit_window_update(client_.get(), NGHTTP2_FLAG_NONE, stream, n);
}

std::string H2SessionPeer::ClientOutput() {
  std::string out;
  while (true) {
    const uint8_t* data = nullptr;
    // Each call yields one chunk that is valid only until the next call, hence the copy. Zero
    // means nothing is left, and an error ends the loop the same way.
    const ssize_t n = nghttp2_session_mem_send(client_.get(), &data);
    if (n <= 0) return out;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

void H2SessionPeer::Exchange() {
  while (true) {
    const std::string to_server = ClientOutput();
    if (!to_server.empty()) ToServer(to_server);
    std::string to_client;
    server_->CollectOutput(to_client, SIZE_MAX);
    // Both sides must be silent in the same round, since input to one may make it answer, as a
    // SETTINGS frame draws an acknowledgement.
    if (to_server.empty() && to_client.empty()) return;
    nghttp2_session_mem_recv(client_.get(), reinterpret_cast<const uint8_t*>(to_client.data()), to_client.size());
  }
}

// The pointers are valid only during the callback and so are copied. Trailers arrive here too and
// join the same list.
int H2SessionPeer::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                            const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  static_cast<H2SessionPeer*>(user)->streams_[frame->hd.stream_id].headers.emplace_back(
      std::string(reinterpret_cast<const char*>(name), namelen),
      std::string(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int H2SessionPeer::OnData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
  static_cast<H2SessionPeer*>(user)->streams_[stream].body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// Sees received frames only, so a reset sent by the client itself does not set `reset`.
int H2SessionPeer::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2SessionPeer*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) self->goaway_ = true;
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    Stream& s = self->streams_[frame->hd.stream_id];
    s.reset = true;
    s.reset_code = frame->rst_stream.error_code;
  }
  return 0;
}

// Runs for a normal end and for a reset by either side; the entry stays in the map so tests can
// read it afterwards.
int H2SessionPeer::OnClose(nghttp2_session*, int32_t stream, uint32_t, void* user) {
  static_cast<H2SessionPeer*>(user)->streams_[stream].closed = true;
  return 0;
}

}  // namespace fendal::testing
