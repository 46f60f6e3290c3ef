/*
 * Takes one unary call from its buffered request to its answer. Start hands the call to the
 * scheduler for Run, or ends it through Refuse when that fails, while RunHere does the same work
 * inline under the connection's lock. Run holds no lock during the handler, so it carries the
 * status and reply to OnAnswer, which makes sure the lock is held before Answer touches the
 * stream. Both Answer and Refuse go through Returned, which gives back the request's reserved
 * bytes.
 */
#include "net/direct_unary_call.h"

#include <boost/asio/post.hpp>

#include "net/connection.h"
#include "net/front_core.h"
#include "net/grpc_answer_writer.h"

namespace fendal::net {

DirectUnaryCall::DirectUnaryCall(std::shared_ptr<GrpcStream> stream, service::DirectCalls::Method method,
                                 GrpcRequestReader::Message request, HeaderList metadata)
    : stream_(std::move(stream)), method_(method), metadata_(std::move(metadata)),
      cancel_(Context::Background().WithCancel()), ctx_(cancel_), request_(std::move(request.buffer)),
      request_reserved_(request.reserved) {}

// Non-zero only if neither Answer nor Refuse ran, since Returned zeroes the count; the bytes are
// never given back twice.
DirectUnaryCall::~DirectUnaryCall() {
  if (request_reserved_) stream_->Conn().Unreserve(request_reserved_);
}

void DirectUnaryCall::Start() {
  // The deadline and slot are set before the hand-over, because Run may then use them on another
  // thread without the lock.
  stream_->ArmDeadline(&ctx_);
  slot_ = stream_->Slot();
  if (!stream_->Core().loops.Hand(stream_->Io(), shared_from_this())) Refuse();
}

grpc::Status DirectUnaryCall::Handle(std::string* reply, service::Leftovers* left) {
  reply->assign(kGrpcPrefixBytes, '\0');  // room for the length prefix
  return stream_->Core().direct->Run(method_, *this, &request_, reply, left);
}

void DirectUnaryCall::RunHere() {
  std::string reply;
  service::Leftovers left;
  grpc::Status status = Handle(&reply, &left);
  Answer(std::move(status), std::move(reply));
}

void DirectUnaryCall::Run() {
  // Nothing else touches what Start left for the handler's thread.
  std::shared_ptr<void> slot = std::move(slot_);
  std::string reply;
  // Declared first, so that it goes last: after the answer.
  service::Leftovers left;
  grpc::Status status = Handle(&reply, &left);
  request_.Clear();
  slot.reset();
  DoneRunning();
  // As with the channel's completions: a connection busy on another
  // thread takes the answer on its loop.
  std::unique_lock<std::mutex> lock = stream_->Conn().TryLock();
  if (lock.owns_lock()) {
    OnAnswer(std::move(status), std::move(reply), std::move(lock));
    return;
  }
  boost::asio::post(stream_->Io().io,
                    [c = shared_from_this(), status = std::move(status), reply = std::move(reply)]() mutable {
                      c->OnAnswer(std::move(status), std::move(reply), {});
                    });
}

void DirectUnaryCall::Refused() {
  Connection& conn = stream_->Conn();
  auto lock = conn.Lock();
  Refuse();
  conn.Pump();
}

void DirectUnaryCall::OnAnswer(grpc::Status status, std::string reply, std::unique_lock<std::mutex> lock) {
  Connection& conn = stream_->Conn();
  // Must be read before locking: afterwards both cases own the lock.
  const bool posted = !lock.owns_lock();
  if (posted) lock = conn.Lock();
  Answer(std::move(status), std::move(reply));
  if (!posted) conn.Flush();
  else conn.PumpSoon();
}

void DirectUnaryCall::Answer(grpc::Status status, std::string reply) {
  Returned();
  // The call may have ended while the handler ran; its request bytes are already given back by
  // then.
  if (!stream_->Answering()) return;
  GrpcAnswerWriter& answer = stream_->Answer();
  // Only message bytes count: with gRPC's 5-byte prefix, a 105-byte reply holds 100. A failed
  // status reserves nothing.
  if (status.ok() && !answer.Hold(reply.size() - kGrpcPrefixBytes)) status = NoRoomForAnswer();
  if (status.ok()) {
    FillGrpcPrefix(reply);
    answer.Append(std::move(reply));
  }
  // Headers, the message, then the status as trailers; the status alone
  // when there is no message.
  answer.Finish(std::move(status));
}

void DirectUnaryCall::Refuse() {
  DoneRunning();
  slot_.reset();
  Returned();
  stream_->CannotRun();
}

void DirectUnaryCall::Returned() {
  returned_ = true;
  if (request_reserved_) stream_->Conn().Unreserve(std::exchange(request_reserved_, 0));
}

void DirectUnaryCall::Cancel() {
  if (!returned_) cancel_.Cancel();
}

}  // namespace fendal::net
