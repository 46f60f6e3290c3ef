#include "net/direct_stream.h"

#include <grpcpp/impl/codegen/proto_utils.h>

#include <boost/asio/post.hpp>

#include "net/connection.h"
#include "net/front_core.h"
#include "net/grpc_answer_writer.h"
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
    : stream_(std::move(stream)),
      cancel_(std::move(cancel)),
      ctx_(std::move(ctx)),
      metadata_(std::move(metadata)),
      flow_(ctx_) {}

Error DirectStream::Send(const google::protobuf::MessageLite& msg) {
  std::string framed(kGrpcPrefixBytes, '\0');
  if (!msg.AppendToString(&framed)) return Error::Status(code::kInternal, "Failed to serialize message");
  FillGrpcPrefix(framed);
  bool flush = false;
  Error err = flow_.Send(framed.size(), [&](Outbox& out) {
    if (out.pending.empty()) out.pending = std::move(framed);
    else out.pending.append(framed);
    flush = !std::exchange(out.flush_scheduled, true);
  });
  if (flush) Flush();
  return err;
}

bool DirectStream::Full() const { return flow_.Full(); }

void DirectStream::WhenRoom(std::function<void()> room) { flow_.WhenRoom(std::move(room)); }

void DirectStream::OnCancel(std::function<void()> ended) { flow_.OnCancel(std::move(ended)); }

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
  bool flush = false;
  flow_.Finish([&](Outbox& out, const Flow::State& state) {
    if (state.over) return;  // nobody is there to be told
    out.status = std::move(status);
    flush = !std::exchange(out.flush_scheduled, true);
  });
  if (flush) Flush();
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
  flow_.With([&](Outbox& out, const Flow::State&) {
    bytes.swap(out.pending);
    status.swap(out.status);
    out.flush_scheduled = false;
  });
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
  if (auto room = flow_.Taken(n)) Post(std::move(room));
}

void DirectStream::Cancel() {
  if (ended_) return;
  cancel_.Cancel();
  read_cv_.notify_all();
  Over();
}

void DirectStream::Over() {
  Flow::Ended ended = flow_.Over();
  // Not here: the lock of the connection is held.
  if (ended.ended) Post(std::move(ended.ended));
  if (ended.room) Post(std::move(ended.room));
}

void DirectStream::Post(std::function<void()> f) { boost::asio::post(stream_->Io().io, std::move(f)); }

}  // namespace fendal::net
