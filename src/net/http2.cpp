#include "net/http2.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "log/logger.h"
#include "net/grpc_stream.h"
#include "net/grpc_wire.h"
#include "net/http_exchange.h"
#include "net/premature_resets.h"
#include "net/stalled_answers.h"
#include "util/handle.h"

namespace fendal::net {

namespace {

using SessionHandle = Handle<nghttp2_session, nghttp2_session_del>;
using CallbacksHandle = Handle<nghttp2_session_callbacks, nghttp2_session_callbacks_del>;
using OptionHandle = Handle<nghttp2_option, nghttp2_option_del>;

nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

template <class F>
auto Guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

std::vector<nghttp2_nv> MakeNva(const HeaderList& headers) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [name, value] : headers) nva.push_back(MakeNv(name, value));
  return nva;
}

// nghttp2 ends the connection of a client that opens a stream past the limit
// it announced; the session refuses such a stream alone. So nghttp2 is given
// a bound of its own (kMaxHeldStreams), and the SETTINGS frame that opens
// `out` at `at`, as it leaves, the limit the session keeps.
void AnnounceStreamLimit(std::string& out, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(out[i])); };
  if (out.size() < at + 9 || byte(at + 3) != NGHTTP2_SETTINGS || byte(at + 4) != 0) return;
  const size_t end = at + 9 + ((byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2));
  if (out.size() < end) return;
  for (size_t e = at + 9; e + 6 <= end; e += 6) {
    if (((byte(e) << 8) | byte(e + 1)) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    for (size_t i = 0; i < 4; ++i) out[e + 2 + i] = static_cast<char>((kMaxConcurrentStreams >> (24 - 8 * i)) & 0xff);
  }
}

// The header block being received on a session (HTTP/2 sends one whole,
// before any other frame), held by the stream it belongs to: the header time
// limit runs while one lives. It ends with its block, or with its stream
// however that ends: a block the library refuses resets its stream and never
// reaches the end of its frame.
class HeaderBlock {
 public:
  explicit HeaderBlock(size_t& open) : open_(open) { ++open_; }
  ~HeaderBlock() { --open_; }
  HeaderBlock(const HeaderBlock&) = delete;
  HeaderBlock& operator=(const HeaderBlock&) = delete;

 private:
  size_t& open_;
};

// One stream: its request's headers while they arrive, then either a gRPC
// call or an HTTP request for the router.
struct H2Stream {
  int32_t id = 0;
  Clock::time_point opened;
  std::optional<HeaderBlock> block;  // its request's or trailers' block, while it arrives
  size_t header_bytes = 0;
  bool too_large_header = false;
  std::string method, path, authority;
  HeaderList headers;
  std::shared_ptr<GrpcStream> grpc;
  std::unique_ptr<HttpExchange> http;
  bool closing = false;
  bool sent_since_sweep = false;  // a DATA frame of its answer went out
};

class Http2Session : public Session, public StreamSink, private HttpExchange::Host {
 public:
  explicit Http2Session(Connection& conn) : conn_(conn), core_(conn.Core()), idle_since_(Clock::now()) {
    core_.stats.http2_connections.Add();
  }
  ~Http2Session() override { Abort(); }

  bool Init(const std::string* upgrade_settings, Request* upgrade_request, RequestCount* upgrade_count);

  // Session.
  void OnInput(const char* data, size_t len) override;
  void OnPeerClosed() override { broken_ = true; }
  void CollectOutput(std::string& out, size_t limit) override;
  bool WantsInput() const override { return !broken_ && nghttp2_session_want_read(session_.get()); }
  bool Done() const override {
    return broken_ || (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get()));
  }
  bool Idle() const override { return streams_.empty() && running_.empty(); }
  Clock::time_point Deadline() const override;
  void OnDeadline() override;
  bool Sweep(Clock::time_point now) override;
  void OnShutdown() override;
  void EndCalls() override;
  void Abort() override;
  void OnAnswer(uint64_t token, Response response) override;

  // StreamSink.
  void Consume(int32_t stream_id, size_t n) override;
  void SubmitResponse(int32_t stream_id, const HeaderList& headers, bool with_body) override;
  void ResumeData(int32_t stream_id) override { nghttp2_session_resume_data(session_.get(), stream_id); }
  void SubmitTrailers(int32_t stream_id, const HeaderList& trailers) override {
    auto nva = MakeNva(trailers);
    if (nghttp2_submit_trailer(session_.get(), stream_id, nva.data(), nva.size()) != 0)
      Fail(stream_id);
  }
  void ConfirmEnd(int32_t stream_id) override;

 private:
  // HttpExchange::Host.
  bool Reserve(size_t n) override { return conn_.Reserve(n); }
  void Unreserve(size_t n) override { conn_.Unreserve(n); }
  RequestCount CountRequest() override { return RequestCount(core_, false); }
  bool AnswersWithoutBody(const Request& request) override { return core_.router->AnswersWithoutBody(request); }
  bool Run(int32_t stream_id, Request request) override;
  bool Submit(int32_t stream_id, const HeaderList& headers, bool with_body) override;
  std::unique_ptr<HttpExchange> NewExchange(int32_t stream_id, Request request, RequestCount counted = {}) {
    return std::make_unique<HttpExchange>(static_cast<HttpExchange::Host&>(*this), stream_id, std::move(request),
                                          std::move(counted));
  }

  static Http2Session* Self(void* user) { return static_cast<Http2Session*>(user); }
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*);
  static int OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int, void* user);
  static ssize_t GuardedReadBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                                 nghttp2_data_source* source, void* u) {
    try {
      return ReadBody(s, id, buf, length, flags, source, u);
    } catch (const std::exception&) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream alone
    }
  }

  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  // The client reset the stream: an ordinary cancellation, or one of a
  // flood of streams reset as they open.
  void OnReset(const H2Stream& s);
  void OnRequestHeaders(H2Stream& s);
  void OnRequestEnd(H2Stream& s);
  void Touch(int32_t id) { touched_.push_back(id); }
  // One PING at a time confirms the ends that came before it was sent; an
  // end that comes while it is out waits for the next.
  void SendEndPing();
  void OnPingAnswer(const nghttp2_ping& ping);
  // A stream whose answer cannot be sent still ends: it is reset.
  void Fail(int32_t stream_id) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
  }

  Connection& conn_;
  FrontCore& core_;
  SessionHandle session_;
  // The header blocks held by streams (HeaderBlock), and since when the
  // newest began; before the streams, which hold them.
  size_t header_blocks_ = 0;
  Clock::time_point headers_since_;
  std::map<int32_t, std::unique_ptr<H2Stream>> streams_;
  // HTTP requests on the pool whose streams have closed: counted until their
  // handlers answer.
  std::map<int32_t, std::unique_ptr<HttpExchange>> running_;
  std::vector<int32_t> touched_;
  Clock::time_point idle_since_;
  bool settings_sent_ = false;  // the stream limit written into the first SETTINGS
  bool terminated_ = false;     // its time limit passed: going away
  bool broken_ = false;
  bool aborted_ = false;
  PrematureResets resets_{Clock::now()};
  StalledAnswers stalled_{core_.limits.write_timeout};
  // Streams whose request ended, waiting for the next end PING and for the
  // one out (numbered end_pings_).
  std::vector<int32_t> ends_waiting_, ends_pinged_;
  uint64_t end_pings_ = 0;
};

bool Http2Session::Init(const std::string* upgrade_settings, Request* upgrade_request, RequestCount* upgrade_count) {
  CallbacksHandle callbacks([] {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    return cbs;
  }());
  OptionHandle options([] {
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    return opt;
  }());
  if (!callbacks || !options) return false;
  // No exception may cross nghttp2: a failure ends the session instead.
  nghttp2_session_callbacks* cbs = callbacks.get();
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      cbs, [](nghttp2_session* s, const nghttp2_frame* f, void* u) { return Guarded([&] { return OnBeginHeaders(s, f, u); }); });
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session* s, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
              uint8_t fl, void* u) { return Guarded([&] { return OnHeader(s, f, n, nl, v, vl, fl, u); }); });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, [](nghttp2_session* s, const nghttp2_frame* f, void* u) { return Guarded([&] { return OnFrameRecv(s, f, u); }); });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session* s, uint8_t fl, int32_t id, const uint8_t* d, size_t len, void* u) {
        return Guarded([&] { return OnDataChunk(s, fl, id, d, len, u); });
      });
  nghttp2_session_callbacks_set_on_frame_send_callback(
      cbs, [](nghttp2_session* s, const nghttp2_frame* f, void* u) { return Guarded([&] { return OnFrameSend(s, f, u); }); });
  nghttp2_session_callbacks_set_on_frame_not_send_callback(
      cbs, [](nghttp2_session* s, const nghttp2_frame* f, int code, void* u) {
        return Guarded([&] { return OnFrameNotSend(s, f, code, u); });
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session* s, int32_t id, uint32_t code, void* u) {
        return Guarded([&] { return OnStreamClose(s, id, code, u); });
      });
  // Received bytes are acknowledged only once they have somewhere to go.
  nghttp2_option_set_no_auto_window_update(options.get(), 1);
  // nghttp2 would count every reset, cancellations of calls at their
  // deadline too, and tear the connection down with all its calls; the
  // session counts only the resets that cost nothing to make (OnReset).
  nghttp2_option_set_stream_reset_rate_limit(options.get(), UINT64_MAX, UINT64_MAX);
  // A large header block arrives whole, so that its call alone is refused.
  nghttp2_option_set_max_continuations(options.get(), kMaxContinuations);
  nghttp2_session* raw = nullptr;
  if (nghttp2_session_server_new2(&raw, cbs, this, options.get()) != 0) return false;
  session_.reset(raw);
  // nghttp2 gets the streams' hard bound; the client is told the limit
  // (CollectOutput), past which the session refuses streams itself.
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxHeldStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListBytes)},
  };
  if (nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (!upgrade_settings) return true;
  int head = upgrade_request->method == "HEAD" ? 1 : 0;
  if (nghttp2_session_upgrade2(raw, reinterpret_cast<const uint8_t*>(upgrade_settings->data()),
                               upgrade_settings->size(), head, nullptr) != 0)
    return false;
  auto s = std::make_unique<H2Stream>();
  s->id = 1;
  upgrade_request->protocol = "HTTP/2";
  // Counted as the upgrade began.
  s->http = NewExchange(1, std::move(*upgrade_request), std::move(*upgrade_count));
  HttpExchange& exchange = *s->http;
  streams_[1] = std::move(s);
  exchange.Dispatch();
  return true;
}

void Http2Session::OnInput(const char* data, size_t len) {
  if (broken_) return;
  ssize_t rv = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(data), len);
  // On a protocol error nghttp2 has queued its GOAWAY: it goes out, then the connection closes.
  if (rv < 0) broken_ = true;
  std::vector<int32_t> touched;
  touched.swap(touched_);
  for (int32_t id : touched)
    if (H2Stream* s = Find(id); s && s->grpc) s->grpc->OnBatchEnd();
}

void Http2Session::CollectOutput(std::string& out, size_t limit) {
  while (out.size() < limit && session_) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      broken_ = true;
      return;
    }
    if (n == 0) return;
    const size_t at = out.size();
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (!settings_sent_) {
      settings_sent_ = true;
      AnnounceStreamLimit(out, at);
    }
  }
}

Clock::time_point Http2Session::Deadline() const {
  if (terminated_) return Clock::time_point::max();
  if (header_blocks_) return headers_since_ + core_.limits.header_timeout;
  if (Idle()) return idle_since_ + core_.limits.idle_timeout;
  return Clock::time_point::max();
}

void Http2Session::OnDeadline() {
  // Idle: a polite GOAWAY. A header block that never ends (nothing else can
  // come on the connection meanwhile): the client is stalling, so say so.
  const bool stalled = header_blocks_ > 0;
  if (stalled) core_.stats.calmed_connections.Add();
  nghttp2_session_terminate_session(session_.get(), stalled ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_NO_ERROR);
  terminated_ = true;
}

bool Http2Session::Sweep(Clock::time_point now) {
  // Answers that wait past the write limit on a window their client keeps
  // shut are reset.
  std::vector<StalledAnswers::Stream> open;
  open.reserve(streams_.size());
  for (auto& [id, s] : streams_)
    open.push_back({id, !s->closing && (s->grpc ? s->grpc->HasOutput() : s->http && s->http->HasOutput()),
                    nghttp2_session_get_stream_remote_window_size(session_.get(), id),
                    std::exchange(s->sent_since_sweep, false)});
  const std::vector<int32_t> stalled =
      stalled_.Sweep(now, nghttp2_session_get_remote_window_size(session_.get()), open);
  for (int32_t id : stalled) nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  return !stalled.empty();
}

void Http2Session::OnShutdown() {
  // No new streams; those in progress go on.
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void Http2Session::EndCalls() {
  // A call whose handler started may have done its work: UNAVAILABLE, as a
  // client reads a connection that drops. One that never started is refused
  // outright, which tells the client that nothing was done.
  for (auto& [id, s] : streams_) {
    if (!s->grpc || s->closing) continue;
    if (s->grpc->Begun()) s->grpc->Refuse(grpc::StatusCode::UNAVAILABLE, "The server is shutting down");
    else nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  }
}

void Http2Session::Abort() {
  if (aborted_) return;
  aborted_ = true;
  broken_ = true;
  for (auto& [id, s] : streams_) {
    s->closing = true;
    if (s->grpc) s->grpc->OnClosed();
  }
  running_.clear();
  streams_.clear();  // its HTTP exchanges end with it
}

void Http2Session::Consume(int32_t stream_id, size_t n) {
  if (n == 0 || aborted_) return;
  H2Stream* s = Find(stream_id);
  if (s && !s->closing) nghttp2_session_consume(session_.get(), stream_id, n);
  else nghttp2_session_consume_connection(session_.get(), n);
}

void Http2Session::SubmitResponse(int32_t stream_id, const HeaderList& headers, bool with_body) {
  H2Stream* s = Find(stream_id);
  if (!s || s->closing) return;
  auto nva = MakeNva(headers);
  nghttp2_data_provider provider;
  provider.source.ptr = s;
  provider.read_callback = GuardedReadBody;
  if (nghttp2_submit_response(session_.get(), stream_id, nva.data(), nva.size(), with_body ? &provider : nullptr) != 0)
    Fail(stream_id);
}

// --- Callbacks -----------------------------------------------------------------

int Http2Session::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  Http2Session* self = Self(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  const int32_t id = frame->hd.stream_id;
  H2Stream* s = self->Find(id);
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (self->streams_.size() >= kMaxConcurrentStreams) {
      // Past the announced limit: this stream alone is refused, which tells
      // the client that nothing was done for it; its block is read and dropped.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto fresh = std::make_unique<H2Stream>();
    s = fresh.get();
    s->id = id;
    self->streams_[id] = std::move(fresh);
  }
  if (!s) return 0;
  self->headers_since_ = Clock::now();
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) s->opened = self->headers_since_;
  s->block.emplace(self->header_blocks_);
  return 0;
}

int Http2Session::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                           const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  H2Stream* s = Self(user)->Find(frame->hd.stream_id);
  if (!s) return 0;
  // The decoded size counts as HTTP/2 defines it; past the limit nothing
  // more is kept, and the request is answered once its headers end (431, or
  // a gRPC status on a gRPC path). Far past it, each further field would
  // still be checked by nghttp2 as it comes (references to a large table
  // entry, repeated, cost it the entry's length for a byte): the stream is
  // reset at once, as a resource exhausted (ENHANCE_YOUR_CALM, which gRPC
  // clients read as RESOURCE_EXHAUSTED), and nghttp2 skips the rest of the
  // block.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > kMaxHeaderListBytes) s->too_large_header = true;
  if (s->header_bytes > 4 * kMaxHeaderListBytes) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (s->too_large_header || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") s->method = std::move(v);
  else if (n == ":path") s->path = std::move(v);
  else if (n == ":authority") s->authority = std::move(v);
  else if (!n.empty() && n[0] != ':') s->headers.emplace_back(std::string(n), std::move(v));
  return 0;
}

int Http2Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Http2Session* self = Self(user);
  if (frame->hd.type == NGHTTP2_PING) {
    if (frame->hd.flags & NGHTTP2_FLAG_ACK) self->OnPingAnswer(frame->ping);
    return 0;
  }
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    // Before nghttp2 closes the stream.
    if (H2Stream* s = self->Find(frame->hd.stream_id)) self->OnReset(*s);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  H2Stream* s = self->Find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) s->block.reset();
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) self->OnRequestHeaders(*s);
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->OnRequestEnd(*s);
  return 0;
}

int Http2Session::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                              void* user) {
  Http2Session* self = Self(user);
  H2Stream* s = self->Find(stream_id);
  if (s && s->grpc) {
    s->grpc->OnData(data, len);
    self->Touch(stream_id);
    return 0;
  }
  nghttp2_session_consume(session, stream_id, len);
  if (s && s->http) s->http->OnData(data, len);
  return 0;
}

int Http2Session::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_DATA)
    if (H2Stream* s = Self(user)->Find(frame->hd.stream_id)) s->sent_since_sweep = true;
  // The answer is complete while the client is still sending: tell it to stop.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id))
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

int Http2Session::OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
  // Headers or trailers that did not go out (past the 64 KiB nghttp2 packs):
  // the stream would wait for them forever.
  Http2Session* self = Self(user);
  if (frame->hd.type == NGHTTP2_HEADERS && self->Find(frame->hd.stream_id)) self->Fail(frame->hd.stream_id);
  return 0;
}

int Http2Session::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  Http2Session* self = Self(user);
  self->stalled_.Closed(stream_id);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  H2Stream& s = *it->second;
  s.closing = true;
  if (s.grpc) s.grpc->OnClosed();  // it acknowledges what it still holds
  if (s.http) {
    s.http->OnClosed();
    if (s.http->Running()) self->running_[stream_id] = std::move(s.http);
  }
  self->streams_.erase(it);
  if (self->streams_.empty()) self->idle_since_ = Clock::now();
  return 0;
}

ssize_t Http2Session::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  if (s->grpc) return s->grpc->Provide(buf, length, flags);
  if (s->http) return s->http->Provide(buf, length, flags);
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

void Http2Session::ConfirmEnd(int32_t stream_id) {
  ends_waiting_.push_back(stream_id);
  if (ends_pinged_.empty()) SendEndPing();
}

void Http2Session::SendEndPing() {
  uint8_t opaque[8];
  ++end_pings_;
  std::memcpy(opaque, &end_pings_, sizeof opaque);
  ends_pinged_.swap(ends_waiting_);
  // It fails only without memory, which the connection cannot go on without.
  if (nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, opaque) != 0) broken_ = true;
}

void Http2Session::OnPingAnswer(const nghttp2_ping& ping) {
  if (ends_pinged_.empty() || std::memcmp(ping.opaque_data, &end_pings_, sizeof ping.opaque_data) != 0) return;
  std::vector<int32_t> ends;
  ends.swap(ends_pinged_);
  // A stream the client reset before it answered is gone already.
  for (int32_t id : ends)
    if (H2Stream* s = Find(id); s && s->grpc) {
      s->grpc->OnEndConfirmed();
      Touch(id);
    }
  if (!ends_waiting_.empty()) SendEndPing();
}

// --- Requests --------------------------------------------------------------------

void Http2Session::OnReset(const H2Stream& s) {
  // Its call started, was answered or waits to start (in line for a slot,
  // or held back for its client to read).
  const bool taken = s.grpc ? s.grpc->Begun() || s.grpc->Queued() : s.http && s.http->Taken();
  if (!resets_.TooMany({s.opened, taken, s.grpc ? s.grpc->Timeout() : std::nullopt}, Clock::now())) return;
  // No new streams; those it has open go on to their end, and then the
  // connection closes.
  core_.stats.calmed_connections.Add();
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                        NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
  log::Root()
      .WithField("client", conn_.Peer())
      .WithField("premature_resets", resets_.Count())
      .Warning("Refusing new streams from a client that resets them as it opens them");
}

void Http2Session::OnRequestHeaders(H2Stream& s) {
  if (s.too_large_header && core_.IsGrpcPath(s.path.substr(0, s.path.find('?')))) {
    // A gRPC client reads a status, not an HTTP error: trailers only, as
    // for a message past the receive limit.
    SubmitResponse(s.id, GrpcTrailersOnly(MetadataTooLarge(s.header_bytes, kMaxHeaderListBytes)), false);
    return;
  }
  if (s.too_large_header) {
    s.http = NewExchange(s.id, Request());
    s.http->Respond(431, "431 Request Header Fields Too Large\n");
    return;
  }
  std::string path = s.path.substr(0, s.path.find('?'));
  if (core_.IsGrpcPath(path)) {
    s.grpc = GrpcStream::New(conn_.shared_from_this(), this, s.id, std::move(path), s.method, s.headers);
    Touch(s.id);
    HeaderList().swap(s.headers);
    return;
  }
  s.http = NewExchange(s.id, HttpExchange::RequestOf(std::move(s.method), s.path, std::move(s.authority),
                                                     std::move(s.headers)));
  HeaderList().swap(s.headers);
  s.http->OnHeaders();
}

void Http2Session::OnRequestEnd(H2Stream& s) {
  if (s.grpc) {
    s.grpc->OnRemoteClose();
    Touch(s.id);
    return;
  }
  if (s.http) s.http->OnRequestEnd();
}

// Runs the request on the pool; a slow one (a CPU profile) holds up neither
// the connection's other streams nor its flow control and pings.
bool Http2Session::Run(int32_t stream_id, Request request) {
  auto conn = conn_.shared_from_this();
  const Router* router = core_.router;
  const bool waits = router->WaitsOnStores(request);
  return core_.RunHandler(waits, [conn, stream_id, router, req = std::move(request)]() mutable {
    conn->Deliver(static_cast<uint64_t>(stream_id), router->Answer(req));
  });
}

void Http2Session::OnAnswer(uint64_t token, Response response) {
  const int32_t id = static_cast<int32_t>(token);
  if (H2Stream* s = Find(id); s && s->http && !s->closing) {
    s->http->OnAnswer(std::move(response));
    return;
  }
  running_.erase(id);  // the client reset the stream meanwhile: the count ends here
}

bool Http2Session::Submit(int32_t stream_id, const HeaderList& headers, bool with_body) {
  H2Stream* s = Find(stream_id);
  if (!s) return false;
  auto nva = MakeNva(headers);
  nghttp2_data_provider provider;
  provider.source.ptr = s;
  provider.read_callback = GuardedReadBody;
  if (nghttp2_submit_response(session_.get(), stream_id, nva.data(), nva.size(), with_body ? &provider : nullptr) == 0)
    return true;
  Fail(stream_id);
  return false;
}

}  // namespace

std::unique_ptr<Session> NewHttp2Session(Connection& conn) {
  auto s = std::make_unique<Http2Session>(conn);
  if (!s->Init(nullptr, nullptr, nullptr)) return NewClosedSession();
  return s;
}

std::unique_ptr<Session> NewUpgradedHttp2Session(Connection& conn, const std::string& settings, Request request,
                                                 RequestCount count) {
  auto s = std::make_unique<Http2Session>(conn);
  if (!s->Init(&settings, &request, &count)) return nullptr;
  return s;
}

}  // namespace fendal::net
