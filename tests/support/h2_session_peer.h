#pragma once
// The front's HTTP/2 session fed in memory: an nghttp2 client session makes
// the frames, which go to the server session's input, and what the server
// session says goes back to the client; no socket and no event loop. The
// session sits on a Connection whose socket is never opened (it hands the
// session its core, its reservations and itself); nothing here starts the
// connection, so everything the session says is collected by the peer.
// Requests handed to the router's pool are not answered here: the tests ask
// what the session answers itself.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/connection.h"
#include "net/front_core.h"
#include "net/router.h"
#include "support/h2_fields.h"
#include "util/handle.h"

namespace fendal::testing {

class H2SessionPeer {
 public:
  struct Options {
    net::FrontLimits limits;
    std::vector<std::string> grpc_prefixes = {"/fendal."};
    // What the client grants each stream (SETTINGS_INITIAL_WINDOW_SIZE).
    uint32_t window = 1 << 20;
  };
  // What the client saw of one stream.
  struct Stream {
    Fields headers;  // of the answer, then of its trailers
    std::string body;
    bool closed = false;
    bool reset = false;  // by the server (RST_STREAM)
    uint32_t reset_code = 0;
    std::string Header(const std::string& name) const;
  };

  H2SessionPeer() : H2SessionPeer(Options{}) {}
  explicit H2SessionPeer(Options options);
  ~H2SessionPeer();
  H2SessionPeer(const H2SessionPeer&) = delete;
  H2SessionPeer& operator=(const H2SessionPeer&) = delete;

  net::Session& Server() { return *server_; }
  net::FrontCore& Core() { return core_; }

  // A request with `fields` (":method", ":path" first; ":scheme" and
  // ":authority" are added); its stream ends with its headers unless `end`
  // is false. Its stream id.
  int32_t Request(const Fields& fields, bool end = true);
  void Reset(int32_t stream);
  // The client lets the stream's answer have `n` more bytes; it grants
  // nothing by itself.
  void OpenWindow(int32_t stream, int32_t n);

  // What the client has to send now, taken from it.
  std::string ClientOutput();
  // Bytes to the server session's input.
  void ToServer(const std::string& bytes) { server_->OnInput(bytes.data(), bytes.size()); }
  // Bytes go both ways until neither side has more to say.
  void Exchange();

  Stream& Seen(int32_t stream) { return streams_[stream]; }
  bool GoawaySeen() const { return goaway_; }
  // The server's setting as the client has it.
  uint32_t ServerSetting(nghttp2_settings_id id) const {
    return nghttp2_session_get_remote_settings(client_.get(), id);
  }

 private:
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnClose(nghttp2_session*, int32_t stream, uint32_t code, void* user);

  net::Router router_;
  net::FrontCore core_;
  std::shared_ptr<net::Connection> conn_;
  std::unique_ptr<net::Session> server_;
  Handle<nghttp2_session, nghttp2_session_del> client_;
  std::map<int32_t, Stream> streams_;
  bool goaway_ = false;
};

}  // namespace fendal::testing
