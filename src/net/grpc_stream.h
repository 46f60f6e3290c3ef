#pragma once
// One gRPC call carried by one HTTP/2 stream: its request side (a
// GrpcRequestReader), its answer side (a GrpcAnswerWriter), and, once the
// call has started, the runner that serves it. The stream decides when and
// how a call starts; the wire's texts and header sets are net/grpc_wire.h.
//
// A call starts only once its first message is complete (or the client has
// ended its side), so a half-open stream costs no thread; every call takes
// a slot of its kind (CallSlots) first, which whatever serves it keeps until
// it is done (a Store stream that waits, and so holds no thread, takes none),
// waiting in line for one within its deadline; and none starts while its
// connection holds more unread answers than its share (the connection's
// client must read first). Then, by what it is:
//   - a unary Store call whose one message is here: its handler, in the
//     front (DirectUnaryCall, net/direct_unary_call.h);
//   - a streaming Store call: its handler, over the call as a DirectStream
//     (net/direct_stream.h);
//   - anything else (reflection, a Store call whose request is not one
//     whole message as it starts): the in-process gRPC server, through the
//     front's CallChannel (BridgedCall, net/bridged_call.h).
// A reset or closed stream, or one the front answers itself (a refusal, a
// passed deadline, shutdown), tells its runner at once.
//
// Locking: everything here runs with the connection's lock held, except
// OnSlot and OnDeadline, events of the loop that take it.
//
// Time: a call's deadline runs from when its headers were read, as gRPC's
// server counts it, also while it waits in line.
#include <grpcpp/support/status.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "net/budgets.h"
#include "net/grpc_answer_writer.h"
#include "net/grpc_request_reader.h"
#include "net/grpc_stream_host.h"
#include "net/grpc_wire.h"
#include "service/direct_calls.h"
#include "util/context.h"

namespace fendal::net {

// How a method exchanges messages, from the descriptors of the services
// linked into the process; Unknown for a name no service has.
enum class CallShape { Unary, ServerStreaming, ClientStreaming, BidiStreaming, Unknown };
CallShape ShapeOf(std::string_view path);

// One way of serving a started call. Its stream calls it with the
// connection's lock held, for as long as the runner lives: each runner keeps
// itself (and its stream) while it has work in progress.
class CallRunner {
 public:
  // More of the request is here, or the client ended its side.
  virtual void OnRequest() {}
  // `n` bytes of the answer went to the client.
  virtual void OnTaken(size_t /*n*/) {}
  // The call is over for its client (answered by the front, reset, or its
  // connection gone): whatever still serves it is told.
  virtual void Cancel() = 0;
  // The stream has closed.
  virtual void OnClosed() { Cancel(); }

 protected:
  ~CallRunner() = default;
};

class GrpcStream : public std::enable_shared_from_this<GrpcStream>,
                   private GrpcRequestReader::Host,
                   private GrpcAnswerWriter::Host {
 public:
  // A stream whose request headers are complete, on `host` (its
  // connection), which it keeps while it lives. `headers` are the regular
  // header fields, names in lower case.
  static std::shared_ptr<GrpcStream> New(std::shared_ptr<GrpcStreamHost> host, StreamSink* sink, int32_t stream_id,
                                         std::string path, std::string_view http_method, const HeaderList& headers);
  ~GrpcStream();
  GrpcStream(const GrpcStream&) = delete;
  GrpcStream& operator=(const GrpcStream&) = delete;

  // --- From the HTTP/2 session ------------------------------------------------
  void OnData(const uint8_t* data, size_t len);
  void OnRemoteClose();
  // The end of a read: starts the call once it can start.
  void OnBatchEnd();
  // The client has answered the round trip asked for after its request
  // ended (StreamSink::ConfirmEnd).
  void OnEndConfirmed() { end_ = End::kConfirmed; }
  // The nghttp2 data source of the response body.
  ssize_t Provide(uint8_t* buf, size_t len, uint32_t* flags) { return answer_.Provide(buf, len, flags); }
  // The HTTP/2 stream has closed (answered, reset by the client, or its
  // connection went away): its runner is told.
  void OnClosed();
  // Whether the call has started or been answered by the front, and its
  // time limit from "grpc-timeout".
  bool Begun() const { return state_ == State::kRunning || state_ == State::kRefused; }
  const std::optional<std::chrono::nanoseconds>& Timeout() const { return timeout_; }
  // Whether its request is here and the call waits to start: in line for a
  // slot of its budget, or for its connection's client to read (also after
  // its stream closed, while that is all that happened to it).
  bool Queued() const { return state_ == State::kQueued || state_ == State::kHeldBack; }
  // The connection has room again for the answers of its calls: a call held
  // back for it starts, or waits in line for a slot.
  void OnRoom();
  // Whether the response body has bytes or trailers waiting for the client's
  // flow-control window.
  bool HasOutput() const { return answer_.HasOutput(); }

  // Ends the call with `status` unless it is answered already: its runner
  // is told, and the status goes out after what was sent so far.
  void Refuse(grpc::StatusCode code, std::string message) { Refuse(grpc::Status(code, std::move(message))); }
  void Refuse(grpc::Status status) override;

  // --- For its runners, with the connection's lock held -----------------------
  Connection& Conn() { return host_->Conn(); }
  IoThread& Io() { return io_; }
  FrontCore& Core() { return core_; }
  const std::string& Method() const { return method_; }
  GrpcRequestReader& Request() { return reader_; }
  GrpcAnswerWriter& Answer() { return answer_; }
  // Whether the client has ended its side, seen once the read that carried
  // the end is done, and for a client stream once the client has answered a
  // round trip after it: a reset that came with the end is seen first.
  // (grpc-js cancels an upload with an empty END_STREAM, then RST_STREAM a
  // write later.)
  bool RequestEnded() const { return request_ended_; }
  // The slot the call took; whatever serves the call keeps a copy of its own
  // while it needs one.
  const std::shared_ptr<void>& Slot() const { return slot_; }
  // The deadline from "grpc-timeout", as a timer of the loop that refuses the
  // call when it passes; `ctx` gets it too.
  void ArmDeadline(Context* ctx);
  // What is left of the call's time limit, for gRPC's server (none when the
  // client set none).
  std::optional<std::chrono::nanoseconds> TimeLeft() const;
  // The runner has the call's answer (its handler returned, or gRPC's server
  // finished the call): the deadline's timer and the stream's slot go. False
  // when the answer no longer counts: the call was answered already, or its
  // deadline has passed, and it is answered as the timer answers, whichever
  // of the two comes first.
  bool Answering();
  // Nothing could take the started call (`message` says what): its slot
  // goes, and the client is told to try again.
  void CannotRun(std::string message = "the gRPC server cannot take calls");

 private:
  enum class State {
    kReceiving,  // its request is arriving; nothing is held for it
    kHeldBack,   // its request is here; its connection holds more unread answers than its share
    kQueued,     // its request is here; waiting in line for a slot
    kRunning,    // started: its runner has it
    kRefused,    // answered by the front without being started
  };

  GrpcStream(std::shared_ptr<GrpcStreamHost> host, StreamSink* sink, int32_t stream_id, std::string path);

  // The request reader's and the answer writer's host.
  void Acknowledge(size_t n) override;
  bool Reserve(size_t n) override;
  void Unreserve(size_t n) override;
  bool ReserveAnswer(size_t n) override;
  void UnreserveAnswer(size_t n) override;
  void OnMessage() override {}
  void Taken(size_t n) override;

  void MaybeStart();
  // Takes a slot, or a place in line for one.
  void Admit();
  // The slot it waited in line for.
  void OnSlot();
  // Its wait to start ends when its deadline passes, or after a while when
  // it has none.
  Clock::time_point WaitEnd();
  void ArmWait();
  // It no longer waits to start (a place in line it has goes).
  void StopWaiting(CallSlots::Leaving why);
  void LeaveLine(CallSlots::Leaving why);
  void ArmTimer(Clock::time_point at);
  void Start();
  // The whole request is here, in one message, as a unary call carries it.
  bool RequestComplete() const;
  // A server stream's one request is here, and nothing after it yet; a
  // client stream starts at once.
  bool StreamRequestReady() const;
  void StartDirect();
  void StartDirectStream();
  void StartBridged();
  // The call has started (`direct`: the front runs its handler).
  void Started(bool direct);
  void OnDeadline();
  void ReleaseSlot() { slot_.reset(); }
  std::shared_ptr<CallRunner> Runner() const { return runner_.lock(); }

  std::shared_ptr<GrpcStreamHost> host_;
  FrontCore& core_;
  IoThread& io_;
  const int32_t id_;
  const std::string method_;
  CallShape shape_ = CallShape::Unknown;
  CallClass class_ = CallClass::Streaming;
  // The front's own handler of a Store method, unary or streaming.
  service::DirectCalls::Method direct_method_ = nullptr;
  const service::DirectCalls::Stream* direct_stream_ = nullptr;
  HeaderList metadata_;  // handed to the runner as the call starts
  std::optional<std::chrono::nanoseconds> timeout_;

  GrpcRequestReader reader_;
  GrpcAnswerWriter answer_;
  State state_ = State::kReceiving;
  // The confirmation of a client stream's end.
  enum class End { kNone, kAsked, kConfirmed };
  End end_ = End::kNone;
  bool request_ended_ = false;
  std::shared_ptr<void> slot_;  // CallSlots::Hold
  std::optional<CallSlots::Ticket> ticket_;  // its place in line
  std::weak_ptr<CallRunner> runner_;
  // From "grpc-timeout" as the headers came; none for no time limit.
  std::optional<Context::Clock::time_point> deadline_;
  std::optional<Clock::time_point> wait_end_;  // once it waits to start
  // At the deadline, or at the end of the wait to start.
  std::unique_ptr<boost::asio::steady_timer> deadline_timer_;
};

}  // namespace fendal::net
