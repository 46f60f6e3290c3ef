#include "net/direct_stream.h"

#include <grpcpp/impl/codegen/proto_utils.h>

#include <boost/asio/post.hpp>

#include "net/connection.h"
#include "net/grpc_stream.h"
#include "net/grpc_wire.h"
#include "service/grpc_stream_calls.h"
#include "util/status_code.h"

namespace fendal::net {

DirectStream::DirectStream(std::shared_ptr<GrpcStream> stream, Context ctx, HeaderList metadata)
    : stream_(std::move(stream)), ctx_(std::move(ctx)), metadata_(std::move(metadata)) {}

std::optional<std::string_view> DirectStream::Metadata(std::string_view key) const {
  for (const auto& [name, value] : metadata_)
    if (name == key) return std::string_view(value);
  return std::nullopt;
}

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
  auto message = stream_->ReadMessage();
  if (!message.ok()) return message.error();
  ::grpc::Status parsed =
      ::grpc::GenericDeserialize<::grpc::ProtoBufferReader, google::protobuf::MessageLite>(&*message, msg);
  if (!parsed.ok()) return Error::Status(parsed.error_code(), parsed.error_message());
  return {};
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
  if (!bytes.empty()) stream_->AppendStreamOutput(std::move(bytes));
  if (status) stream_->FinishStream(std::move(*status));
}

void DirectStream::Taken(size_t n) {
  std::function<void()> room;
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(n, held_);
    if (room_ && held_ <= service::kStreamShareBytes) room = std::move(room_);
  }
  if (room) Post(std::move(room));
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
