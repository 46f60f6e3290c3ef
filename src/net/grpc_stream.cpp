#include "net/grpc_stream.h"

#include <zlib.h>

#include <cstring>
#include <limits>

#include <boost/asio/post.hpp>
#include <google/protobuf/descriptor.h>
#include <nghttp2/nghttp2.h>

#include "net/connection.h"
#include "net/front_core.h"
#include "net/http2.h"
#include "service/grpc_server.h"

namespace fendal::net {

namespace {

constexpr size_t kMaxMessage = static_cast<size_t>(service::kMaxReceiveMessageSize);
// Every call the front lets through finds a server thread.
static_assert(kMaxUnaryCalls + kMaxStreamingCalls + kMaxReflectionCalls + 4 * service::kMaxServerQueues <
              static_cast<size_t>(service::kMaxServerThreads));

bool LegalKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

bool LegalValue(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Headers that describe the HTTP/2 exchange rather than the call.
bool TransportHeader(std::string_view name) {
  return name == "te" || name == "content-type" || name == "user-agent" || name == "host" ||
         name == "content-length" || name.substr(0, 5) == "grpc-";
}

void AppendMetadata(HeaderList& out, const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  for (const auto& [k, v] : md) {
    std::string key(k.data(), k.size());
    std::string value(v.data(), v.size());
    if (EndsWith(key, "-bin")) value = Base64Encode(value);
    out.emplace_back(std::move(key), std::move(value));
  }
}

// The message inflated; nullopt when it does not inflate or passes `limit`.
// Output beyond what is unreserved is reserved on the connection as it grows.
std::optional<grpc::ByteBuffer> Inflate(const grpc::ByteBuffer& in, bool gzip, size_t limit, Connection& conn,
                                        size_t* reserved) {
  std::vector<grpc::Slice> slices;
  if (!in.Dump(&slices).ok()) return std::nullopt;
  z_stream z{};
  if (inflateInit2(&z, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return std::nullopt;
  std::vector<grpc::Slice> out;
  size_t total = 0;
  bool ok = true, end = false;
  std::string chunk(64 * 1024, '\0');
  for (size_t i = 0; i < slices.size() && ok && !end; ++i) {
    z.next_in = const_cast<Bytef*>(slices[i].begin());
    z.avail_in = static_cast<uInt>(slices[i].size());
    while (z.avail_in > 0 && ok && !end) {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      int rv = inflate(&z, Z_NO_FLUSH);
      if (rv != Z_OK && rv != Z_STREAM_END && rv != Z_BUF_ERROR) ok = false;
      size_t produced = chunk.size() - z.avail_out;
      total += produced;
      if (total > limit) ok = false;
      if (ok && total > kUnreservedMessageBytes + *reserved) {
        size_t more = std::max<size_t>(total - kUnreservedMessageBytes - *reserved, 1 << 20);
        if (!conn.Reserve(more)) ok = false;
        else *reserved += more;
      }
      if (ok && produced) out.emplace_back(chunk.data(), produced);
      if (rv == Z_STREAM_END) end = true;
      if (rv == Z_BUF_ERROR && z.avail_in > 0 && produced == 0) ok = false;
    }
  }
  inflateEnd(&z);
  if (!ok || !end) return std::nullopt;
  return grpc::ByteBuffer(out.data(), out.size());
}

}  // namespace

CallShape ShapeOf(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return CallShape::Unknown;
  size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) return CallShape::Unknown;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* service = pool->FindServiceByName(std::string(path.substr(1, slash - 1)));
  if (!service) return CallShape::Unknown;
  const auto* method = service->FindMethodByName(std::string(path.substr(slash + 1)));
  if (!method) return CallShape::Unknown;
  if (method->client_streaming()) return method->server_streaming() ? CallShape::BidiStreaming : CallShape::ClientStreaming;
  return method->server_streaming() ? CallShape::ServerStreaming : CallShape::Unary;
}

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view text) {
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  switch (text.back()) {
    case 'H': return duration_cast<nanoseconds>(hours(n));
    case 'M': return duration_cast<nanoseconds>(minutes(n));
    case 'S': return duration_cast<nanoseconds>(seconds(n));
    case 'm': return duration_cast<nanoseconds>(milliseconds(n));
    case 'u': return duration_cast<nanoseconds>(microseconds(n));
    case 'n': return nanoseconds(n);
    default: return std::nullopt;
  }
}

std::string PercentEncodeStatusMessage(std::string_view text) {
  return PercentEncode(text, [](unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '%'; });
}

std::string Base64Encode(std::string_view bytes, bool url_safe) {
  const char* kAlphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                   : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// ---------------------------------------------------------------------------

GrpcStream::GrpcStream(Connection& conn, StreamSink* sink, int32_t stream_id, std::string path)
    : conn_(conn.shared_from_this()), core_(conn.Core()), io_(conn.Io()), sink_(sink), id_(stream_id),
      method_(std::move(path)) {
  core_.live_calls.fetch_add(1, std::memory_order_relaxed);
}

GrpcStream::~GrpcStream() {
  DropInput();
  if (call_reserved_) conn_->Unreserve(call_reserved_);
  ReleaseSlot();
  core_.live_calls.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<GrpcStream> GrpcStream::New(Connection& conn, StreamSink* sink, int32_t stream_id, std::string path,
                                            std::string_view http_method, const HeaderList& headers) {
  std::shared_ptr<GrpcStream> s(new GrpcStream(conn, sink, stream_id, std::move(path)));
  s->shape_ = ShapeOf(s->method_);
  if (s->method_.rfind("/grpc.reflection.", 0) == 0) s->class_ = CallClass::Reflection;
  else if (s->shape_ == CallShape::Unary) s->class_ = CallClass::Unary;
  std::string content_type, encoding;
  for (const auto& [name, value] : headers) {
    if (name == "content-type") content_type = value;
    else if (name == "grpc-encoding") encoding = value;
    else if (name == "grpc-timeout") s->timeout_ = ParseGrpcTimeout(value);
    if (TransportHeader(name) || !LegalKey(name)) continue;
    if (EndsWith(name, "-bin")) {
      auto decoded = Base64UrlDecode(value);
      if (decoded) s->metadata_.emplace_back(name, std::move(*decoded));
    } else if (LegalValue(value)) {
      s->metadata_.emplace_back(name, value);
    }
  }
  if (http_method != "POST") {
    s->RespondHttp(405);
  } else if (content_type.rfind("application/grpc", 0) != 0) {
    s->RespondHttp(415);
  } else if (encoding == "gzip") {
    s->encoding_ = Encoding::Gzip;
  } else if (encoding == "deflate") {
    s->encoding_ = Encoding::Deflate;
  } else if (!encoding.empty() && encoding != "identity") {
    s->Refuse(grpc::StatusCode::UNIMPLEMENTED, "Compression algorithm '" + encoding + "' is not supported");
  }
  return s;
}

// --- Request side ------------------------------------------------------------

void GrpcStream::OnData(const uint8_t* data, size_t len) {
  if (drop_input_) {
    sink_->Consume(id_, len);
    return;
  }
  size_t taken = held_pos_ == held_.size() ? Take(data, len) : 0;
  if (taken) sink_->Consume(id_, taken);
  if (drop_input_) {
    if (taken < len) sink_->Consume(id_, len - taken);
    return;
  }
  held_.append(reinterpret_cast<const char*>(data) + taken, len - taken);
  PumpWrites();
}

// Takes bytes into messages while no complete message waits; gives how many.
size_t GrpcStream::Take(const uint8_t* data, size_t len) {
  size_t taken = 0;
  while (taken < len && ready_.empty() && !drop_input_) {
    if (!in_message_) {
      size_t k = std::min(sizeof prefix_ - prefix_len_, len - taken);
      std::memcpy(prefix_ + prefix_len_, data + taken, k);
      prefix_len_ += k;
      taken += k;
      if (prefix_len_ < sizeof prefix_) break;
      if (!BeginMessage()) return len;
      if (need_ == 0) EndMessage();
      continue;
    }
    size_t k = std::min(need_, len - taken);
    parts_.emplace_back(data + taken, k);
    taken += k;
    need_ -= k;
    if (need_ == 0) EndMessage();
  }
  return taken;
}

void GrpcStream::TakeHeld() {
  if (held_pos_ == held_.size() || !sink_) return;
  size_t taken = Take(reinterpret_cast<const uint8_t*>(held_.data()) + held_pos_, held_.size() - held_pos_);
  if (drop_input_) return;  // DropInput acknowledged the rest
  held_pos_ += taken;
  sink_->Consume(id_, taken);
  if (held_pos_ == held_.size()) {
    held_.clear();
    held_pos_ = 0;
    if (Truncated()) Refuse(grpc::StatusCode::INTERNAL, "the request ended inside a message");
  }
}

bool GrpcStream::Truncated() const {
  return remote_closed_ && !drop_input_ && (in_message_ || prefix_len_ > 0) && Unconsumed() == 0;
}

bool GrpcStream::BeginMessage() {
  uint32_t len = (uint32_t(prefix_[1]) << 24) | (uint32_t(prefix_[2]) << 16) | (uint32_t(prefix_[3]) << 8) |
                 uint32_t(prefix_[4]);
  compressed_ = prefix_[0] == 1;
  if (prefix_[0] > 1) {
    Refuse(grpc::StatusCode::INTERNAL, "invalid message flags");
    return false;
  }
  if (compressed_ && encoding_ == Encoding::Identity) {
    Refuse(grpc::StatusCode::INTERNAL, "compressed message without grpc-encoding");
    return false;
  }
  if (len > kMaxMessage) {
    // Refused on its length alone: none of it is buffered.
    Refuse(grpc::StatusCode::RESOURCE_EXHAUSTED,
           "Received message larger than max (" + std::to_string(len) + " vs. " + std::to_string(kMaxMessage) + ")");
    return false;
  }
  if (len > kUnreservedMessageBytes) {
    if (!conn_->Reserve(len)) {
      Refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many large messages in progress; try again later");
      return false;
    }
    message_reserved_ = len;
  }
  in_message_ = true;
  need_ = len;
  return true;
}

void GrpcStream::EndMessage() {
  in_message_ = false;
  prefix_len_ = 0;
  Message m{grpc::ByteBuffer(parts_.data(), parts_.size()), message_reserved_};
  parts_.clear();
  message_reserved_ = 0;
  if (compressed_) {
    auto inflated = Inflate(m.buffer, encoding_ == Encoding::Gzip, kMaxMessage, *conn_, &m.reserved);
    if (!inflated) {
      if (m.reserved) conn_->Unreserve(m.reserved);
      Refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, "Compressed message does not inflate within the receive limit");
      return;
    }
    m.buffer = std::move(*inflated);
  }
  ++messages_;
  ready_.push_back(std::move(m));
}

void GrpcStream::OnRemoteClose() {
  remote_closed_ = true;
  if (Truncated()) {
    Refuse(grpc::StatusCode::INTERNAL, "the request ended inside a message");
    return;
  }
  PumpWrites();
}

void GrpcStream::DropInput() {
  drop_input_ = true;
  if (sink_ && Unconsumed()) sink_->Consume(id_, Unconsumed());
  held_.clear();
  held_pos_ = 0;
  for (Message& m : ready_)
    if (m.reserved) conn_->Unreserve(m.reserved);
  ready_.clear();
  parts_.clear();
  if (message_reserved_) conn_->Unreserve(message_reserved_);
  message_reserved_ = 0;
}

// --- Starting the call -------------------------------------------------------

void GrpcStream::OnBatchEnd() { MaybeStart(); }

void GrpcStream::MaybeStart() {
  if (started_ || waiting_slot_ || answered_ || closed_) return;
  // Not before the client has sent a whole message, or ended its side: a
  // stream that only opened costs neither a slot nor a server thread.
  if (ready_.empty() && !remote_closed_) return;
  if (!core_.calls.TryTake(class_)) {
    waiting_slot_ = true;
    std::weak_ptr<GrpcStream> weak = weak_from_this();
    IoThread* io = &io_;
    core_.calls.Wait(class_, [weak, io] {
      auto s = weak.lock();
      if (!s) return false;
      boost::asio::post(io->io, [s] { s->OnSlot(); });
      return true;
    });
    return;
  }
  has_slot_ = true;
  Start();
}

void GrpcStream::OnSlot() {
  auto lock = conn_->Lock();
  waiting_slot_ = false;
  has_slot_ = true;
  if (answered_ || closed_) {
    ReleaseSlot();
    return;
  }
  Start();
  conn_->Pump();
}

void GrpcStream::ReleaseSlot() {
  if (!has_slot_) return;
  has_slot_ = false;
  core_.calls.Give(class_);
}

void GrpcStream::Start() {
  if (!io_.stub) {
    ReleaseSlot();
    Refuse(grpc::StatusCode::UNAVAILABLE, "no gRPC server behind this port");
    return;
  }
  started_ = true;
  core_.grpc_calls.fetch_add(1, std::memory_order_relaxed);
  for (const auto& [name, value] : metadata_) ctx_.AddMetadata(name, value);
  metadata_.clear();
  if (timeout_) ctx_.set_deadline(std::chrono::system_clock::now() + *timeout_);
  self_ = shared_from_this();
  if (shape_ == CallShape::Unary && remote_closed_ && messages_ == 1 && ready_.size() == 1 && !in_message_ &&
      prefix_len_ == 0 && Unconsumed() == 0) {
    // The whole request is here: one operation carries the call.
    Message m = std::move(ready_.front());
    ready_.pop_front();
    call_reserved_ = m.reserved;
    unary_ = io_.stub->PrepareUnaryCall(&ctx_, method_, m.buffer, &io_.cq);
    unary_->StartCall();
    unary_->Finish(&response_, &status_, &finish_tag_);
    ++outstanding_;
    finish_issued_ = true;
    return;
  }
  // The call's headers go out with its first message (or its half-close),
  // so the server sees no call that the client has not sent into yet.
  ctx_.set_initial_metadata_corked(true);
  call_ = io_.stub->PrepareCall(&ctx_, method_, &io_.cq);
  if (!call_) {
    self_.reset();
    Refuse(grpc::StatusCode::UNAVAILABLE, "the gRPC server cannot take calls");
    return;
  }
  call_->StartCall(nullptr);
  call_->ReadInitialMetadata(&meta_tag_);
  ++outstanding_;
  PumpWrites();
}

// --- Running the call --------------------------------------------------------

void GrpcStream::PumpWrites() {
  if (!call_) return;  // not started yet, or unary: the request went with the call
  if (write_pending_ || writes_done_ || writes_failed_ || finish_issued_) return;
  bool all_in = remote_closed_ && !in_message_ && prefix_len_ == 0 && Unconsumed() == 0;
  if (!ready_.empty()) {
    Message m = std::move(ready_.front());
    ready_.pop_front();
    call_reserved_ = m.reserved;
    if (all_in && ready_.empty()) {
      call_->WriteLast(m.buffer, grpc::WriteOptions(), &write_tag_);
      writes_done_ = true;
    } else {
      call_->Write(m.buffer, &write_tag_);
    }
    ++outstanding_;
    write_pending_ = true;
    TakeHeld();  // room for the next message
    return;
  }
  if (all_in) {
    call_->WritesDone(&write_tag_);
    ++outstanding_;
    write_pending_ = true;
    writes_done_ = true;
  }
}

void GrpcStream::PumpReads() {
  if (!call_ || !meta_done_ || read_pending_ || reads_done_ || finish_issued_) return;
  if (OutputPending() >= kStreamOutputBytes) return;
  call_->Read(&read_buffer_, &read_tag_);
  ++outstanding_;
  read_pending_ = true;
}

void GrpcStream::IssueFinish() {
  if (finish_issued_ || !call_) return;
  call_->Finish(&status_, &finish_tag_);
  ++outstanding_;
  finish_issued_ = true;
}

void GrpcStream::OnCompletion(void* tag, bool ok) {
  auto* t = static_cast<OpTag*>(tag);
  t->stream->OnOp(t->op, ok);
}

void GrpcStream::OnOp(Op op, bool ok) {
  std::shared_ptr<GrpcStream> keep;  // released after the lock
  std::shared_ptr<Connection> conn = conn_;
  auto lock = conn->Lock();
  --outstanding_;
  switch (op) {
    case Op::Meta:
      meta_done_ = true;
      if (ok && !closed_) SendHeaders(false);
      else IssueFinish();
      break;
    case Op::Read:
      read_pending_ = false;
      if (ok && !closed_) {
        // The next read goes out first, so the server's next write finds it
        // waiting while this message is sent on.
        grpc::ByteBuffer message;
        message.Swap(&read_buffer_);
        PumpReads();
        AppendMessage(message);
        if (sink_ && !answered_) sink_->ResumeData(id_);
      } else {
        reads_done_ = true;
        IssueFinish();
      }
      break;
    case Op::Write:
      write_pending_ = false;
      if (call_reserved_) conn_->Unreserve(call_reserved_);
      call_reserved_ = 0;
      if (!ok) {
        // The call is over for the server: what the client still sends goes nowhere.
        writes_failed_ = true;
        DropInput();
      }
      break;
    case Op::Finish:
      finish_done_ = true;
      if (call_reserved_ && !write_pending_) {
        conn_->Unreserve(call_reserved_);
        call_reserved_ = 0;
      }
      ReleaseSlot();
      OnCallFinished();
      break;
  }
  if (!finish_done_) {
    PumpWrites();
    PumpReads();
  }
  if (outstanding_ == 0 && finish_done_) keep = std::move(self_);
  conn->Pump();
  lock.unlock();
}

void GrpcStream::SendHeaders(bool final) {
  if (headers_submitted_ || (answered_ && !final) || !sink_) return;
  HeaderList headers = {{":status", "200"}, {"content-type", "application/grpc"},
                        {"grpc-accept-encoding", "identity,deflate,gzip"}};
  AppendMetadata(headers, ctx_.GetServerInitialMetadata());
  headers_submitted_ = true;
  sink_->SubmitResponse(id_, headers, true);
}

void GrpcStream::OnCallFinished() {
  if (answered_) return;  // the front had answered already
  answered_ = true;
  final_status_ = status_;
  AppendMetadata(final_metadata_, ctx_.GetServerTrailingMetadata());
  if (unary_) {
    if (status_.ok()) AppendMessage(response_);
    // Headers of their own when there is a message or initial metadata to
    // carry; the status follows as trailers.
    if (!closed_ && (status_.ok() || !ctx_.GetServerInitialMetadata().empty())) {
      SendHeaders(true);
      return;
    }
  }
  Respond();
}

void GrpcStream::AppendMessage(grpc::ByteBuffer& buffer) {
  size_t len = buffer.Length();
  char prefix[5] = {0, static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                    static_cast<char>(len)};
  if (out_pos_ > 0 && out_pos_ * 2 > out_.size()) {
    out_.erase(0, out_pos_);
    out_pos_ = 0;
  }
  out_.append(prefix, sizeof prefix);
  std::vector<grpc::Slice> slices;
  if (buffer.Dump(&slices).ok())
    for (const grpc::Slice& s : slices) out_.append(reinterpret_cast<const char*>(s.begin()), s.size());
  buffer.Clear();
}

// The final status goes out as trailers after the body, or alone
// ("trailers-only") when no headers were sent yet.
void GrpcStream::Respond() {
  if (closed_ || !sink_) return;
  if (headers_submitted_) {
    sink_->ResumeData(id_);
    return;
  }
  HeaderList fields = {{":status", "200"}, {"content-type", "application/grpc"}};
  for (auto& f : FinalFields()) fields.push_back(std::move(f));
  trailers_sent_ = true;
  sink_->SubmitResponse(id_, fields, false);
}

HeaderList GrpcStream::FinalFields() const {
  HeaderList fields = {{"grpc-status", std::to_string(static_cast<int>(final_status_.error_code()))}};
  if (!final_status_.error_message().empty())
    fields.emplace_back("grpc-message", PercentEncodeStatusMessage(final_status_.error_message()));
  if (!final_status_.error_details().empty())
    fields.emplace_back("grpc-status-details-bin", Base64Encode(final_status_.error_details()));
  for (const auto& f : final_metadata_) fields.push_back(f);
  return fields;
}

void GrpcStream::RespondHttp(int status) {
  answered_ = true;
  DropInput();
  if (!sink_) return;
  trailers_sent_ = true;
  sink_->SubmitResponse(id_, {{":status", std::to_string(status)}}, false);
}

void GrpcStream::Refuse(grpc::StatusCode code, std::string message) {
  if (answered_) return;
  answered_ = true;
  final_status_ = grpc::Status(code, std::move(message));
  if (started_ && !finish_done_) ctx_.TryCancel();  // its own status no longer counts
  DropInput();
  Respond();
}

ssize_t GrpcStream::Provide(uint8_t* buf, size_t len, uint32_t* flags) {
  size_t avail = OutputPending();
  if (avail > 0) {
    size_t n = std::min(avail, len);
    std::memcpy(buf, out_.data() + out_pos_, n);
    out_pos_ += n;
    if (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
    }
    PumpReads();
    return static_cast<ssize_t>(n);
  }
  if (answered_ && !trailers_sent_) {
    trailers_sent_ = true;
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    sink_->SubmitTrailers(id_, FinalFields());
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

void GrpcStream::OnClosed() {
  if (closed_) return;
  closed_ = true;
  DropInput();  // acknowledges what is held, while the sink is still there
  sink_ = nullptr;
  if (started_ && !finish_done_) {
    ctx_.TryCancel();
    if (call_ && meta_done_ && !read_pending_) IssueFinish();
  }
}

}  // namespace fendal::net
