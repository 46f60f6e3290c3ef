#pragma once
// One gRPC call carried by one HTTP/2 stream. The request side is a
// GrpcRequestReader (messages cut from DATA, flow control towards the
// client), the wire's texts and header sets are net/grpc_wire.h; this class
// starts the call and answers it, in one of two ways.
//
// A Store call is served by the front itself (service/direct_calls.h), once
// its request is whole (a compressed one inflated): a unary handler runs on
// the thread that read it, once that thread has handed its event loop to
// another, when no other call of the loop is running, else on a thread of its
// own (RunIo in front.cpp; Noop, which touches no store, runs at once on the
// loop); a stream's handler gets the call as a DirectStream
// (net/direct_stream.h) and is started on the loop (one that waits, and so
// holds no thread) or on a thread of its own (a file transfer). The deadline
// is a timer of the loop, and a reset or closed stream cancels the handler's
// context at once.
//
// Every other call (reflection, a unary call whose client sent more than one
// message) is bridged to the in-process gRPC server through the front's
// CallChannel: messages pass as they are (their length prefixes taken off and
// put back), request headers become call metadata, "grpc-timeout" the call's
// deadline, a reset or closed stream its cancellation, and the server's
// metadata, status and trailers go back as HTTP/2 headers and trailers. Its
// completions arrive on whichever thread completes them. Towards the client,
// the next message is read from the call only while little is waiting to be
// sent, so a slow reader holds the server's writer back.
//
// Limits: a call starts only once its first message is complete (or the
// client has ended its side), so a half-open stream costs no thread; every
// call takes a slot of its kind (CallSlots) first, which the handler serving
// it keeps until it returns (a Store stream that waits, and so holds no
// thread, takes none).
//
// Locking: RunDirect, RunDirectOn and ReadMessage run without the
// connection's lock; OnSlot, OnDeadline and the events handed to the loop
// (OnOp, OnDirectDone) take it; everything else runs with it held.
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/budgets.h"
#include "net/call_channel.h"
#include "net/grpc_request_reader.h"
#include "net/grpc_wire.h"
#include "net/limits.h"
#include "net/router.h"
#include "service/direct_calls.h"
#include "util/context.h"
#include "util/executor.h"

namespace fendal::net {

class Connection;
struct FrontCore;
struct IoThread;

// What a gRPC call needs of the HTTP/2 session that carries its stream.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Acknowledges received bytes (flow control).
  virtual void Consume(int32_t stream_id, size_t n) = 0;
  // The response's headers; with a body, its DATA is read from Provide().
  virtual void SubmitResponse(int32_t stream_id, const HeaderList& headers, bool with_body) = 0;
  virtual void ResumeData(int32_t stream_id) = 0;
  // Only from within Provide(), after the last DATA.
  virtual void SubmitTrailers(int32_t stream_id, const HeaderList& trailers) = 0;
};

// How a method exchanges messages, from the descriptors of the services
// linked into the process; Unknown for a name no service has.
enum class CallShape { Unary, ServerStreaming, ClientStreaming, BidiStreaming, Unknown };
CallShape ShapeOf(std::string_view path);

class DirectStream;

class GrpcStream : public std::enable_shared_from_this<GrpcStream>, private GrpcRequestReader::Host {
 public:
  // A stream whose request headers are complete. `headers` are the regular
  // header fields, names in lower case.
  static std::shared_ptr<GrpcStream> New(Connection& conn, StreamSink* sink, int32_t stream_id, std::string path,
                                         std::string_view http_method, const HeaderList& headers);
  ~GrpcStream();
  GrpcStream(const GrpcStream&) = delete;
  GrpcStream& operator=(const GrpcStream&) = delete;

  void OnData(const uint8_t* data, size_t len);
  void OnRemoteClose();
  // The end of a read: starts the call once it can start.
  void OnBatchEnd();
  // The nghttp2 data source of the response body.
  ssize_t Provide(uint8_t* buf, size_t len, uint32_t* flags);
  // The HTTP/2 stream has closed (answered, reset by the client, or its
  // connection went away): cancels the call if it is still running.
  void OnClosed();
  // Whether the call has started (or been answered by the front), and its
  // time limit from "grpc-timeout".
  bool Begun() const { return started_ || answered_; }
  const std::optional<std::chrono::nanoseconds>& Timeout() const { return timeout_; }
  // Whether the response body has bytes or trailers waiting for the client's
  // flow-control window.
  bool HasOutput() const { return headers_submitted_ && (OutputPending() > 0 || (answered_ && !trailers_sent_)); }

  // Ends the call with `code` unless it is answered already: its handler is
  // cancelled, and the status goes out after what was sent so far.
  void Refuse(grpc::StatusCode code, std::string message);
  void Refuse(grpc::Status status) override;

  // Every completion of the call's operations arrives here.
  static void OnCompletion(grpc_completion_queue_functor* tag, int ok);

  // Without the lock: runs the handler of a call the front serves itself
  // (started by its loop's event) on this thread, and answers.
  void RunDirect();
  // The same on a thread of its own; refused when none can take it.
  void RunDirectOn(Executor& threads);

 private:
  friend class DirectStream;
  enum class Op { Meta, Read, Write, Finish };
  struct OpTag : grpc_completion_queue_functor {
    // Inlineable: run by the thread that completes the operation.
    OpTag(GrpcStream* s, Op o)
        : grpc_completion_queue_functor{&GrpcStream::OnCompletion, 1, 0, nullptr}, stream(s), op(o) {}
    GrpcStream* stream;
    Op op;
  };

  GrpcStream(Connection& conn, StreamSink* sink, int32_t stream_id, std::string path);

  // With the lock given, or (for an event handed to the I/O thread) taken here.
  void OnOp(Op op, bool ok, std::unique_lock<std::mutex> lock);
  void PostOp(Op op, bool ok);
  // Starts a batch of operations that reports to `tag`.
  void StartBatch(const grpc_op* ops, size_t n, OpTag& tag);
  // The message as the call sends it.
  static ByteBufferHandle ToCall(const grpc::ByteBuffer& message);
  // The request reader's host.
  void Acknowledge(size_t n) override;
  bool Reserve(size_t n) override;
  void Unreserve(size_t n) override;
  void OnMessage() override;
  void MaybeStart();
  // A slot came, or the wait for one ended first.
  void OnSlot(bool granted);
  void Start();
  // The whole request is here, in one message, as a unary call carries it.
  bool RequestComplete() const;
  // Starts the call's handler (the front serves it itself).
  void StartDirect();
  // No thread could take the handler.
  void RefuseDirect();
  // The handler has answered: with the lock given, or (handed to the I/O
  // thread) taken here.
  void OnDirectDone(::grpc::Status status, std::string reply, std::unique_lock<std::mutex> lock);
  void FinishDirect(::grpc::Status status, std::string reply);
  void OnDeadline();
  // The deadline of a call the front serves itself, as a timer of the loop.
  void ArmDeadline(Context* ctx);
  // A streaming call the front serves itself: its one request is here (a
  // client stream's handler starts at once).
  bool StreamRequestReady() const;
  void StartDirectStream();
  // What the handler sent, and the status it finished with.
  void AppendStreamOutput(std::string framed);
  void FinishStream(::grpc::Status status);
  // Without the lock: the next message of a client stream, waited for;
  // ErrEOF once the client ended its side, ErrCanceled once the call is over.
  Result<::grpc::ByteBuffer> ReadMessage();
  Connection& Conn() { return *conn_; }
  IoThread& Io() { return io_; }
  void PumpWrites();
  void PumpReads();
  void IssueFinish();
  void Cancel();
  // The response headers with the server's initial metadata; `final`: the
  // call has finished and its status follows them.
  void SendHeaders(bool final);
  void AppendMessage(grpc_byte_buffer* buffer);
  // `framed`: a message after 5 bytes of room for its length prefix.
  void AppendFramed(std::string framed);
  void OnCallFinished();
  void Respond();
  // The front's own answer: an HTTP status, or a gRPC status.
  void RespondHttp(int status);
  void ReleaseSlot();
  // A unary answer of `n` bytes held until its client reads it; false when
  // its connection has no room for it. ReleaseAnswer gives back as it leaves.
  bool HoldAnswer(size_t n);
  void ReleaseAnswer(size_t n);
  size_t OutputPending() const { return out_.size() - out_pos_; }

  std::shared_ptr<Connection> conn_;
  FrontCore& core_;
  IoThread& io_;
  StreamSink* sink_;
  const int32_t id_;
  const std::string method_;
  CallShape shape_ = CallShape::Unknown;
  CallClass class_ = CallClass::Streaming;
  HeaderList metadata_;
  std::optional<std::chrono::nanoseconds> timeout_;
  GrpcRequestReader reader_;

  // The call, and what its operations fill in.
  CallHandle call_;
  bool unary_ = false;  // one batch carries the whole call
  std::vector<grpc_metadata> send_metadata_;  // refers to metadata_
  bool metadata_sent_ = false;
  ByteBufferHandle sending_;  // the message being written
  size_t call_reserved_ = 0;  // request bytes the call holds
  grpc_byte_buffer* received_ = nullptr;
  grpc_metadata_array initial_metadata_{};
  grpc_metadata_array trailing_metadata_{};
  grpc_status_code status_code_ = GRPC_STATUS_UNKNOWN;
  grpc_slice status_details_{};
  OpTag meta_tag_{this, Op::Meta}, read_tag_{this, Op::Read}, write_tag_{this, Op::Write},
      finish_tag_{this, Op::Finish};
  int outstanding_ = 0;
  std::shared_ptr<GrpcStream> self_;  // while operations are outstanding
  bool waiting_slot_ = false;
  std::shared_ptr<void> slot_;  // CallSlots::Hold
  uint64_t hold_token_ = 0;     // the slot offered to the handler
  bool started_ = false;
  bool meta_done_ = false;
  bool read_pending_ = false;
  bool reads_done_ = false;
  bool write_pending_ = false;
  bool writes_failed_ = false;
  bool writes_done_ = false;
  bool finish_issued_ = false;
  bool finish_done_ = false;

  // A call the front serves itself.
  service::DirectCalls::Method direct_method_ = nullptr;
  bool direct_ = false;
  bool direct_done_ = false;  // the handler has returned
  Context direct_ctx_;        // the handler's; cancelled with the call
  // Given to the handler's thread: the call as it sees it, its request, and
  // the slot it keeps until it returns, whenever the call ends.
  std::unique_ptr<service::CallInfo> direct_call_;
  grpc::ByteBuffer direct_request_;
  std::shared_ptr<void> direct_slot_;
  bool counted_ = false;  // in its loop's IoThread::running
  std::unique_ptr<boost::asio::steady_timer> deadline_timer_;
  // A streaming call the front serves itself: its method, the call its
  // handler holds, and, for a client stream, the wait of its reader (on the
  // connection's lock) and whether the read that ended the client's side is
  // done (a reset that came with the end is seen first).
  const service::DirectCalls::Stream* direct_stream_ = nullptr;
  std::weak_ptr<DirectStream> stream_call_;
  std::condition_variable read_cv_;
  bool input_ended_ = false;

  // Response side.
  std::string out_;
  size_t out_pos_ = 0;
  size_t answer_reserved_ = 0;  // of out_, reserved on the connection
  bool headers_submitted_ = false;
  bool answered_ = false;     // the final status is known
  bool trailers_sent_ = false;
  grpc::Status final_status_;
  HeaderList final_metadata_;  // the server's trailing metadata
  bool closed_ = false;
};

}  // namespace fendal::net
