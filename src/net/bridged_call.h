#pragma once
// A call that the process's own gRPC server serves (reflection, a Store call
// whose request is not one whole message as it starts), bridged through the front's
// CallChannel: messages pass as they are (their length prefixes taken off
// and put back), request headers become call metadata, "grpc-timeout" the
// call's deadline, a reset or closed stream its cancellation, and the
// server's metadata, status and trailers go back as the answer's headers and
// trailers. Its completions arrive on whichever thread completes them (see
// CallChannel); with the connection's lock held, or else handed to the loop.
// Towards the client, the next message is read from the call only while
// little is waiting to be sent, so a slow reader holds the server's writer
// back. The handler that serves the call takes its slot (util/call_holds.h)
// and keeps it until it returns. The call keeps itself, and its stream, until
// it has finished and none of its operations is outstanding.
#include <grpc/grpc.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

#include "net/call_channel.h"
#include "net/grpc_stream.h"
#include "net/grpc_wire.h"
#include "util/call_holds.h"

namespace fendal::net {

class BridgedCall final : public CallRunner, public std::enable_shared_from_this<BridgedCall> {
 public:
  // With the connection's lock: starts a call of `stream`'s method on its
  // loop's channel, with `metadata`; `whole`: the request is one message,
  // all here, and one batch carries the call. Null, the stream refused, when
  // the server cannot take it.
  static std::shared_ptr<BridgedCall> Start(const std::shared_ptr<GrpcStream>& stream, bool whole,
                                            HeaderList metadata);
  ~BridgedCall();
  BridgedCall(const BridgedCall&) = delete;
  BridgedCall& operator=(const BridgedCall&) = delete;

  void OnRequest() override { PumpWrites(); }
  void OnTaken(size_t) override { PumpReads(); }
  void Cancel() override;
  void OnClosed() override;

  // Every completion of the call's operations arrives here.
  static void OnCompletion(grpc_completion_queue_functor* tag, int ok);

 private:
  enum class Op { Meta, Read, Write, Finish };
  struct OpTag : grpc_completion_queue_functor {
    // Inlineable: run by the thread that completes the operation.
    OpTag(BridgedCall* c, Op o)
        : grpc_completion_queue_functor{&BridgedCall::OnCompletion, 1, 0, nullptr}, call(c), op(o) {}
    BridgedCall* call;
    Op op;
  };
  // The request's way to the server.
  enum class Sending {
    kNothing,  // the call's metadata has not gone yet
    kIdle,
    kWriting,
    kLast,  // the write that ends the client's side
    kDone,  // the client's side is ended
    kFailed,
  };
  // The answer's way back.
  enum class Receiving {
    kHeaders,  // waiting for the server's initial metadata
    kIdle,
    kReading,
    kDone,
  };
  enum class Finishing { kNo, kAsked, kDone };

  BridgedCall(std::shared_ptr<GrpcStream> stream, CallHandle call, bool whole, HeaderList metadata);
  void Begin();

  // With the lock given, or (for an event handed to the loop) taken here.
  void OnOp(Op op, bool ok, std::unique_lock<std::mutex> lock);
  void PostOp(Op op, bool ok);
  // Starts a batch of operations that reports to `tag`.
  void StartBatch(const grpc_op* ops, size_t n, OpTag& tag);
  void PumpWrites();
  void PumpReads();
  void IssueFinish();
  void OnFinished();

  const std::shared_ptr<GrpcStream> stream_;
  CallHandle call_;
  const bool whole_;
  HeaderList metadata_;
  std::vector<grpc_metadata> send_metadata_;  // refers to metadata_
  CallHolds::Offer hold_;                     // the slot offered to the server's handler
  Sending sending_ = Sending::kNothing;
  Receiving receiving_ = Receiving::kHeaders;
  Finishing finishing_ = Finishing::kNo;
  int outstanding_ = 0;
  std::shared_ptr<BridgedCall> self_;  // until it has finished and nothing is outstanding

  // What the operations send and fill in.
  ByteBufferHandle outgoing_;    // the message being written
  size_t outgoing_reserved_ = 0;  // its request bytes, held until it is written
  grpc_byte_buffer* received_ = nullptr;
  grpc_metadata_array initial_metadata_{};
  grpc_metadata_array trailing_metadata_{};
  grpc_status_code status_code_ = GRPC_STATUS_UNKNOWN;
  grpc_slice status_details_{};
  OpTag meta_tag_{this, Op::Meta}, read_tag_{this, Op::Read}, write_tag_{this, Op::Write},
      finish_tag_{this, Op::Finish};
};

}  // namespace fendal::net
