#pragma once
// The stream objects of the streaming Store methods. They give the handlers
// the call's context and Send / Recv / SendAndClose with errors that tell why
// a stream stopped: ErrEOF when the client closed its side normally,
// ErrCanceled when the call was cancelled (the client went away or its
// deadline passed), so a handler can end quietly or report as it should.
#include <grpcpp/grpcpp.h>

#include "fendal/store/v1/store_service.grpc.pb.h"
#include "util/error.h"

namespace fendal::service {

// Why a stream operation failed: the call was cancelled, or (for reads) the
// client finished sending.
inline Error StreamStopped(::grpc::ServerContext* ctx, bool reading) {
  if (ctx->IsCancelled()) return ErrCanceled;
  if (reading) return ErrEOF;
  // A write can only fail once the call is over for the client.
  return ErrCanceled;
}

// The stream object of a server-streaming method: one request already read,
// any number of responses.
template <class Response>
class ServerStream {
 public:
  ServerStream(::grpc::ServerContext* ctx, ::grpc::ServerWriter<Response>* writer) : ctx_(ctx), writer_(writer) {}

  ::grpc::ServerContext* Context() const { return ctx_; }

  // Sends one response. ErrCanceled when the call is over for the client.
  Error Send(const Response& msg) {
    if (ctx_->IsCancelled()) return ErrCanceled;
    if (!writer_->Write(msg)) return StreamStopped(ctx_, false);
    return {};
  }

 private:
  ::grpc::ServerContext* ctx_;
  ::grpc::ServerWriter<Response>* writer_;
};

// The stream object of a client-streaming method: any number of requests,
// one response.
template <class Request, class Response>
class ClientStream {
 public:
  ClientStream(::grpc::ServerContext* ctx, ::grpc::ServerReader<Request>* reader, Response* response)
      : ctx_(ctx), reader_(reader), response_(response) {}

  ::grpc::ServerContext* Context() const { return ctx_; }

  // The next request, made new for it. ErrEOF once the client has closed its
  // side (at once when it sent nothing), ErrCanceled when the call was
  // cancelled.
  Result<Request> Recv() {
    Request msg;
    if (!reader_->Read(&msg)) return StreamStopped(ctx_, true);
    return msg;
  }

  // Sets the one response; it is sent when the handler returns OK.
  Error SendAndClose(const Response& msg) {
    if (ctx_->IsCancelled()) return ErrCanceled;
    *response_ = msg;
    return {};
  }

 private:
  ::grpc::ServerContext* ctx_;
  ::grpc::ServerReader<Request>* reader_;
  Response* response_;
};

namespace pb = ::fendal::store::v1;

using Store_StreamAccountMetricsServer = ServerStream<pb::StreamAccountMetricsResponse>;
using Store_StreamChassisMetricsServer = ServerStream<pb::StreamChassisMetricsResponse>;
using Store_StreamDeviceMetricsServer = ServerStream<pb::StreamDeviceMetricsResponse>;
using Store_StreamDeviceTunnelOutboxServer = ServerStream<pb::StreamDeviceTunnelOutboxResponse>;
using Store_StreamFacilityMetricsServer = ServerStream<pb::StreamFacilityMetricsResponse>;
using Store_StreamTeamMetricsServer = ServerStream<pb::StreamTeamMetricsResponse>;
using Store_StreamDownloadedFileServer = ServerStream<pb::StreamDownloadedFileResponse>;
using Store_StreamUploadedFileServer = ClientStream<pb::StreamUploadedFileRequest, pb::StreamUploadedFileResponse>;

}  // namespace fendal::service
