#pragma once
// The gRPC side of a server stream as the stream components see it.
#include "service/metrics/stream_loop.h"
#include "service/streams.h"

namespace fendal::service {

template <class Reply>
class GrpcReplyWriter final : public metrics::ReplyWriter<Reply> {
 public:
  GrpcReplyWriter(::grpc::ServerContext* ctx, ::grpc::ServerWriter<Reply>* writer) : stream_(ctx, writer) {}
  Error Send(const Reply& reply) override { return stream_.Send(reply); }

 private:
  ServerStream<Reply> stream_;
};

}  // namespace fendal::service
