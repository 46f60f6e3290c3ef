#pragma once
// The streaming calls of gRPC's own (synchronous) server as StreamCalls, so
// that the handlers the front serves directly answer through it alike. The
// server gives each call a thread of its own, which a call's messages are
// written on: as a blocking handler (a download) sends them, or, for a handler
// that returned at once and sends from other threads, by Serve() until the
// handler finishes the call.
#include <grpcpp/grpcpp.h>

#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "service/server_call_info.h"
#include "service/stream_call.h"
#include "service/stream_flow.h"
#include "util/before_blocking.h"
#include "util/status_code.h"

namespace fendal::service {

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
      : GrpcCallBase(call, watcher), writer_(writer), queued_(queued), flow_(ctx()) {}

  Error Send(const google::protobuf::MessageLite& msg) override {
    const auto& response = static_cast<const Response&>(msg);
    if (!queued_) {
      if (call_->IsCancelled() || !writer_->Write(response)) return ErrCanceled;
      return {};
    }
    return flow_.Send(response.ByteSizeLong(), [&](Outbox& out) { out.queue.push_back(response); });
  }
  bool Full() const override { return flow_.Full(); }
  void WhenRoom(std::function<void()> room) override { flow_.WhenRoom(std::move(room)); }
  void OnCancel(std::function<void()> ended) override { flow_.OnCancel(std::move(ended)); }
  Error Read(google::protobuf::MessageLite*) override { return ErrEOF; }
  void Finish(::grpc::Status status) override {
    flow_.Finish([&](Outbox& out, const Flow::State&) { out.status = std::move(status); });
  }

  // Writes what the handler sends until it finishes the call; that status.
  ::grpc::Status Serve() {
    // The watcher cancels the context once the client has gone.
    fendal::OnCancel wake(ctx(), [this] { flow_.Wake(); });
    BeforeBlocking();
    for (;;) {
      std::optional<Response> next;
      bool finished = false;
      flow_.Wait([&](Outbox& out, const Flow::State& state) {
        if (!out.queue.empty()) {
          next.emplace(std::move(out.queue.front()));
          out.queue.pop_front();
          return true;
        }
        finished = state.finished;
        return state.finished || (!state.over && ctx().Done());
      });
      if (next) {
        const bool written = !call_->IsCancelled() && writer_->Write(*next);
        if (!written) flow_.Over().Run();
        else if (auto room = flow_.Taken(next->ByteSizeLong())) room();
        continue;
      }
      // The status was set before the call finished, and is not set again.
      if (finished) return flow_.With([](Outbox& out, const Flow::State&) { return out.status; });
      // The call is over for the client: nothing more goes out, and the
      // handler is told.
      flow_.Over().Run();
    }
  }

 private:
  struct Outbox {
    std::deque<Response> queue;
    ::grpc::Status status;  // Finish's
    void Clear() { queue.clear(); }
  };
  using Flow = StreamFlow<Outbox>;

  ::grpc::ServerWriter<Response>* writer_;
  const bool queued_;
  Flow flow_;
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
