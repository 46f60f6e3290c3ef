#include "net/direct_stream.h"

#include <grpcpp/impl/codegen/proto_utils.h>

#include <boost/asio/post.hpp>

#include "net/connection.h"
#include "net/front_core.h"
#include "net/grpc_answer_writer.h"
#include "service/grpc_stream_calls.h"
#include "util/before_blocking.h"
#include "util/status_code.h"

namespace fendal::net {

std::shared_ptr<DirectStream> DirectStream::Start(const std::shared_ptr<GrpcStream>& stream,
                                                  const service::DirectCalls::Stream& method, HeaderList metadata) {
  Context cancel = Context::Background().WithCancel();
  Context ctx = cancel;
  stream->ArmDeadline(&ctx);
  grpc::ByteBuffer request;
  if (!method.client_streaming) {
    GrpcRequestReader& reader = stream->Request();
    GrpcRequestReader::Message m = reader.Pop();
    if (m.reserved) stream->Conn().Unreserve(m.reserved);
    request = std::move(m.buffer);
    reader.Drop();  // what else the client sends goes nowhere
  }
  auto call = std::make_shared<DirectStream>(stream, std::move(cancel), std::move(ctx), std::move(metadata));
  FrontCore& core = stream->Core();
  const service::DirectCalls* direct = core.direct;
  auto start = [direct, &method, call, slot = stream->Slot(), request = std::move(request)]() mutable {
    direct->Start(method, call, &request);
  };
  // A stream that waits starts on the loop, after this event and without the
  // connection's lock; a transfer gets a thread, and keeps its slot until its
  // handler returns.
  if (!method.transfer) {
    boost::asio::post(stream->Io().io, std::move(start));
    return call;
  }
  if (!core.loops.RunApart(std::move(start))) {
    stream->CannotRun();
    return nullptr;
  }
  return call;
}

DirectStream::DirectStream(std::shared_ptr<GrpcStream> stream, Context cancel, Context ctx, HeaderList metadata)
    : stream_(std::move(stream)), cancel_(std::move(cancel)), ctx_(std::move(ctx)), metadata_(std::move(metadata)) {}

Error DirectStream::Send(const google::protobuf::MessageLite& msg) {
  std::string framed(kGrpcPrefixBytes, '\0');
  if (!msg.AppendToString(&framed)) return Error::Status(code::kInternal, "Failed to serialize message");
  FillGrpcPrefix(framed);
  {
    std::lock_guard lock(mu_);
    if (over_ || finished_) return ErrCanceled;
    if (held_ > service::kMaxStreamHeldBytes) return service::StreamHeldTooLong();
    held_ += framed.size();
    if (pending_.empty()) pending_ = std::move(framed);
    else pending_.append(framed);
    if (std::exchange(flush_scheduled_, true)) return {};
  }
  Flush();
  return {};
}

bool DirectStream::Full() const {
  std::lock_guard lock(mu_);
  return held_ > service::kStreamShareBytes;
}

void DirectStream::WhenRoom(std::function<void()> room) {
  {
    std::lock_guard lock(mu_);
    if (held_ > service::kStreamShareBytes && !over_ && !finished_) {
      room_ = std::move(room);
      return;
    }
  }
  room();
}

void DirectStream::OnCancel(std::function<void()> ended) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    if (!over_) {
      on_cancel_ = std::move(ended);
      return;
    }
  }
  ended();
}

Error DirectStream::Read(google::protobuf::MessageLite* msg) {
  auto message = NextMessage();
  if (!message.ok()) return message.error();
  ::grpc::Status parsed =
      ::grpc::GenericDeserialize<::grpc::ProtoBufferReader, google::protobuf::MessageLite>(&*message, msg);
  if (!parsed.ok()) return Error::Status(parsed.error_code(), parsed.error_message());
  return {};
}

Result<grpc::ByteBuffer> DirectStream::NextMessage() {
  Connection& conn = stream_->Conn();
  auto lock = conn.Lock();
  GrpcRequestReader& request = stream_->Request();
  bool told = false;
  for (;;) {
    if (request.HasMessage()) {
      GrpcRequestReader::Message m = request.Pop();
      if (m.reserved) conn.Unreserve(m.reserved);
      request.TakeHeld();  // room for the next message
      conn.Pump();
      return std::move(m.buffer);
    }
    if (stream_->Answer().Answered()) return ErrCanceled;
    if (stream_->RequestEnded()) return ErrEOF;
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

void DirectStream::Finish(::grpc::Status status) {
  const std::shared_ptr<DirectStream> keep = shared_from_this();  // the callbacks may hold its last owner
  std::function<void()> room, ended;                               // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    room = std::move(room_);
    ended = std::move(on_cancel_);
    if (over_) return;  // nobody is there to be told
    status_ = std::move(status);
    if (std::exchange(flush_scheduled_, true)) return;
  }
  Flush();
}

void DirectStream::Flush() {
  Connection& conn = stream_->Conn();
  // As with the answers of unary calls: a connection busy on another thread
  // takes the output on its loop, in the order it was sent.
  std::unique_lock<std::mutex> lock = conn.TryLock();
  if (!lock.owns_lock()) {
    Post([self = shared_from_this()] {
      Connection& c = self->stream_->Conn();
      auto posted = c.Lock();
      self->FlushLocked();
      c.PumpSoon();
    });
    return;
  }
  FlushLocked();
  conn.Flush();
}

void DirectStream::FlushLocked() {
  std::string bytes;
  std::optional<::grpc::Status> status;
  {
    std::lock_guard lock(mu_);
    bytes.swap(pending_);
    status.swap(status_);
    flush_scheduled_ = false;
  }
  if (!bytes.empty()) Deliver(std::move(bytes));
  if (status) End(std::move(*status));
}

void DirectStream::Deliver(std::string framed) {
  GrpcAnswerWriter& answer = stream_->Answer();
  if (answer.Answered()) return;
  if (!answer.Hold(framed.size())) {
    // The connection holds all it may of what its client has not read.
    stream_->Refuse(NoRoomForAnswer());
    return;
  }
  answer.Append(std::move(framed));
  answer.Open();
}

void DirectStream::End(::grpc::Status status) {
  ended_ = true;
  read_cv_.notify_all();
  if (!stream_->Answering()) return;
  stream_->Request().Drop();  // a client stream may still be sending
  // The messages, then the status as trailers; alone when nothing was sent.
  stream_->Answer().Finish(std::move(status));
}

void DirectStream::OnTaken(size_t n) {
  std::function<void()> room;
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(n, held_);
    if (room_ && held_ <= service::kStreamShareBytes) room = std::move(room_);
  }
  if (room) Post(std::move(room));
}

void DirectStream::Cancel() {
  if (ended_) return;
  cancel_.Cancel();
  read_cv_.notify_all();
  Over();
}

void DirectStream::Over() {
  std::function<void()> ended, room;
  {
    std::lock_guard lock(mu_);
    if (over_) return;
    over_ = true;
    pending_.clear();
    held_ = 0;
    ended = std::move(on_cancel_);
    room = std::move(room_);
  }
  // Not here: the lock of the connection is held.
  if (ended) Post(std::move(ended));
  if (room) Post(std::move(room));
}

void DirectStream::Post(std::function<void()> f) { boost::asio::post(stream_->Io().io, std::move(f)); }

}  // namespace fendal::net
