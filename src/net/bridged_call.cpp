#include "net/bridged_call.h"

#include <grpc/slice.h>

#include <boost/asio/post.hpp>

#include "log/logger.h"
#include "net/connection.h"
#include "net/grpc_answer_writer.h"
#include "net/handover.h"
#include "net/loop_scheduler.h"
#include "service/grpc_server.h"

namespace fendal::net {

namespace {

// Every call the front lets through finds a server thread.
static_assert(kMaxMongoCalls + kMaxRedisCalls + kMaxMetricsStoreCalls + kMaxStreamingCalls + kMaxReflectionCalls +
                  service::kMaxIdlePollers * service::kMaxServerQueues <
              static_cast<size_t>(service::kMaxServerThreads));

grpc_slice StaticSlice(const std::string& s) { return grpc_slice_from_static_buffer(s.data(), s.size()); }

grpc_op MakeOp(grpc_op_type type) {
  grpc_op op{};
  op.op = type;
  return op;
}

// The message as the call sends it.
ByteBufferHandle ToCall(const grpc::ByteBuffer& message) {
  std::vector<grpc::Slice> slices;
  (void)message.Dump(&slices);
  std::vector<grpc_slice> raw;
  raw.reserve(slices.size());
  for (const grpc::Slice& s : slices) raw.push_back(s.c_slice());
  ByteBufferHandle out(grpc_raw_byte_buffer_create(raw.data(), raw.size()));
  for (grpc_slice& s : raw) grpc_slice_unref(s);
  return out;
}

}  // namespace

std::shared_ptr<BridgedCall> BridgedCall::Start(const std::shared_ptr<GrpcStream>& stream, bool whole,
                                                HeaderList metadata) {
  IoThread& io = stream->Io();
  if (!io.channel) {
    stream->CannotRun("no gRPC server behind this port");
    return nullptr;
  }
  // The time it waited in line counts against its deadline.
  const auto timeout = stream->TimeLeft();
  CallHandle handle = io.channel->NewCall(stream->Method(), timeout ? &*timeout : nullptr);
  if (!handle) {
    stream->CannotRun();
    return nullptr;
  }
  std::shared_ptr<BridgedCall> call(new BridgedCall(stream, std::move(handle), whole, std::move(metadata)));
  call->Begin();
  return call;
}

BridgedCall::BridgedCall(std::shared_ptr<GrpcStream> stream, CallHandle call, bool whole, HeaderList metadata)
    : stream_(std::move(stream)), call_(std::move(call)), whole_(whole), metadata_(std::move(metadata)) {}

BridgedCall::~BridgedCall() {
  if (outgoing_reserved_) stream_->Conn().Unreserve(outgoing_reserved_);
  hold_.Withdraw();
  if (received_) grpc_byte_buffer_destroy(received_);
  grpc_metadata_array_destroy(&initial_metadata_);
  grpc_metadata_array_destroy(&trailing_metadata_);
  grpc_slice_unref(status_details_);
  CallStart mark;
  outgoing_.reset();
  call_.reset();
}

void BridgedCall::Begin() {
  // The handler that serves the call keeps its slot until it returns.
  hold_ = CallHolds::Offer(stream_->Slot());
  metadata_.emplace_back(kCallHoldKey, hold_.Token());
  for (const auto& [name, value] : metadata_) {
    grpc_metadata md{};
    md.key = StaticSlice(name);
    md.value = StaticSlice(value);
    send_metadata_.push_back(md);
  }
  self_ = shared_from_this();
  if (whole_) {
    // One batch carries the call: its metadata, its message and the end of
    // the client's side out, the server's metadata, answer and status back.
    GrpcRequestReader::Message m = stream_->Request().Pop();
    outgoing_reserved_ = m.reserved;
    outgoing_ = ToCall(m.buffer);
    sending_ = Sending::kDone;
    receiving_ = Receiving::kDone;
    finishing_ = Finishing::kAsked;
    grpc_op ops[6] = {MakeOp(GRPC_OP_SEND_INITIAL_METADATA), MakeOp(GRPC_OP_SEND_MESSAGE),
                      MakeOp(GRPC_OP_SEND_CLOSE_FROM_CLIENT),   MakeOp(GRPC_OP_RECV_INITIAL_METADATA),
                      MakeOp(GRPC_OP_RECV_MESSAGE),             MakeOp(GRPC_OP_RECV_STATUS_ON_CLIENT)};
    ops[0].data.send_initial_metadata.count = send_metadata_.size();
    ops[0].data.send_initial_metadata.metadata = send_metadata_.data();
    ops[1].data.send_message.send_message = outgoing_.get();
    ops[3].data.recv_initial_metadata.recv_initial_metadata = &initial_metadata_;
    ops[4].data.recv_message.recv_message = &received_;
    ops[5].data.recv_status_on_client = {&trailing_metadata_, &status_code_, &status_details_, nullptr};
    StartBatch(ops, std::size(ops), finish_tag_);
    return;
  }
  // The call's metadata goes out with its first message (or its
  // half-close), so the server sees no call that the client has not sent
  // into yet.
  grpc_op op = MakeOp(GRPC_OP_RECV_INITIAL_METADATA);
  op.data.recv_initial_metadata.recv_initial_metadata = &initial_metadata_;
  StartBatch(&op, 1, meta_tag_);
  PumpWrites();
}

void BridgedCall::StartBatch(const grpc_op* ops, size_t n, OpTag& tag) {
  ++outstanding_;
  grpc_call_error rv;
  {
    CallStart mark;
    HandOver(&tag);
    rv = grpc_call_start_batch(call_.get(), ops, n, &tag, nullptr);
  }
  if (rv != GRPC_CALL_OK) PostOp(tag.op, false);  // nothing will complete it: it fails, as the next event
}

void BridgedCall::PostOp(Op op, bool ok) {
  BridgedCall* c = this;  // kept by self_ while the operation is outstanding
  boost::asio::post(stream_->Io().io, [c, op, ok] { c->OnOp(op, ok, {}); });
}

void BridgedCall::PumpWrites() {
  if ((sending_ != Sending::kNothing && sending_ != Sending::kIdle) || finishing_ != Finishing::kNo) return;
  GrpcRequestReader& request = stream_->Request();
  const bool all_in = request.AllIn();
  if (!request.HasMessage() && !all_in) return;
  grpc_op ops[3];
  size_t n = 0;
  if (sending_ == Sending::kNothing) {
    ops[n] = MakeOp(GRPC_OP_SEND_INITIAL_METADATA);
    ops[n].data.send_initial_metadata.count = send_metadata_.size();
    ops[n++].data.send_initial_metadata.metadata = send_metadata_.data();
  }
  const bool message = request.HasMessage();
  if (message) {
    GrpcRequestReader::Message m = request.Pop();
    outgoing_reserved_ = m.reserved;
    outgoing_ = ToCall(m.buffer);
    ops[n] = MakeOp(GRPC_OP_SEND_MESSAGE);
    ops[n++].data.send_message.send_message = outgoing_.get();
  }
  sending_ = Sending::kWriting;
  if (all_in && !request.HasMessage()) {
    ops[n++] = MakeOp(GRPC_OP_SEND_CLOSE_FROM_CLIENT);
    sending_ = Sending::kLast;
  }
  StartBatch(ops, n, write_tag_);
  if (message) request.TakeHeld();  // room for the next message
}

void BridgedCall::PumpReads() {
  if (receiving_ != Receiving::kIdle || finishing_ != Finishing::kNo) return;
  if (stream_->Answer().Pending() >= kStreamOutputBytes) return;
  receiving_ = Receiving::kReading;
  grpc_op op = MakeOp(GRPC_OP_RECV_MESSAGE);
  op.data.recv_message.recv_message = &received_;
  StartBatch(&op, 1, read_tag_);
}

void BridgedCall::IssueFinish() {
  if (finishing_ != Finishing::kNo) return;
  finishing_ = Finishing::kAsked;
  grpc_op op = MakeOp(GRPC_OP_RECV_STATUS_ON_CLIENT);
  op.data.recv_status_on_client = {&trailing_metadata_, &status_code_, &status_details_, nullptr};
  StartBatch(&op, 1, finish_tag_);
}

void BridgedCall::Cancel() {
  if (finishing_ == Finishing::kDone) return;
  CallStart mark;
  grpc_call_cancel(call_.get(), nullptr);
}

void BridgedCall::OnClosed() {
  if (finishing_ == Finishing::kDone) return;
  Cancel();
  // Nothing may be outstanding that would ask for the status later.
  if (receiving_ == Receiving::kIdle || receiving_ == Receiving::kDone) IssueFinish();
}

void BridgedCall::OnCompletion(grpc_completion_queue_functor* tag, int ok) {
  TakeOver(tag);
  auto* t = static_cast<OpTag*>(tag);
  BridgedCall* c = t->call;
  // Inside one of the front's own batch starts, whose thread may hold the
  // lock, or while another thread holds it: the loop takes the event from
  // here, rather than this thread wait.
  std::unique_lock<std::mutex> lock;
  if (!CallStart::Active()) lock = c->stream_->Conn().TryLock();
  if (!lock.owns_lock()) {
    c->PostOp(t->op, ok != 0);
    return;
  }
  try {
    c->OnOp(t->op, ok != 0, std::move(lock));
  } catch (const std::exception& e) {
    // The thread is gRPC's: nothing may escape into it.
    log::Root().WithField("error", e.what()).Error("Front gRPC event failure");
  }
}

void BridgedCall::OnOp(Op op, bool ok, std::unique_lock<std::mutex> lock) {
  std::shared_ptr<BridgedCall> keep;  // released after the lock
  Connection& conn = stream_->Conn();
  const bool posted = !lock.owns_lock();
  if (posted) lock = conn.Lock();
  GrpcAnswerWriter& answer = stream_->Answer();
  --outstanding_;
  switch (op) {
    case Op::Meta:
      receiving_ = Receiving::kIdle;
      if (ok && !answer.Closed()) {
        HeaderList fields;
        AppendMetadataFields(fields, initial_metadata_);
        answer.Open(fields);
      } else {
        IssueFinish();
      }
      break;
    case Op::Read: {
      receiving_ = Receiving::kIdle;
      ByteBufferHandle message(std::exchange(received_, nullptr));
      if (ok && message && !answer.Closed()) {
        // The next read goes out first, so the server's next write finds it
        // waiting while this message is sent on.
        PumpReads();
        answer.Append(FramedMessage(message.get()));
      } else {
        receiving_ = Receiving::kDone;
        IssueFinish();
      }
      break;
    }
    case Op::Write:
      sending_ = !ok ? Sending::kFailed : sending_ == Sending::kLast ? Sending::kDone : Sending::kIdle;
      outgoing_.reset();
      if (outgoing_reserved_) conn.Unreserve(std::exchange(outgoing_reserved_, 0));
      // The call is over for the server: what the client still sends goes nowhere.
      if (!ok) stream_->Request().Drop();
      break;
    case Op::Finish:
      finishing_ = Finishing::kDone;
      if (outgoing_reserved_ && sending_ != Sending::kWriting && sending_ != Sending::kLast)
        conn.Unreserve(std::exchange(outgoing_reserved_, 0));
      hold_.Withdraw();
      OnFinished();
      break;
  }
  if (finishing_ != Finishing::kDone) {
    PumpWrites();
    PumpReads();
  }
  if (outstanding_ == 0 && finishing_ == Finishing::kDone) keep = std::move(self_);
  // The end of a call goes out at once, unless the loop is about to write
  // anyway; messages, window updates and events handed to the loop join
  // whatever else it writes on its next turn.
  if (op == Op::Finish && !posted) conn.Flush();
  else conn.PumpSoon();
  lock.unlock();
}

void BridgedCall::OnFinished() {
  if (!stream_->Answering()) return;  // the front had answered already
  GrpcAnswerWriter& answer = stream_->Answer();
  std::string details;
  for (size_t i = 0; i < trailing_metadata_.count; ++i)
    if (SliceView(trailing_metadata_.metadata[i].key) == "grpc-status-details-bin")
      details = SliceView(trailing_metadata_.metadata[i].value);
  grpc::Status status(static_cast<grpc::StatusCode>(status_code_), std::string(SliceView(status_details_)),
                      std::move(details));
  HeaderList trailing, initial;
  AppendMetadataFields(trailing, trailing_metadata_);
  if (whole_) {
    ByteBufferHandle message(std::exchange(received_, nullptr));
    if (status.ok() && !message) status = NoMessageForUnary();
    if (status.ok() && !answer.Hold(grpc_byte_buffer_length(message.get()))) status = NoRoomForAnswer();
    if (status.ok()) answer.Append(FramedMessage(message.get()));
    // Headers of their own when there is a message or initial metadata to
    // carry; the status follows as trailers.
    AppendMetadataFields(initial, initial_metadata_);
  }
  answer.Finish(std::move(status), std::move(trailing), initial);
}

}  // namespace fendal::net
