#pragma once
// The streaming calls of gRPC's own (synchronous) server as StreamCalls, so
// that the handlers the front serves directly answer through it alike. The
// server gives each call a thread of its own, which a call's messages are
// written on: as a blocking handler (a download) sends them, or, for a handler
// that returned at once and sends from other threads, by Serve() until the
// handler finishes the call.
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "service/server_call_info.h"
#include "service/stream_call.h"
#include "util/before_blocking.h"
#include "util/status_code.h"

namespace fendal::service {

// What the messages a client has not read yet may hold of a stream before
// its handler is told to wait (Full), and before a handler that cannot wait
// is refused (Send gives RESOURCE_EXHAUSTED). The same for both transports.
inline constexpr size_t kStreamShareBytes = 256 * 1024;
inline constexpr size_t kMaxStreamHeldBytes = 4 << 20;

Error StreamHeldTooLong();

// A call's context, metadata and cancellation, as the server shows them.
class GrpcCallBase : public StreamCall {
 public:
  GrpcCallBase(::grpc::ServerContext* call, CallWatcher& watcher) : call_(call), info_(call, watcher) {}
  const Context& ctx() const override { return info_.ctx(); }
  std::optional<std::string_view> Metadata(std::string_view key) const override { return info_.Metadata(key); }

 protected:
  ::grpc::ServerContext* call_;
  ServerCallInfo info_;
};

template <class Response>
class GrpcWriterCall final : public GrpcCallBase {
 public:
  // `queued`: the handler sends from other threads, and Serve() writes.
  GrpcWriterCall(::grpc::ServerContext* call, ::grpc::ServerWriter<Response>* writer, CallWatcher& watcher,
                 bool queued)
      : GrpcCallBase(call, watcher), writer_(writer), queued_(queued) {}

  Error Send(const google::protobuf::MessageLite& msg) override {
    const auto& response = static_cast<const Response&>(msg);
    if (!queued_) {
      if (call_->IsCancelled() || !writer_->Write(response)) return ErrCanceled;
      return {};
    }
    std::lock_guard lock(mu_);
    if (over_ || finished_) return ErrCanceled;
    if (held_ > kMaxStreamHeldBytes) return StreamHeldTooLong();
    held_ += response.ByteSizeLong();
    queue_.push_back(response);
    cv_.notify_all();
    return {};
  }
  bool Full() const override {
    std::lock_guard lock(mu_);
    return held_ > kStreamShareBytes;
  }
  void WhenRoom(std::function<void()> room) override {
    {
      std::lock_guard lock(mu_);
      if (held_ > kStreamShareBytes && !over_ && !finished_) {
        room_ = std::move(room);
        return;
      }
    }
    room();
  }
  void OnCancel(std::function<void()> ended) override {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      if (!over_ && !ctx().Done()) {
        on_cancel_ = std::move(ended);
        cv_.notify_all();  // Serve looks at the context from now on
        return;
      }
      over_ = true;
    }
    ended();
  }
  Error Read(google::protobuf::MessageLite*) override { return ErrEOF; }
  void Finish(::grpc::Status status) override {
    std::function<void()> room, ended;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    status_ = std::move(status);
    room = std::move(room_);
    ended = std::move(on_cancel_);
    cv_.notify_all();
  }

  // Writes what the handler sends until it finishes the call; that status.
  ::grpc::Status Serve() {
    // The watcher cancels the context once the client has gone.
    fendal::OnCancel wake(ctx(), [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    BeforeBlocking();
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || finished_ || (!over_ && ctx().Done()); });
      if (!queue_.empty()) {
        Response next = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        const bool written = !call_->IsCancelled() && writer_->Write(next);
        lock.lock();
        held_ -= next.ByteSizeLong();
        if (!written) End(lock);
        else if (room_ && held_ <= kStreamShareBytes) Run(lock, std::exchange(room_, nullptr));
        continue;
      }
      if (finished_) return status_;
      End(lock);
    }
  }

 private:
  // The call is over for the client: nothing more goes out, and the handler
  // is told.
  void End(std::unique_lock<std::mutex>& lock) {
    if (over_) return;
    over_ = true;
    queue_.clear();
    held_ = 0;
    std::function<void()> ended = std::exchange(on_cancel_, nullptr), room = std::exchange(room_, nullptr);
    lock.unlock();
    if (ended) ended();
    if (room) room();
    lock.lock();
  }
  static void Run(std::unique_lock<std::mutex>& lock, std::function<void()> f) {
    lock.unlock();
    f();
    lock.lock();
  }

  ::grpc::ServerWriter<Response>* writer_;
  const bool queued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Response> queue_;
  size_t held_ = 0;
  bool over_ = false;
  bool finished_ = false;
  ::grpc::Status status_;
  std::function<void()> room_, on_cancel_;
};

template <class Request, class Response>
class GrpcReaderCall final : public GrpcCallBase {
 public:
  GrpcReaderCall(::grpc::ServerContext* call, ::grpc::ServerReader<Request>* reader, CallWatcher& watcher)
      : GrpcCallBase(call, watcher), reader_(reader) {}

  Error Read(google::protobuf::MessageLite* msg) override {
    if (reader_->Read(static_cast<Request*>(msg))) return {};
    if (!call_->IsCancelled()) return ErrEOF;
    // Before the watcher's next look: a reset that came with the end of the
    // stream stops what the handler would do next.
    ctx().Cancel();
    return ErrCanceled;
  }
  // The one response, sent with an OK status.
  Error Send(const google::protobuf::MessageLite& msg) override {
    response_ = static_cast<const Response&>(msg);
    return {};
  }
  bool Full() const override { return false; }
  void WhenRoom(std::function<void()> room) override { room(); }
  void OnCancel(std::function<void()> ended) override {
    if (ctx().Done()) ended();
  }
  void Finish(::grpc::Status) override {}

  // The answer of a handler that ended with `status`.
  ::grpc::Status Answer(::grpc::Status status, Response* resp) const {
    if (status.ok() && response_) *resp = *response_;
    return status;
  }

 private:
  ::grpc::ServerReader<Request>* reader_;
  std::optional<Response> response_;
};

}  // namespace fendal::service
