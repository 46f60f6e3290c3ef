#include "net/grpc_stream.h"

#include <boost/asio/post.hpp>
#include <google/protobuf/descriptor.h>

#include "net/bridged_call.h"
#include "net/direct_stream.h"
#include "net/direct_unary_call.h"
#include "net/front_core.h"
#include "service/grpc_server.h"
#include "service/store_waits.h"
#include "util/call_holds.h"

namespace fendal::net {

namespace {

constexpr size_t kMaxMessage = static_cast<size_t>(service::kMaxReceiveMessageSize);

// Further than this counts as no deadline, as the handlers' contexts have it.
constexpr std::chrono::nanoseconds kNoDeadline = std::chrono::hours(24 * 365 * 100);

// A unary call's budget: that of the store its method waits on.
CallClass ClassOfUnary(service::WaitsOn waits) {
  switch (waits) {
    case service::WaitsOn::kMongo: return CallClass::Mongo;
    case service::WaitsOn::kRedis: return CallClass::Redis;
    case service::WaitsOn::kMetricsStore: return CallClass::MetricsStore;
    case service::WaitsOn::kNothing: return CallClass::Noop;
  }
  return CallClass::Mongo;
}

const char* const kTooManyCalls = "Too many calls in progress; try again later";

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

GrpcStream::GrpcStream(std::shared_ptr<GrpcStreamHost> host, StreamSink* sink, int32_t stream_id, std::string path)
    : host_(std::move(host)), core_(host_->Core()), io_(host_->Io()), id_(stream_id), method_(std::move(path)),
      reader_(*this, kMaxMessage), answer_(*this, sink, stream_id) {
  core_.stats.live_calls.Add();
}

GrpcStream::~GrpcStream() {
  if (state_ == State::kHeldBack) core_.stats.held_back_calls.Sub();
  reader_.Drop();
  core_.stats.live_calls.Sub();
}

std::shared_ptr<GrpcStream> GrpcStream::New(std::shared_ptr<GrpcStreamHost> host, StreamSink* sink, int32_t stream_id,
                                            std::string path, std::string_view http_method, const HeaderList& headers) {
  std::shared_ptr<GrpcStream> s(new GrpcStream(std::move(host), sink, stream_id, std::move(path)));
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
  else if (s->shape_ == CallShape::Unary)
    s->class_ = ClassOfUnary(s->direct_method_ ? s->direct_method_->waits : service::WaitsOnOf(s->method_));
  else if (s->direct_stream_ && s->direct_stream_->transfer) s->class_ = CallClass::Transfer;
  std::string content_type, encoding;
  for (const auto& [name, value] : headers) {
    if (name == "content-type") content_type = value;
    else if (name == "grpc-encoding") encoding = value;
    else if (name == "grpc-timeout") s->timeout_ = ParseGrpcTimeout(value);
    if (name == kCallHoldKey) continue;  // the front's own, never the client's
    if (auto md = CallMetadataOf(name, value)) s->metadata_.push_back(std::move(*md));
  }
  if (s->timeout_ && *s->timeout_ < kNoDeadline)
    s->deadline_ = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(*s->timeout_);
  if (http_method != "POST") {
    s->state_ = State::kRefused;
    s->reader_.Drop();
    s->answer_.RespondHttp(405);
  } else if (content_type.rfind("application/grpc", 0) != 0) {
    s->state_ = State::kRefused;
    s->reader_.Drop();
    s->answer_.RespondHttp(415);
  } else if (s->core_.stats.live_calls.Get() > s->core_.limits.max_open_streams) {
    // Refused at once, never queued; the connection's other streams go on.
    s->core_.stats.refused_streams.Add();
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
  if (reader_.Dropped()) return;
  if (auto runner = Runner()) runner->OnRequest();
}

void GrpcStream::OnRemoteClose() {
  if (!reader_.OnRemoteClose()) return;
  if (auto runner = Runner()) runner->OnRequest();
}

void GrpcStream::Acknowledge(size_t n) {
  if (StreamSink* sink = answer_.Sink(); sink && n) sink->Consume(id_, n);
}

bool GrpcStream::Reserve(size_t n) { return host_->Reserve(n, /*answer=*/false); }

void GrpcStream::Unreserve(size_t n) { host_->Unreserve(n, /*answer=*/false); }

bool GrpcStream::ReserveAnswer(size_t n) { return host_->Reserve(n, /*answer=*/true); }

void GrpcStream::UnreserveAnswer(size_t n) { host_->Unreserve(n, /*answer=*/true); }

void GrpcStream::Taken(size_t n) {
  if (auto runner = Runner()) runner->OnTaken(n);
}

// --- Starting the call -------------------------------------------------------

void GrpcStream::OnBatchEnd() {
  if (reader_.RemoteClosed() && !request_ended_ && direct_stream_) {
    if (direct_stream_->client_streaming && end_ != End::kConfirmed) {
      // What a client stream's handler does at its end (an upload is
      // stored) waits for the client's answer to a round trip after it.
      StreamSink* sink = answer_.Sink();
      if (sink && end_ == End::kNone) {
        end_ = End::kAsked;
        sink->ConfirmEnd(id_);
      }
    } else {
      // Once the whole read is done: a reset that came with the end of the
      // stream (or with the answer to the round trip) closes it before its
      // reader sees the end.
      boost::asio::post(io_.io, [s = shared_from_this()] {
        std::shared_ptr<GrpcStreamHost> host = s->host_;
        auto lock = host->Lock();
        s->request_ended_ = true;
        if (auto runner = s->Runner()) runner->OnRequest();
      });
    }
  }
  MaybeStart();
}

void GrpcStream::MaybeStart() {
  if (state_ != State::kReceiving || answer_.Answered()) return;
  // Not before the client has sent a whole message, or ended its side: a
  // stream that only opened costs neither a slot nor a server thread.
  if (!reader_.HasMessage() && !reader_.RemoteClosed()) return;
  // Nor while its client leaves more answers unread than its connection's
  // share: those of its calls that come later wait for it to read.
  if (host_->HoldsBack()) {
    state_ = State::kHeldBack;
    core_.stats.held_back_calls.Add();
    host_->HoldBack(weak_from_this());
    ArmWait();
    return;
  }
  Admit();
}

void GrpcStream::OnRoom() {
  if (state_ != State::kHeldBack) return;
  state_ = State::kReceiving;
  core_.stats.held_back_calls.Sub();
  if (answer_.Answered()) return;
  Admit();
}

void GrpcStream::Admit() {
  // A stream whose handler waits holds no thread, and so takes no slot.
  if (direct_stream_ && !direct_stream_->transfer && StreamRequestReady()) {
    StartDirectStream();
    return;
  }
  if (core_.calls->TryTake(class_)) {
    slot_ = core_.calls->Hold(class_);
    Start();
    return;
  }
  state_ = State::kQueued;
  std::weak_ptr<GrpcStream> weak = weak_from_this();
  IoThread* io = &io_;
  auto granted = [weak, io] {
    auto s = weak.lock();
    if (!s) return false;
    boost::asio::post(io->io, [s] { s->OnSlot(); });
    return true;
  };
  ticket_ = core_.calls->Wait(class_, granted, WaitEnd());
  if (!ticket_) {
    Refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyCalls);
    return;
  }
  ArmWait();
}

void GrpcStream::OnSlot() {
  auto lock = host_->Lock();
  slot_ = core_.calls->Hold(class_);
  if (state_ != State::kQueued || answer_.Answered()) {
    ReleaseSlot();
    return;
  }
  ticket_.reset();
  if (deadline_ && Clock::now() >= *deadline_) {
    // Granted as its time ran out: the next in line has the slot.
    ReleaseSlot();
    Refuse(DeadlineExceeded());
  } else {
    Start();
  }
  host_->Pump();
}

Clock::time_point GrpcStream::WaitEnd() {
  if (!wait_end_) wait_end_ = deadline_ ? *deadline_ : Clock::now() + core_.limits.queue_without_deadline;
  return *wait_end_;
}

void GrpcStream::ArmWait() { ArmTimer(WaitEnd()); }

void GrpcStream::ArmTimer(Clock::time_point at) {
  if (!deadline_timer_) deadline_timer_ = std::make_unique<boost::asio::steady_timer>(io_.io);
  else if (deadline_timer_->expiry() == at) return;
  deadline_timer_->expires_at(at);
  deadline_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (auto s = weak.lock(); s && !ec) s->OnDeadline();
  });
}

void GrpcStream::StopWaiting(CallSlots::Leaving why) {
  if (state_ == State::kHeldBack) {
    core_.stats.held_back_calls.Sub();
    state_ = State::kReceiving;  // out of its connection's care; it says so when it looks
  }
  LeaveLine(why);
}

void GrpcStream::LeaveLine(CallSlots::Leaving why) {
  if (!ticket_) return;
  core_.calls->Leave(class_, *ticket_, why);
  ticket_.reset();
}

bool GrpcStream::RequestComplete() const {
  return reader_.AllIn() && reader_.Messages() == 1 && reader_.Waiting() == 1;
}

bool GrpcStream::StreamRequestReady() const {
  // More than one request goes to gRPC's server, as a unary call's does.
  return direct_stream_->client_streaming ||
         (reader_.Messages() == 1 && reader_.Waiting() == 1 && reader_.BetweenMessages());
}

void GrpcStream::Start() {
  if (direct_method_ && RequestComplete()) StartDirect();
  else if (direct_stream_ && StreamRequestReady()) StartDirectStream();
  else StartBridged();
}

void GrpcStream::Started(bool direct) {
  state_ = State::kRunning;
  // Only the deadline's time counts from here; a call without one has none.
  if (deadline_timer_ && !deadline_) deadline_timer_->cancel();
  core_.stats.grpc_calls.Add();
  if (direct) core_.stats.direct_calls.Add();
}

void GrpcStream::StartDirect() {
  Started(true);
  auto call = std::make_shared<DirectUnaryCall>(shared_from_this(), direct_method_, reader_.Pop(), std::move(metadata_));
  if (class_ == CallClass::Noop) {
    // Noop touches no store: it runs at once, on the loop that read it;
    // handing the loop on would cost more than Noop itself.
    call->RunHere();
    return;
  }
  runner_ = call;
  call->Start();
}

void GrpcStream::StartDirectStream() {
  Started(true);
  runner_ = DirectStream::Start(shared_from_this(), *direct_stream_, std::move(metadata_));
}

void GrpcStream::StartBridged() {
  auto call =
      BridgedCall::Start(shared_from_this(), shape_ == CallShape::Unary && RequestComplete(), std::move(metadata_));
  if (!call) return;  // refused
  Started(false);
  runner_ = call;
}

void GrpcStream::ArmDeadline(Context* ctx) {
  if (!deadline_) return;
  *ctx = ctx->WithDeadline(*deadline_);
  ArmTimer(*deadline_);
}

std::optional<std::chrono::nanoseconds> GrpcStream::TimeLeft() const {
  if (!deadline_) return timeout_;
  return std::max(std::chrono::nanoseconds(0),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline_ - Context::Clock::now()));
}

bool GrpcStream::Answering() {
  if (deadline_timer_) deadline_timer_->cancel();
  ReleaseSlot();
  if (answer_.Answered()) return false;  // refused meanwhile, or nobody is left to answer
  if (deadline_ && Context::Clock::now() >= *deadline_) {
    Refuse(DeadlineExceeded());
    return false;
  }
  return true;
}

void GrpcStream::CannotRun(std::string message) {
  ReleaseSlot();
  Refuse(grpc::StatusCode::UNAVAILABLE, std::move(message));
}

void GrpcStream::OnDeadline() {
  auto lock = host_->Lock();
  if (answer_.Answered()) return;
  const State was = state_;
  if (Queued()) StopWaiting(CallSlots::Leaving::kTimedOut);
  if (!deadline_ && was == State::kQueued) {
    // A call without a deadline waited as long as it may: for a slot, or
    // for its client to read.
    Refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyCalls);
  } else if (!deadline_ && was == State::kHeldBack) {
    Refuse(NoRoomForAnswer());
  } else {
    // As gRPC's channel answers a call whose deadline passed; the handler's
    // context is cancelled.
    Refuse(DeadlineExceeded());
  }
  host_->Pump();
}

// --- Ending ----------------------------------------------------------------------

void GrpcStream::Refuse(grpc::Status status) {
  if (answer_.Answered()) return;
  StopWaiting(CallSlots::Leaving::kGone);
  if (state_ != State::kRunning) state_ = State::kRefused;
  if (auto runner = Runner()) runner->Cancel();  // its own status no longer counts
  reader_.Drop();
  answer_.Finish(std::move(status));
}

void GrpcStream::OnClosed() {
  if (answer_.Closed()) return;
  // Out of line at once, so that it takes nobody's place; it stays Queued().
  LeaveLine(CallSlots::Leaving::kGone);
  reader_.Drop();  // acknowledges what is held, while the sink is still there
  answer_.Close();
  if (auto runner = Runner()) runner->OnClosed();
}

}  // namespace fendal::net
