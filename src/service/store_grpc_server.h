#pragma once
// StoreGrpcServer: the one object that answers every method of the Store
// service, whatever carries the call: the front serves the methods itself
// (service/direct_calls.h), and gRPC's own server reaches them through its
// adapter (service/grpc_store_service.h). Both are made from the lists of the
// service's methods (service/store_methods.h, generated from the schema).
//
// A unary handler gets the call as a CallInfo (its context, metadata and
// acting account) and sends no metadata of its own; a streaming one gets a
// StreamCall (service/stream_call.h). The handlers live in files named after
// the records they serve (store_grpc_server_*.cpp).
#include <grpcpp/support/status.h>

#include <memory>
#include <string_view>

#include "dao/contracts.h"
#include "fendal/store/v1/store_service.pb.h"
#include "log/logger.h"
#include "service/call_info.h"
#include "service/server_logger.h"
#include "service/store_deps.h"
#include "service/store_methods.h"
#include "service/stream_call.h"
#include "service/streams.h"

namespace fendal::service {

namespace pb = ::fendal::store::v1;

// The declaration of a unary handler.
#define FENDAL_STORE_UNARY(M) ::grpc::Status M(const CallInfo& call, const pb::M##Request& req, pb::M##Response* resp)

// The definition of a unary handler, for the files of the resource families:
// FENDAL_HANDLER(FindAccount) { return Find<Accounts>(FENDAL_CALL, req, resp); }
#define FENDAL_HANDLER(M)                                                                                   \
  ::grpc::Status StoreGrpcServer::M([[maybe_unused]] const CallInfo& call, const pb::M##Request& req, \
                                    [[maybe_unused]] pb::M##Response* resp)
// The shapes' view of the call being handled (see service/shapes.h).
#define FENDAL_CALL ::fendal::service::Handler{deps_, call, __func__}

class StoreGrpcServer final {
 public:
  // Holds what it is given and nothing else; none of it is owned. Every store
  // must be there (the Redis client and the metrics store may be absent).
  explicit StoreGrpcServer(const StoreDeps& deps) : deps_(deps) {}

  // The unary methods, as the service table lists them.
#define FENDAL_STORE_DECLARE_UNARY(M) FENDAL_STORE_UNARY(M);
  FENDAL_STORE_UNARY_METHODS(FENDAL_STORE_DECLARE_UNARY)
#undef FENDAL_STORE_DECLARE_UNARY

  // The streams. Those that wait (for the next period, for a Redis message)
  // return at once and finish their call themselves; the file transfers run
  // on the calling thread while they move bytes, and answer their status.
#define FENDAL_STORE_WAITING_STREAM(M) void M(std::shared_ptr<StreamCall> call, const pb::M##Request& req)
  FENDAL_STORE_WAITING_STREAM(StreamAccountMetrics);
  FENDAL_STORE_WAITING_STREAM(StreamChassisMetrics);
  FENDAL_STORE_WAITING_STREAM(StreamDeviceMetrics);
  FENDAL_STORE_WAITING_STREAM(StreamDeviceTunnelOutbox);
  FENDAL_STORE_WAITING_STREAM(StreamFacilityMetrics);
  FENDAL_STORE_WAITING_STREAM(StreamTeamMetrics);
#undef FENDAL_STORE_WAITING_STREAM
  ::grpc::Status StreamDownloadedFile(StreamCall& call, const pb::StreamDownloadedFileRequest& req);
  ::grpc::Status StreamUploadedFile(StreamCall& call);

  // Has the schema's messages but no entry in the service table, so no call
  // reaches it.
  FENDAL_STORE_UNARY(FindRedfishEthernetInterfaces);
  // Logs "Shutdown()" at trace level and nothing else; the process shutdown
  // does not call it.
  void Shutdown();

 private:
  const StoreDeps deps_;
};

// Whether a streaming handler is a transfer (it runs while it moves bytes and
// answers its status) rather than one that waits and finishes its call itself.
template <class Request>
constexpr bool IsTransfer(void (StoreGrpcServer::*)(std::shared_ptr<StreamCall>, const Request&)) {
  return false;
}
template <class Request>
constexpr bool IsTransfer(::grpc::Status (StoreGrpcServer::*)(StreamCall&, const Request&)) {
  return true;
}

// Builds the service object from what the wiring has. Cannot fail.
inline std::unique_ptr<StoreGrpcServer> NewStoreGrpcServer(const StoreDeps& deps) {
  return std::make_unique<StoreGrpcServer>(deps);
}

}  // namespace fendal::service
