#pragma once
// The unary methods of the Store service as the front serves them itself,
// straight from a call's HTTP/2 stream and without gRPC's server in between:
// the request parsed with the method's type, the handler run on the calling
// thread, the answer serialized. The statuses are those gRPC's server gives:
// a request that does not parse, a handler that throws, an answer that does
// not serialize. Streaming methods, reflection and any method missing here
// go through gRPC's server.
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <string>
#include <unordered_map>

#include "service/call_info.h"

namespace fendal::service {

class StoreGrpcServer;

class DirectCalls {
 public:
  // Runs one call; the answer's bytes are appended to `reply` (after what the
  // caller put there: room for a length prefix).
  using Method = ::grpc::Status (*)(StoreGrpcServer& server, const CallInfo& call, ::grpc::ByteBuffer* request,
                                    std::string* reply);

  // `server` must outlive this object and every call it runs.
  explicit DirectCalls(StoreGrpcServer* server);

  // The method of the call path ("/fendal.store.v1.Store/FindDevice"), or
  // null when it is not served here.
  // (Inline, as Run: the front calls them without linking the handlers.)
  Method Find(const std::string& path) const {
    auto it = methods_.find(path);
    return it == methods_.end() ? nullptr : it->second;
  }
  ::grpc::Status Run(Method method, const CallInfo& call, ::grpc::ByteBuffer* request, std::string* reply) const {
    return method(*server_, call, request, reply);
  }

 private:
  StoreGrpcServer* server_;
  std::unordered_map<std::string, Method> methods_;
};

}  // namespace fendal::service
