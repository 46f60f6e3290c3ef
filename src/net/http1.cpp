/*
 * Serves an HTTP/1.1 connection as a state machine that works on one request at a time: Reading,
 * Handling, Writing, then Reading again or Done. Input gathers in in_, Parse feeds it to a Beast
 * parser, and Dispatch either gives the connection to an HTTP/2 session or queues the request for
 * the router. The answer returns through OnAnswer, leaves through CollectOutput, and OnFlushed
 * then begins the next request with whatever is already buffered. Body bytes are reserved on the
 * connection as they arrive and given back when the request is answered, refused, upgraded or
 * aborted.
 */
#include "net/http1.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "net/grpc_wire.h"
#include "net/http2.h"
#include "net/request_count.h"
#include "util/base64.h"

namespace fendal::net {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// What a client that pipelines may send ahead while its request is answered.
constexpr size_t kPipelineBytes = 64 * 1024;

std::string Lower(beast::string_view s) {
  std::string out(s.data(), s.size());
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The items of comma-separated header values, trimmed and in lower case.
std::vector<std::string> Tokens(const http::fields& fields, http::field field) {
  std::vector<std::string> out;
  for (auto [it, end] = fields.equal_range(field); it != end; ++it) {
    std::string v = Lower(it->value());
    size_t pos = 0;
    // With <= a trailing comma still yields an empty last item: "chunked," (8 characters) gives
    // "chunked", then pos is 8 and "" follows. CheckHeader looks at the last item, so such a value
    // does not count as ending in chunked.
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      std::string item = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
      out.push_back(b == std::string::npos ? std::string() : item.substr(b, e - b + 1));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  return out;
}

bool HasToken(const http::fields& fields, http::field field, std::string_view token) {
  auto items = Tokens(fields, field);
  return std::find(items.begin(), items.end(), token) != items.end();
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
  // TryUpgrade erases headers by lower-case name and relies on the names being lowered here.
  for (const auto& f : msg.base()) req.headers.emplace(Lower(f.name_string()), std::string(f.value().data(), f.value().size()));
  req.body = msg.body();
  req.protocol = "HTTP/1.1";
  return req;
}

std::string Serialize(Response& resp, unsigned version, bool keep_alive, bool head) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  // set replaces an earlier field of the same name, so the last of several equal names is the one
  // sent.
  for (const auto& [name, value] : resp.headers) res.set(name, value);
  res.body() = std::move(resp.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  // Cleared only after prepare_payload has taken Content-Length from the body: the answer to HEAD
  // states the length but carries no bytes.
  if (head) res.body().clear();
  std::ostringstream os;
  os << res;
  return os.str();
}

class Http1Session : public Session {
 public:
  explicit Http1Session(Connection& conn) : conn_(conn), core_(conn.Core()) {
    core_.stats.http1_connections.Add();
    NewRequest();
  }
  ~Http1Session() override { Abort(); }

  void OnInput(const char* data, size_t len) override {
    if (state_ == State::Done) return;
    // The clock starts at a request's first byte and later bytes do not restart it, so a client
    // that trickles its header gains no time.
    if (in_.empty() && !started_) {
      started_ = true;
      started_at_ = Clock::now();
    }
    in_.append(data, len);
    if (state_ == State::Reading) Parse();
  }

  void OnPeerClosed() override {
    peer_closed_ = true;
    // The handler's answer is still awaited in this state; OnAnswer then marks the connection to
    // close after it.
    if (state_ == State::Handling) ctx_.Cancel();  // the client has left
    if (state_ == State::Reading) state_ = State::Done;
    close_after_ = true;
  }

  void CollectOutput(std::string& out, size_t) override {
    out.append(answer_);
    answer_.clear();
  }

  void OnFlushed() override {
    if (state_ != State::Writing) return;
    EndCount();
    if (close_after_) {
      state_ = State::Done;
      return;
    }
    first_ = false;
    NewRequest();
    // Pipelined bytes came while the previous request was being answered; the new request's time
    // limits run from now, not from their arrival.
    if (!in_.empty()) {
      started_ = true;
      started_at_ = Clock::now();
      Parse();
    }
  }

  bool WantsInput() const override {
    if (state_ == State::Reading) return true;
    // The bound is compared with what is already held, so the last chunk accepted may take in_
    // past it.
    return state_ != State::Done && in_.size() < kPipelineBytes;
  }
  bool Done() const override { return state_ == State::Done; }
  bool Idle() const override { return state_ == State::Reading && !parser_->is_header_done(); }

  Clock::time_point Deadline() const override {
    if (state_ != State::Reading) return Clock::time_point::max();
    const FrontLimits& limits = core_.limits;
    if (!started_) return first_ ? conn_.AcceptedAt() + limits.header_timeout : idle_since_ + limits.idle_timeout;
    if (!parser_->is_header_done()) return started_at_ + limits.header_timeout;
    // Measured from the first byte, not from the end of the header, so this limit covers header
    // and body together.
    return started_at_ + limits.request_timeout;
  }
  void OnDeadline() override { state_ = State::Done; }

  void OnShutdown() override {
    close_after_ = true;
    // A request that has begun to arrive is still read and answered; close_after_ ends the
    // connection after that.
    if (state_ == State::Reading && !started_) state_ = State::Done;
  }

  // Can run twice, since the destructor calls it as well; zeroing reserved_ keeps the bytes from
  // being given back a second time.
  void Abort() override {
    EndCount();
    ctx_.Cancel();
    if (reserved_) conn_.Unreserve(reserved_);
    reserved_ = 0;
    state_ = State::Done;
  }

  void OnAnswer(uint64_t token, Response resp) override {
    // An answer that comes after an abort, or that belongs to an earlier request, is dropped here.
    if (state_ != State::Handling || token != seq_) return;
    if (reserved_) conn_.Unreserve(reserved_);
    reserved_ = 0;
    bool keep = keep_alive_ && !close_after_ && !peer_closed_ && !core_.stopping.load();
    close_after_ = !keep;
    answer_ = Serialize(resp, version_, keep, head_);
    state_ = State::Writing;
  }

 private:
  enum class State { Reading, Handling, Writing, Done };

  void NewRequest() {
    state_ = State::Reading;
    // A Beast parser reads a single message, so each request gets a new one. in_ is left alone
    // because it may already hold the next request.
    parser_.emplace();
    parser_->header_limit(kMaxHttp1Header);
    parser_->body_limit(kMaxHttpBody);
    header_checked_ = false;
    started_ = false;
    idle_since_ = Clock::now();
  }

  void EndCount() { counted_ = RequestCount(); }

  // An answer of the front's own, after which the connection closes.
  void Refuse(int status, std::string text) {
    Response resp;
    PlainText(resp, status, std::move(text));
    if (reserved_) conn_.Unreserve(reserved_);
    reserved_ = 0;
    close_after_ = true;
    // version_ and head_ are set in Dispatch, which a refused request has not reached, so fixed
    // values stand in for them.
    answer_ = Serialize(resp, 11, false, false);
    state_ = State::Writing;
  }

  void Parse() {
    while (state_ == State::Reading && !in_.empty()) {
      // Asked before put, which stops at the end of the header: the header's own bytes are then
      // not reserved, while those of the following rounds are.
      bool in_body = parser_->is_header_done();
      boost::system::error_code ec;
      size_t used = parser_->put(boost::asio::buffer(in_.data(), in_.size()), ec);
      in_.erase(0, used);
      if (in_body && used > 0) {
        // The body is kept whole until the request is answered.
        if (!conn_.Reserve(used)) return Refuse(503, "503 Service Unavailable\n");
        reserved_ += used;
      }
      // Not a failure: what the parser left stays in in_ and is offered again, joined to the next
      // input.
      if (ec == http::error::need_more) return;
      if (ec == http::error::body_limit) return Refuse(413, "413 Request Entity Too Large\n");
      if (ec == http::error::header_limit) return Refuse(431, "431 Request Header Fields Too Large\n");
      if (ec) return Refuse(400, "400 Bad Request\n");
      // Comes before the is_done test so that a request without a body is checked too before it is
      // dispatched.
      if (parser_->is_header_done() && !header_checked_ && !CheckHeader()) return;
      if (parser_->is_done()) return Dispatch();
      // Without progress the loop would spin on the same bytes.
      if (used == 0) return;
    }
  }

  // Decides what the header alone settles; false when the request was refused.
  bool CheckHeader() {
    header_checked_ = true;
    const auto& msg = parser_->get();
    // A body whose length the request does not settle (a last coding other
    // than chunked) or settles twice (Transfer-Encoding beside
    // Content-Length) is how requests are smuggled past a proxy: refuse.
    if (msg.count(http::field::transfer_encoding)) {
      // "gzip, chunked" passes this test; "chunked, gzip" is refused because its last coding does
      // not mark where the body ends.
      auto codings = Tokens(msg.base(), http::field::transfer_encoding);
      if (codings.empty() || codings.back() != "chunked" || msg.count(http::field::content_length)) {
        Refuse(400, "400 Bad Request: unsupported Transfer-Encoding\n");
        return false;
      }
    }
    std::string target(msg.target());
    if (core_.IsGrpcPath(target.substr(0, target.find('?')))) {
      // gRPC needs HTTP/2 from the first byte: refuse rather than upgrade.
      Refuse(400, std::string(kGrpcOverHttp1Text) + "\n");
      return false;
    }
    // A request that is already complete has no body left to invite.
    if (!parser_->is_done() && beast::iequals(msg[http::field::expect], "100-continue"))
      conn_.Write("HTTP/1.1 100 Continue\r\n\r\n");
    return true;
  }

  void Dispatch() {
    http::request<http::string_body> msg = parser_->release();
    // Set before anything can answer: OnAnswer ignores answers in other states, the 503 below
    // included.
    state_ = State::Handling;
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    if (TryUpgrade(msg)) return;
    // Counted only once an upgrade is ruled out, because TryUpgrade makes a count of its own for
    // the HTTP/2 session.
    counted_ = RequestCount(core_, true);
    Request req = ToRequest(msg);
    ctx_ = Context::Background().WithCancel();
    req.context = ctx_;
    uint64_t token = ++seq_;
    // The task holds a reference to the connection, which therefore outlives the handler even if
    // the client leaves.
    auto conn = conn_.shared_from_this();
    const Router* router = core_.router;
    // Must be asked before the lambda's capture moves req away.
    const bool waits = router->WaitsOnStores(req);
    bool queued = core_.RunHandler(waits, [conn, token, router, req = std::move(req)]() mutable {
      conn->Deliver(token, router->Answer(req));
    });
    if (!queued) {
      Response busy;
      PlainText(busy, 503, "503 Service Unavailable\n");
      // Goes the way of a normal answer, so a full pool does not by itself close a keep-alive
      // connection.
      OnAnswer(token, std::move(busy));
    }
  }

  // "Upgrade: h2c": the request becomes stream 1 of an HTTP/2 session.
  bool TryUpgrade(const http::request<http::string_body>& msg) {
    // Each false return leaves the request to be answered over HTTP/1.1. For that, msg is only
    // copied from, and this session's state stays unchanged until the new session exists.
    if (msg.version() != 11 || core_.stopping.load() || !HasToken(msg.base(), http::field::upgrade, "h2c") ||
        !HasToken(msg.base(), http::field::connection, "http2-settings"))
      return false;
    auto it = msg.find("http2-settings");
    if (it == msg.end()) return false;
    auto settings = util::Base64Decode(std::string_view(it->value().data(), it->value().size()));
    if (!settings) return false;
    Request req = ToRequest(msg);
    // The headers that only describe the upgrade do not belong to the request.
    for (const char* h : {"connection", "upgrade", "http2-settings"}) req.headers.erase(h);
    // Counted before stream 1 exists, which ends the count as an HTTP/2 request.
    auto h2 = NewUpgradedHttp2Session(conn_, *settings, std::move(req), RequestCount(core_, false));
    if (!h2) return false;
    // Written before the switch so that it precedes the new session's frames on the wire.
    conn_.Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n");
    if (reserved_) conn_.Unreserve(reserved_);
    reserved_ = 0;
    state_ = State::Done;
    // The client may have sent HTTP/2 bytes right behind its request. They move to a local, as
    // does the new session's pointer, so that nothing after Switch reads this session's members;
    // the callers return at once as well.
    std::string rest = std::move(in_);
    in_.clear();
    Session* next = h2.get();
    conn_.Switch(std::move(h2));
    if (!rest.empty()) next->OnInput(rest.data(), rest.size());
    return true;
  }

  Connection& conn_;
  FrontCore& core_;
  // Bytes received that the parser has not taken yet, pipelined requests included.
  std::string in_;
  std::optional<http::request_parser<http::string_body>> parser_;
  State state_ = State::Reading;
  bool first_ = true;      // the connection's first request
  bool started_ = false;   // bytes of the current request have arrived
  Clock::time_point started_at_, idle_since_;
  bool header_checked_ = false;
  bool close_after_ = false;
  bool peer_closed_ = false;
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
  // Number of the latest request given to the pool; its answer must carry the same number as
  // token.
  uint64_t seq_ = 0;
  RequestCount counted_;
  // Bytes currently reserved on conn_ for the request's body, chunk framing included; zeroed
  // whenever they are given back.
  size_t reserved_ = 0;
  Context ctx_;
  std::string answer_;
};

}  // namespace

std::unique_ptr<Session> NewHttp1Session(Connection& conn) { return std::make_unique<Http1Session>(conn); }

}  // namespace fendal::net
