#pragma once
// A small HTTP/2 client for the front's tests, on nghttp2's client session:
// prior knowledge or "Upgrade: h2c", many streams on one connection, flow
// control by hand when asked, and raw bytes for frames no client would send.
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/h2_fields.h"
#include "util/handle.h"

namespace fendal::testing {

int ConnectLoopback(uint16_t port);
bool SendAll(int fd, const std::string& bytes);
// Runs a command and gives what it printed on standard output.
std::string RunCommand(const std::string& cmd);
// A gRPC message: the 5-byte prefix and the bytes.
std::string GrpcFrame(const std::string& message);
// A raw HTTP/2 frame.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);
// An HPACK block as an encoder with a fresh table makes it.
std::string HpackBlock(const Fields& headers);
// A header block sent in pieces: a HEADERS frame, then a CONTINUATION frame
// for each further piece, the last with END_HEADERS.
std::string HeaderFrames(uint32_t stream, const std::vector<std::string>& pieces, bool end_stream);
// `block` in pieces of `size` bytes.
std::vector<std::string> Pieces(const std::string& block, size_t size = 16384);

struct H2Response {
  Fields headers;
  Fields trailers;
  std::string body;
  size_t data_received = 0;
  bool closed = false;
  uint32_t reset_code = 0;
  std::string Header(const std::string& name) const;  // from the headers, then the trailers
  int Status() const;
};

// A raw HTTP/2 connection, for frames no client would send: it writes bytes
// as given and reads the server's frames, decoding their header blocks.
struct RawFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
  Fields headers;  // of HEADERS frames
};
class RawH2 {
 public:
  // Connects and sends the preface and an empty SETTINGS frame.
  explicit RawH2(uint16_t port);
  ~RawH2();
  RawH2(const RawH2&) = delete;
  RawH2& operator=(const RawH2&) = delete;
  bool Send(const std::string& bytes);
  // Reads frames until `done` holds for one; false on timeout or when the
  // server closed the connection first.
  bool ReadUntil(const std::function<bool(const RawFrame&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool Closed() const { return closed_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
  Handle<nghttp2_hd_inflater, nghttp2_hd_inflate_del> inflater_;
};

class H2Client {
 public:
  struct Options {
    // What the client grants the server per stream (SETTINGS_INITIAL_WINDOW_SIZE).
    uint32_t window = 1 << 20;
    // Acknowledge received DATA by hand (Consume) instead of at once.
    bool manual_flow_control = false;
  };
  explicit H2Client(uint16_t port) : H2Client(port, Options{}) {}
  H2Client(uint16_t port, Options options);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Prior knowledge: preface and SETTINGS.
  bool Start();
  // "Upgrade: h2c" with a GET of `path`; its answer becomes stream 1.
  bool StartWithUpgrade(const std::string& path);

  // Submits a request; gives its stream id. With a body, the stream ends
  // after it unless `end` is false.
  int32_t Request(const Fields& headers, const std::string& body = "", bool end = true);
  int32_t Get(const std::string& path);
  int32_t GrpcCall(const std::string& path, const std::string& message, const Fields& extra = {}, bool end = true);
  void SendData(int32_t stream, const std::string& data, bool end);
  void Reset(int32_t stream);
  void Consume(int32_t stream, size_t n);
  // What the client grants every stream from now on (SETTINGS_INITIAL_WINDOW_SIZE).
  void SetWindow(uint32_t window);
  // Bytes written as they are, bypassing the session.
  bool SendRaw(const std::string& bytes);

  // Reads and writes until `done` holds or `timeout` passes; false on timeout
  // or when the connection ended first.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool WaitClosed(int32_t stream, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return RunUntil([&] { return responses_[stream].closed; }, timeout);
  }
  // True once the server has closed the connection.
  bool PeerClosed() const { return peer_closed_; }
  bool GoawayReceived() const { return goaway_; }
  // Of the last GOAWAY.
  uint32_t GoawayCode() const { return goaway_code_; }
  int32_t GoawayLastStream() const { return goaway_last_stream_; }

  H2Response& Response(int32_t stream) { return responses_[stream]; }

 private:
  bool Flush();
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user);
  static int OnClose(nghttp2_session*, int32_t stream, uint32_t code, void* user);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*);

  struct Outgoing {
    std::string data;
    size_t sent = 0;
    bool end = true;
  };

  Options options_;
  int fd_ = -1;
  Handle<nghttp2_session, nghttp2_session_del> session_;
  std::map<int32_t, H2Response> responses_;
  std::map<int32_t, Outgoing> outgoing_;
  bool peer_closed_ = false;
  bool goaway_ = false;
  uint32_t goaway_code_ = 0;
  int32_t goaway_last_stream_ = 0;
};

}  // namespace fendal::testing
