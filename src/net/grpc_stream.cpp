#include "net/grpc_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <grpc/byte_buffer_reader.h>
#include <grpc/slice.h>

#include <boost/asio/post.hpp>
#include <google/protobuf/descriptor.h>
#include <nghttp2/nghttp2.h>

#include "log/logger.h"
#include "net/connection.h"
#include "net/direct_stream.h"
#include "net/front_core.h"
#include "net/grpc_wire.h"
#include "net/handover.h"
#include "net/http2.h"
#include "service/grpc_server.h"
#include "util/before_blocking.h"
#include "util/call_holds.h"

namespace fendal::net {

namespace {

constexpr size_t kMaxMessage = static_cast<size_t>(service::kMaxReceiveMessageSize);
// Every call the front lets through finds a server thread.
static_assert(kMaxUnaryCalls + kMaxStreamingCalls + kMaxReflectionCalls +
                  service::kMaxIdlePollers * service::kMaxServerQueues <
              static_cast<size_t>(service::kMaxServerThreads));

grpc_slice StaticSlice(const std::string& s) { return grpc_slice_from_static_buffer(s.data(), s.size()); }

// Further than this counts as no deadline, as the handlers' contexts have it.
constexpr std::chrono::nanoseconds kNoDeadline = std::chrono::hours(24 * 365 * 100);

// A call the front serves itself, as its handler sees it.
class DirectCall final : public service::CallInfo {
 public:
  DirectCall(Context ctx, HeaderList metadata) : ctx_(std::move(ctx)), metadata_(std::move(metadata)) {}
  const Context& ctx() const override { return ctx_; }
  std::optional<std::string_view> Metadata(std::string_view key) const override {
    for (const auto& [name, value] : metadata_)
      if (name == key) return std::string_view(value);
    return std::nullopt;
  }

 private:
  const Context ctx_;
  const HeaderList metadata_;
};

// An answer that finds no room among those its connection holds unread.
grpc::Status NoRoomForAnswer() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many answers waiting to be read; try again later");
}

grpc_op MakeOp(grpc_op_type type) {
  grpc_op op{};
  op.op = type;
  return op;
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

// ---------------------------------------------------------------------------

GrpcStream::GrpcStream(Connection& conn, StreamSink* sink, int32_t stream_id, std::string path)
    : conn_(conn.shared_from_this()), core_(conn.Core()), io_(conn.Io()), sink_(sink), id_(stream_id),
      method_(std::move(path)), reader_(*this, kMaxMessage) {
  core_.live_calls.fetch_add(1, std::memory_order_relaxed);
}

GrpcStream::~GrpcStream() {
  reader_.Drop();
  ReleaseAnswer(answer_reserved_);
  if (call_reserved_) conn_->Unreserve(call_reserved_);
  ReleaseSlot();
  if (received_) grpc_byte_buffer_destroy(received_);
  grpc_metadata_array_destroy(&initial_metadata_);
  grpc_metadata_array_destroy(&trailing_metadata_);
  grpc_slice_unref(status_details_);
  {
    CallStart mark;
    sending_.reset();
    call_.reset();
  }
  core_.live_calls.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<GrpcStream> GrpcStream::New(Connection& conn, StreamSink* sink, int32_t stream_id, std::string path,
                                            std::string_view http_method, const HeaderList& headers) {
  std::shared_ptr<GrpcStream> s(new GrpcStream(conn, sink, stream_id, std::move(path)));
  // The front's own table holds the Store methods; others' shapes come from
  // the descriptors.
  if (s->core_.direct) {
    s->direct_method_ = s->core_.direct->Find(s->method_);
    if (!s->direct_method_) s->direct_stream_ = s->core_.direct->FindStream(s->method_);
  }
  if (s->direct_method_) s->shape_ = CallShape::Unary;
  else if (s->direct_stream_)
    s->shape_ = s->direct_stream_->client_streaming ? CallShape::ClientStreaming : CallShape::ServerStreaming;
  else s->shape_ = ShapeOf(s->method_);
  if (s->method_.rfind("/grpc.reflection.", 0) == 0) s->class_ = CallClass::Reflection;
  else if (s->method_ == kNoopMethod) s->class_ = CallClass::Noop;
  else if (s->shape_ == CallShape::Unary) s->class_ = CallClass::Unary;
  else if (s->direct_stream_ && s->direct_stream_->transfer) s->class_ = CallClass::Transfer;
  std::string content_type, encoding;
  for (const auto& [name, value] : headers) {
    if (name == "content-type") content_type = value;
    else if (name == "grpc-encoding") encoding = value;
    else if (name == "grpc-timeout") s->timeout_ = ParseGrpcTimeout(value);
    if (name == kCallHoldKey) continue;  // the front's own, never the client's
    if (auto md = CallMetadataOf(name, value)) s->metadata_.push_back(std::move(*md));
  }
  if (http_method != "POST") {
    s->RespondHttp(405);
  } else if (content_type.rfind("application/grpc", 0) != 0) {
    s->RespondHttp(415);
  } else if (s->core_.live_calls.load(std::memory_order_relaxed) > s->core_.limits.max_open_streams) {
    // Refused at once, never queued; the connection's other streams go on.
    s->core_.refused_streams.fetch_add(1, std::memory_order_relaxed);
    s->Refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many streams open; try again later");
  } else {
    const GrpcEncoding known = EncodingOf(encoding);
    s->reader_.SetEncoding(known, std::move(encoding));
  }
  return s;
}

// --- Request side ------------------------------------------------------------

void GrpcStream::OnData(const uint8_t* data, size_t len) {
  reader_.OnData(data, len);
  if (!reader_.Dropped()) PumpWrites();
}

void GrpcStream::OnRemoteClose() {
  if (reader_.OnRemoteClose()) PumpWrites();
}

void GrpcStream::Acknowledge(size_t n) {
  if (sink_ && n) sink_->Consume(id_, n);
}

bool GrpcStream::Reserve(size_t n) { return conn_->Reserve(n); }

void GrpcStream::Unreserve(size_t n) { conn_->Unreserve(n); }

void GrpcStream::OnMessage() { read_cv_.notify_all(); }

// --- Starting the call -------------------------------------------------------

void GrpcStream::OnBatchEnd() {
  if (reader_.RemoteClosed() && !input_ended_ && direct_stream_) {
    // Once the whole read is done: a reset that came with the end of the
    // stream closes it before its reader sees the end.
    boost::asio::post(io_.io, [s = shared_from_this()] {
      std::shared_ptr<Connection> conn = s->conn_;
      auto lock = conn->Lock();
      s->input_ended_ = true;
      s->read_cv_.notify_all();
    });
  }
  MaybeStart();
}

void GrpcStream::MaybeStart() {
  if (started_ || waiting_slot_ || answered_ || closed_) return;
  // Not before the client has sent a whole message, or ended its side: a
  // stream that only opened costs neither a slot nor a server thread.
  if (!reader_.HasMessage() && !reader_.RemoteClosed()) return;
  // A stream whose handler waits holds no thread, and so takes no slot.
  if (direct_stream_ && !direct_stream_->transfer && StreamRequestReady()) {
    StartDirectStream();
    return;
  }
  if (!core_.calls->TryTake(class_)) {
    waiting_slot_ = true;
    std::weak_ptr<GrpcStream> weak = weak_from_this();
    IoThread* io = &io_;
    auto granted = [weak, io] {
      auto s = weak.lock();
      if (!s) return false;
      boost::asio::post(io->io, [s] { s->OnSlot(true); });
      return true;
    };
    auto expired = [weak, io] {
      if (auto s = weak.lock()) boost::asio::post(io->io, [s] { s->OnSlot(false); });
    };
    core_.calls->Wait(class_, granted, expired, Clock::now() + core_.limits.slot_wait);
    return;
  }
  slot_ = core_.calls->Hold(class_);
  Start();
}

void GrpcStream::OnSlot(bool granted) {
  auto lock = conn_->Lock();
  waiting_slot_ = false;
  if (granted) slot_ = core_.calls->Hold(class_);
  if (answered_ || closed_) {
    ReleaseSlot();
    return;
  }
  if (granted) Start();
  else Refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many calls in progress; try again later");
  conn_->Pump();
}

void GrpcStream::ReleaseSlot() {
  if (hold_token_) CallHolds::Withdraw(std::exchange(hold_token_, 0));
  slot_.reset();
}

bool GrpcStream::RequestComplete() const {
  return reader_.AllIn() && reader_.Messages() == 1 && reader_.Waiting() == 1;
}

void GrpcStream::Start() {
  if (direct_method_ && RequestComplete()) {
    StartDirect();
    return;
  }
  if (direct_stream_ && StreamRequestReady()) {
    StartDirectStream();
    return;
  }
  if (!io_.channel) {
    ReleaseSlot();
    Refuse(grpc::StatusCode::UNAVAILABLE, "no gRPC server behind this port");
    return;
  }
  call_ = io_.channel->NewCall(method_, timeout_ ? &*timeout_ : nullptr);
  if (!call_) {
    ReleaseSlot();
    Refuse(grpc::StatusCode::UNAVAILABLE, "the gRPC server cannot take calls");
    return;
  }
  started_ = true;
  core_.grpc_calls.fetch_add(1, std::memory_order_relaxed);
  // The handler that serves the call keeps its slot until it returns.
  hold_token_ = CallHolds::Offer(slot_);
  metadata_.emplace_back(kCallHoldKey, std::to_string(hold_token_));
  for (const auto& [name, value] : metadata_) {
    grpc_metadata md{};
    md.key = StaticSlice(name);
    md.value = StaticSlice(value);
    send_metadata_.push_back(md);
  }
  self_ = shared_from_this();
  if (shape_ == CallShape::Unary && RequestComplete()) {
    // The whole request is here: one batch carries the call.
    GrpcRequestReader::Message m = reader_.Pop();
    call_reserved_ = m.reserved;
    sending_ = ToCall(m.buffer);
    unary_ = true;
    metadata_sent_ = true;
    finish_issued_ = true;
    grpc_op ops[6] = {MakeOp(GRPC_OP_SEND_INITIAL_METADATA), MakeOp(GRPC_OP_SEND_MESSAGE),
                      MakeOp(GRPC_OP_SEND_CLOSE_FROM_CLIENT),   MakeOp(GRPC_OP_RECV_INITIAL_METADATA),
                      MakeOp(GRPC_OP_RECV_MESSAGE),             MakeOp(GRPC_OP_RECV_STATUS_ON_CLIENT)};
    ops[0].data.send_initial_metadata.count = send_metadata_.size();
    ops[0].data.send_initial_metadata.metadata = send_metadata_.data();
    ops[1].data.send_message.send_message = sending_.get();
    ops[3].data.recv_initial_metadata.recv_initial_metadata = &initial_metadata_;
    ops[4].data.recv_message.recv_message = &received_;
    ops[5].data.recv_status_on_client = {&trailing_metadata_, &status_code_, &status_details_, nullptr};
    StartBatch(ops, std::size(ops), finish_tag_);
    return;
  }
  // The call's headers go out with its first message (or its half-close),
  // so the server sees no call that the client has not sent into yet.
  grpc_op op = MakeOp(GRPC_OP_RECV_INITIAL_METADATA);
  op.data.recv_initial_metadata.recv_initial_metadata = &initial_metadata_;
  StartBatch(&op, 1, meta_tag_);
  PumpWrites();
}

void GrpcStream::StartDirect() {
  started_ = true;
  direct_ = true;
  core_.grpc_calls.fetch_add(1, std::memory_order_relaxed);
  core_.direct_calls.fetch_add(1, std::memory_order_relaxed);
  GrpcRequestReader::Message m = reader_.Pop();
  call_reserved_ = m.reserved;
  direct_ctx_ = Context::Background().WithCancel();
  Context ctx = direct_ctx_;
  if (class_ == CallClass::Noop) {
    // Noop touches no store: it runs at once, on the loop that read it;
    // handing the loop on would cost more than Noop itself.
    std::string reply(kGrpcPrefixBytes, '\0');
    DirectCall call(std::move(ctx), std::move(metadata_));
    grpc::Status status = core_.direct->Run(direct_method_, call, &m.buffer, &reply);
    FinishDirect(std::move(status), std::move(reply));
    return;
  }
  ArmDeadline(&ctx);
  self_ = shared_from_this();
  direct_call_ = std::make_unique<DirectCall>(std::move(ctx), std::move(metadata_));
  direct_request_ = std::move(m.buffer);
  direct_slot_ = slot_;
  // On the loop, the thread that runs it hands the call out once the event is
  // done (RunIo in front.cpp).
  if (io_.io.get_executor().running_in_this_thread()) {
    io_.started.push_back(self_);
    io_.running.fetch_add(1, std::memory_order_relaxed);
    counted_ = true;
    return;
  }
  if (!core_.call_threads.Submit([s = self_] { s->RunDirect(); })) RefuseDirect();
}

void GrpcStream::ArmDeadline(Context* ctx) {
  if (!timeout_ || *timeout_ >= kNoDeadline) return;
  *ctx = ctx->WithDeadline(Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(*timeout_));
  deadline_timer_ = std::make_unique<boost::asio::steady_timer>(io_.io, *timeout_);
  deadline_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (auto s = weak.lock(); s && !ec) s->OnDeadline();
  });
}

bool GrpcStream::StreamRequestReady() const {
  // A server stream's one request, and nothing after it yet (a client may
  // keep its side open); more goes to gRPC's server, as a unary call's does.
  return direct_stream_->client_streaming ||
         (reader_.Messages() == 1 && reader_.Waiting() == 1 && reader_.BetweenMessages());
}

void GrpcStream::StartDirectStream() {
  started_ = true;
  direct_ = true;
  core_.grpc_calls.fetch_add(1, std::memory_order_relaxed);
  core_.direct_calls.fetch_add(1, std::memory_order_relaxed);
  direct_ctx_ = Context::Background().WithCancel();
  Context ctx = direct_ctx_;
  ArmDeadline(&ctx);
  grpc::ByteBuffer request;
  if (!direct_stream_->client_streaming) {
    GrpcRequestReader::Message m = reader_.Pop();
    if (m.reserved) conn_->Unreserve(m.reserved);
    request = std::move(m.buffer);
    reader_.Drop();  // what else the client sends goes nowhere
  }
  auto call = std::make_shared<DirectStream>(shared_from_this(), std::move(ctx), std::move(metadata_));
  stream_call_ = call;
  const service::DirectCalls* direct = core_.direct;
  const service::DirectCalls::Stream* stream = direct_stream_;
  auto start = [direct, stream, call, slot = slot_, request = std::move(request)]() mutable {
    direct->Start(*stream, call, &request);
  };
  // A stream that waits starts on the loop, after this event and without the
  // connection's lock; a transfer gets a thread, and keeps its slot until its
  // handler returns.
  if (!stream->transfer) {
    boost::asio::post(io_.io, std::move(start));
    return;
  }
  if (!core_.call_threads.Submit(std::move(start))) {
    direct_done_ = true;
    stream_call_.reset();
    ReleaseSlot();
    Refuse(grpc::StatusCode::UNAVAILABLE, "the gRPC server cannot take calls");
  }
}

void GrpcStream::AppendStreamOutput(std::string framed) {
  if (answered_ || closed_ || !sink_) return;
  if (!HoldAnswer(framed.size())) {
    // The connection holds all it may of what its client has not read.
    Refuse(NoRoomForAnswer().error_code(), NoRoomForAnswer().error_message());
    return;
  }
  if (OutputPending() == 0) {
    out_ = std::move(framed);
    out_pos_ = 0;
  } else {
    if (out_pos_ > 0 && out_pos_ * 2 > out_.size()) {
      out_.erase(0, out_pos_);
      out_pos_ = 0;
    }
    out_.append(framed);
  }
  if (!headers_submitted_) SendHeaders(false);
  else sink_->ResumeData(id_);
}

void GrpcStream::FinishStream(grpc::Status status) {
  direct_done_ = true;
  if (deadline_timer_) deadline_timer_->cancel();
  ReleaseSlot();
  read_cv_.notify_all();
  if (answered_) return;
  answered_ = true;
  final_status_ = std::move(status);
  reader_.Drop();  // a client stream may still be sending
  // The messages, then the status as trailers; alone when nothing was sent.
  if (OutputPending() > 0 && !headers_submitted_) SendHeaders(true);
  else Respond();
}

Result<grpc::ByteBuffer> GrpcStream::ReadMessage() {
  std::shared_ptr<Connection> conn = conn_;
  auto lock = conn->Lock();
  bool told = false;
  for (;;) {
    if (reader_.HasMessage()) {
      GrpcRequestReader::Message m = reader_.Pop();
      if (m.reserved) conn->Unreserve(m.reserved);
      reader_.TakeHeld();  // room for the next message
      conn->Pump();
      return std::move(m.buffer);
    }
    if (answered_ || closed_) return ErrCanceled;
    if (input_ended_) return ErrEOF;
    if (!told) {
      // A wait: the thread's loan, if any, goes on elsewhere meanwhile.
      lock.unlock();
      BeforeBlocking();
      lock.lock();
      told = true;
      continue;
    }
    read_cv_.wait(lock);
  }
}

void GrpcStream::RefuseDirect() {
  std::shared_ptr<GrpcStream> keep = std::move(self_);
  if (std::exchange(counted_, false)) io_.running.fetch_sub(1, std::memory_order_relaxed);
  direct_done_ = true;
  direct_slot_.reset();
  if (call_reserved_) conn_->Unreserve(std::exchange(call_reserved_, 0));
  ReleaseSlot();
  Refuse(grpc::StatusCode::UNAVAILABLE, "the gRPC server cannot take calls");
}

void GrpcStream::RunDirectOn(Executor& threads) {
  if (threads.Submit([s = shared_from_this()] { s->RunDirect(); })) return;
  std::shared_ptr<Connection> conn = conn_;
  auto lock = conn->Lock();
  RefuseDirect();
  conn->Pump();
}

void GrpcStream::RunDirect() {
  // Nothing else touches what StartDirect left for the handler's thread.
  std::shared_ptr<void> slot = std::move(direct_slot_);
  std::string reply(kGrpcPrefixBytes, '\0');  // room for the length prefix
  grpc::Status status = core_.direct->Run(direct_method_, *direct_call_, &direct_request_, &reply);
  direct_request_.Clear();
  slot.reset();
  if (std::exchange(counted_, false)) io_.running.fetch_sub(1, std::memory_order_relaxed);
  // As with the channel's completions: a connection busy on another
  // thread takes the answer on its loop.
  std::unique_lock<std::mutex> lock = conn_->TryLock();
  if (lock.owns_lock()) {
    OnDirectDone(std::move(status), std::move(reply), std::move(lock));
    return;
  }
  boost::asio::post(io_.io, [s = shared_from_this(), status = std::move(status), reply = std::move(reply)]() mutable {
    s->OnDirectDone(std::move(status), std::move(reply), {});
  });
}

void GrpcStream::OnDirectDone(grpc::Status status, std::string reply, std::unique_lock<std::mutex> lock) {
  std::shared_ptr<GrpcStream> keep;  // released after the lock
  std::shared_ptr<Connection> conn = conn_;
  bool posted = !lock.owns_lock();
  if (posted) lock = conn->Lock();
  FinishDirect(std::move(status), std::move(reply));
  keep = std::move(self_);
  if (!posted) conn->Flush();
  else conn->PumpSoon();
  lock.unlock();
}

void GrpcStream::FinishDirect(grpc::Status status, std::string reply) {
  direct_done_ = true;
  if (deadline_timer_) deadline_timer_->cancel();
  if (call_reserved_) conn_->Unreserve(std::exchange(call_reserved_, 0));
  ReleaseSlot();
  if (!answered_) {
    answered_ = true;
    final_status_ = std::move(status);
    if (closed_) return;  // nobody is left to answer
    if (final_status_.ok() && !HoldAnswer(reply.size() - kGrpcPrefixBytes)) final_status_ = NoRoomForAnswer();
    if (final_status_.ok()) {
      AppendFramed(std::move(reply));
      // Headers, the message, then the status as trailers.
      SendHeaders(true);
    } else {
      Respond();  // trailers only
    }
  }
}

void GrpcStream::OnDeadline() {
  auto lock = conn_->Lock();
  if (answered_ || direct_done_) return;
  // As gRPC's channel answers a call whose deadline passed; the handler's
  // context is cancelled.
  Refuse(DeadlineExceeded());
  conn_->Pump();
}

void GrpcStream::StartBatch(const grpc_op* ops, size_t n, OpTag& tag) {
  ++outstanding_;
  grpc_call_error rv;
  {
    CallStart mark;
    HandOver(&tag);
    rv = grpc_call_start_batch(call_.get(), ops, n, &tag, nullptr);
  }
  if (rv != GRPC_CALL_OK) PostOp(tag.op, false);  // nothing will complete it: it fails, as the next event
}

void GrpcStream::PostOp(Op op, bool ok) {
  GrpcStream* s = this;  // kept by self_ while the operation is outstanding
  boost::asio::post(io_.io, [s, op, ok] { s->OnOp(op, ok, {}); });
}

ByteBufferHandle GrpcStream::ToCall(const grpc::ByteBuffer& message) {
  std::vector<grpc::Slice> slices;
  (void)message.Dump(&slices);
  std::vector<grpc_slice> raw;
  raw.reserve(slices.size());
  for (const grpc::Slice& s : slices) raw.push_back(s.c_slice());
  ByteBufferHandle out(grpc_raw_byte_buffer_create(raw.data(), raw.size()));
  for (grpc_slice& s : raw) grpc_slice_unref(s);
  return out;
}

// --- Running the call --------------------------------------------------------

void GrpcStream::PumpWrites() {
  if (!call_ || unary_) return;  // not started yet, or the request went with the call
  if (write_pending_ || writes_done_ || writes_failed_ || finish_issued_) return;
  bool all_in = reader_.AllIn();
  if (!reader_.HasMessage() && !all_in) return;
  grpc_op ops[3];
  size_t n = 0;
  if (!metadata_sent_) {
    metadata_sent_ = true;
    ops[n] = MakeOp(GRPC_OP_SEND_INITIAL_METADATA);
    ops[n].data.send_initial_metadata.count = send_metadata_.size();
    ops[n++].data.send_initial_metadata.metadata = send_metadata_.data();
  }
  bool message = reader_.HasMessage();
  if (message) {
    GrpcRequestReader::Message m = reader_.Pop();
    call_reserved_ = m.reserved;
    sending_ = ToCall(m.buffer);
    ops[n] = MakeOp(GRPC_OP_SEND_MESSAGE);
    ops[n++].data.send_message.send_message = sending_.get();
  }
  if (all_in && !reader_.HasMessage()) {
    ops[n++] = MakeOp(GRPC_OP_SEND_CLOSE_FROM_CLIENT);
    writes_done_ = true;
  }
  write_pending_ = true;
  StartBatch(ops, n, write_tag_);
  if (message) reader_.TakeHeld();  // room for the next message
}

void GrpcStream::PumpReads() {
  if (!call_ || unary_ || !meta_done_ || read_pending_ || reads_done_ || finish_issued_) return;
  if (OutputPending() >= kStreamOutputBytes) return;
  read_pending_ = true;
  grpc_op op = MakeOp(GRPC_OP_RECV_MESSAGE);
  op.data.recv_message.recv_message = &received_;
  StartBatch(&op, 1, read_tag_);
}

void GrpcStream::IssueFinish() {
  if (finish_issued_ || !call_) return;
  finish_issued_ = true;
  grpc_op op = MakeOp(GRPC_OP_RECV_STATUS_ON_CLIENT);
  op.data.recv_status_on_client = {&trailing_metadata_, &status_code_, &status_details_, nullptr};
  StartBatch(&op, 1, finish_tag_);
}

void GrpcStream::Cancel() {
  if (direct_) {
    if (direct_done_) return;
    direct_ctx_.Cancel();
    read_cv_.notify_all();
    if (auto call = stream_call_.lock()) call->Over();
    return;
  }
  if (!call_ || finish_done_) return;
  CallStart mark;
  grpc_call_cancel(call_.get(), nullptr);
}

void GrpcStream::OnCompletion(grpc_completion_queue_functor* tag, int ok) {
  TakeOver(tag);
  auto* t = static_cast<OpTag*>(tag);
  GrpcStream* s = t->stream;
  // Inside one of the front's own batch starts, whose thread may hold the
  // lock, or while another thread holds it: the I/O thread takes the event
  // from here, rather than this thread wait.
  std::unique_lock<std::mutex> lock;
  if (!CallStart::Active()) lock = s->conn_->TryLock();
  if (!lock.owns_lock()) {
    s->PostOp(t->op, ok != 0);
    return;
  }
  try {
    s->OnOp(t->op, ok != 0, std::move(lock));
  } catch (const std::exception& e) {
    // The thread is gRPC's: nothing may escape into it.
    log::Root().WithField("error", e.what()).Error("Front gRPC event failure");
  }
}

void GrpcStream::OnOp(Op op, bool ok, std::unique_lock<std::mutex> lock) {
  std::shared_ptr<GrpcStream> keep;  // released after the lock
  std::shared_ptr<Connection> conn = conn_;
  bool posted = !lock.owns_lock();
  if (posted) lock = conn->Lock();
  --outstanding_;
  switch (op) {
    case Op::Meta:
      meta_done_ = true;
      if (ok && !closed_) SendHeaders(false);
      else IssueFinish();
      break;
    case Op::Read: {
      read_pending_ = false;
      ByteBufferHandle message(std::exchange(received_, nullptr));
      if (ok && message && !closed_) {
        // The next read goes out first, so the server's next write finds it
        // waiting while this message is sent on.
        PumpReads();
        AppendMessage(message.get());
        if (sink_ && !answered_) sink_->ResumeData(id_);
      } else {
        reads_done_ = true;
        IssueFinish();
      }
      break;
    }
    case Op::Write:
      write_pending_ = false;
      sending_.reset();
      if (call_reserved_) conn_->Unreserve(call_reserved_);
      call_reserved_ = 0;
      if (!ok) {
        // The call is over for the server: what the client still sends goes nowhere.
        writes_failed_ = true;
        reader_.Drop();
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
  // The end of a call goes out at once, unless the I/O thread is about to
  // write anyway; messages, window updates and events handed to the I/O
  // thread join whatever else it writes on its next turn.
  if (op == Op::Finish && !posted) conn->Flush();
  else conn->PumpSoon();
  lock.unlock();
}

void GrpcStream::SendHeaders(bool final) {
  if (headers_submitted_ || (answered_ && !final) || !sink_) return;
  HeaderList headers = GrpcResponseHeaders();
  AppendMetadataFields(headers, initial_metadata_);
  headers_submitted_ = true;
  sink_->SubmitResponse(id_, headers, true);
}

void GrpcStream::OnCallFinished() {
  if (answered_) return;  // the front had answered already
  answered_ = true;
  std::string details;
  for (size_t i = 0; i < trailing_metadata_.count; ++i)
    if (SliceView(trailing_metadata_.metadata[i].key) == "grpc-status-details-bin")
      details = SliceView(trailing_metadata_.metadata[i].value);
  final_status_ = grpc::Status(static_cast<grpc::StatusCode>(status_code_), std::string(SliceView(status_details_)),
                               std::move(details));
  AppendMetadataFields(final_metadata_, trailing_metadata_);
  if (unary_) {
    ByteBufferHandle message(std::exchange(received_, nullptr));
    if (final_status_.ok() && !message)
      final_status_ = NoMessageForUnary();
    if (final_status_.ok() && !closed_ && !HoldAnswer(grpc_byte_buffer_length(message.get())))
      final_status_ = NoRoomForAnswer();
    if (final_status_.ok() && !closed_) AppendMessage(message.get());
    // Headers of their own when there is a message or initial metadata to
    // carry; the status follows as trailers.
    if (!closed_ && (final_status_.ok() || initial_metadata_.count > 0)) {
      SendHeaders(true);
      return;
    }
  }
  Respond();
}

void GrpcStream::AppendFramed(std::string framed) {
  FillGrpcPrefix(framed);
  if (OutputPending() == 0) {
    out_ = std::move(framed);
    out_pos_ = 0;
  } else {
    out_.append(framed);
  }
}

void GrpcStream::AppendMessage(grpc_byte_buffer* buffer) {
  if (out_pos_ > 0 && out_pos_ * 2 > out_.size()) {
    out_.erase(0, out_pos_);
    out_pos_ = 0;
  }
  size_t at = out_.size();
  out_.append(kGrpcPrefixBytes, '\0');
  grpc_byte_buffer_reader reader;
  if (grpc_byte_buffer_reader_init(&reader, buffer)) {
    grpc_slice slice;
    while (grpc_byte_buffer_reader_next(&reader, &slice)) {
      out_.append(SliceView(slice));
      grpc_slice_unref(slice);
    }
    grpc_byte_buffer_reader_destroy(&reader);
  }
  WriteGrpcPrefix(out_.data() + at, out_.size() - at - kGrpcPrefixBytes);
}

// The final status goes out as trailers after the body, or alone
// ("trailers-only") when no headers were sent yet.
void GrpcStream::Respond() {
  if (closed_ || !sink_) return;
  if (headers_submitted_) {
    sink_->ResumeData(id_);
    return;
  }
  trailers_sent_ = true;
  sink_->SubmitResponse(id_, GrpcTrailersOnly(final_status_, final_metadata_), false);
}

void GrpcStream::RespondHttp(int status) {
  answered_ = true;
  reader_.Drop();
  if (!sink_) return;
  trailers_sent_ = true;
  sink_->SubmitResponse(id_, {{":status", std::to_string(status)}}, false);
}

void GrpcStream::Refuse(grpc::StatusCode code, std::string message) { Refuse(grpc::Status(code, std::move(message))); }

void GrpcStream::Refuse(grpc::Status status) {
  if (answered_) return;
  answered_ = true;
  final_status_ = std::move(status);
  Cancel();  // its own status no longer counts
  reader_.Drop();
  Respond();
}

ssize_t GrpcStream::Provide(uint8_t* buf, size_t len, uint32_t* flags) {
  size_t avail = OutputPending();
  if (avail > 0) {
    size_t n = std::min(avail, len);
    std::memcpy(buf, out_.data() + out_pos_, n);
    out_pos_ += n;
    ReleaseAnswer(n);
    if (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
    }
    if (direct_stream_)
      if (auto call = stream_call_.lock()) call->Taken(n);
    PumpReads();
    return static_cast<ssize_t>(n);
  }
  if (answered_ && !trailers_sent_) {
    trailers_sent_ = true;
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    sink_->SubmitTrailers(id_, GrpcStatusFields(final_status_, final_metadata_));
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

bool GrpcStream::HoldAnswer(size_t n) {
  if (!conn_->Reserve(n)) return false;
  answer_reserved_ += n;
  return true;
}

void GrpcStream::ReleaseAnswer(size_t n) {
  // Bytes leave in order, and the reserved ones among them are given back
  // first: all of them once the output is empty.
  n = std::min(n, answer_reserved_);
  if (n == 0) return;
  answer_reserved_ -= n;
  conn_->Unreserve(n);
}

void GrpcStream::OnClosed() {
  if (closed_) return;
  closed_ = true;
  reader_.Drop();  // acknowledges what is held, while the sink is still there
  // Nobody will read the answer any more.
  std::string().swap(out_);
  out_pos_ = 0;
  ReleaseAnswer(answer_reserved_);
  sink_ = nullptr;
  if (started_ && !finish_done_) {
    Cancel();
    if (!unary_ && meta_done_ && !read_pending_) IssueFinish();
  }
}

}  // namespace fendal::net
