#pragma once
// The stream objects of the streaming Store methods, over the call that
// carries them (service/stream_call.h). They give the handlers the call's
// context and Send / Recv / SendAndClose with errors that tell why a stream
// stopped: ErrEOF when the client closed its side normally, ErrCanceled when
// the call was cancelled (the client went away or its deadline passed), so a
// handler can end quietly or report as it should.
#include "fendal/store/v1/store_service.pb.h"
#include "service/stream_call.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::service {

// The stream object of a server-streaming method: one request already read,
// any number of responses.
template <class Response>
class ServerStream {
 public:
  explicit ServerStream(StreamCall& call) : call_(call) {}

  const Context& ctx() const { return call_.ctx(); }

  // Sends one response once the client has room for it, so a client that
  // reads slowly holds the sender back. ErrCanceled when the call is over for
  // the client.
  Error Send(const Response& msg) {
    if (Error err = WaitForRoom(call_)) return err;
    return call_.Send(msg);
  }

 private:
  StreamCall& call_;
};

// The stream object of a client-streaming method: any number of requests,
// one response.
template <class Request, class Response>
class ClientStream {
 public:
  explicit ClientStream(StreamCall& call) : call_(call) {}

  const Context& ctx() const { return call_.ctx(); }

  // The next request, made new for it. ErrEOF once the client has closed its
  // side (at once when it sent nothing), ErrCanceled when the call was
  // cancelled.
  Result<Request> Recv() {
    Request msg;
    if (Error err = call_.Read(&msg)) return err;
    return msg;
  }

  // Sends the one response; the call ends when the handler returns.
  Error SendAndClose(const Response& msg) {
    if (call_.ctx().Err()) return ErrCanceled;
    return call_.Send(msg);
  }

 private:
  StreamCall& call_;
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
