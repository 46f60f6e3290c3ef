#pragma once
// The methods of the Store service as the front serves them itself, straight
// from a call's HTTP/2 stream and without gRPC's server in between: the
// request parsed with the method's type, the handler run, the answer
// serialized. The statuses are those gRPC's server gives: a request that does
// not parse, a handler that throws, an answer that does not serialize. A unary
// handler runs on the calling thread; a streaming one over the call's
// StreamCall. Reflection and any method missing here go through gRPC's server.
#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "service/call_info.h"
#include "service/store_waits.h"
#include "service/stream_call.h"

namespace fendal::service {

class StoreGrpcServer;

// What a call's run leaves to be destroyed once its answer is on its way:
// taking a large answer's message apart takes a while, which its client
// need not wait for.
struct Leftovers {
  std::unique_ptr<google::protobuf::MessageLite> request, response;
};

class DirectCalls {
 public:
  // A unary method. Its run appends the answer's bytes to `reply` (after
  // what the caller put there: room for a length prefix), and leaves its
  // messages in `left`.
  struct Unary {
    ::grpc::Status (*run)(StoreGrpcServer& server, const CallInfo& call, ::grpc::ByteBuffer* request,
                          std::string* reply, Leftovers* left);
    WaitsOn waits;  // what its calls are admitted by
  };
  using Method = const Unary*;

  // `server` must outlive this object and every call it runs.
  explicit DirectCalls(StoreGrpcServer* server);

  // The method of the call path ("/fendal.store.v1.Store/FindDevice"), or
  // null when it is not served here.
  // (Inline, as Run: the front calls them without linking the handlers.)
  Method Find(const std::string& path) const {
    auto it = methods_.find(path);
    return it == methods_.end() ? nullptr : &it->second;
  }
  ::grpc::Status Run(Method method, const CallInfo& call, ::grpc::ByteBuffer* request, std::string* reply,
                     Leftovers* left) const {
    return method->run(*server_, call, request, reply, left);
  }

  // A streaming method: started with the call's one request (none for a
  // client stream), and finishing the call itself. One that waits (for a
  // period, for a Redis message) returns at once and holds no thread; a
  // transfer (a file's download or upload) runs on the calling thread while
  // it moves bytes.
  struct Stream {
    void (*start)(StoreGrpcServer& server, std::shared_ptr<StreamCall> call, ::grpc::ByteBuffer* request);
    bool transfer;
    bool client_streaming;
  };
  const Stream* FindStream(const std::string& path) const {
    auto it = streams_.find(path);
    return it == streams_.end() ? nullptr : &it->second;
  }
  void Start(const Stream& stream, std::shared_ptr<StreamCall> call, ::grpc::ByteBuffer* request) const {
    stream.start(*server_, std::move(call), request);
  }

 private:
  StoreGrpcServer* server_;
  std::unordered_map<std::string, Unary> methods_;
  std::unordered_map<std::string, Stream> streams_;
};

}  // namespace fendal::service
