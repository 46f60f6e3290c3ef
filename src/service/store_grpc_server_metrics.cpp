// StoreMetrics and the five metrics streams: each writes its entry line and
// hands the call to the metrics component with the call's context. Through
// gRPC's own server a stream's messages are written on the server's thread
// for the call while the stream runs.
#include "service/call_context.h"
#include "service/grpc_status.h"
#include "service/grpc_stream_calls.h"
#include "service/metrics/metrics_streams.h"
#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

metrics::MetricsStreams StreamsOf(const StoreDeps& deps) {
  return metrics::MetricsStreams(deps.metrics_dao, deps.devices_dao, deps.hats_dao, deps.metrics_executor);
}

}  // namespace

::grpc::Status StoreGrpcServer::StoreMetrics(::grpc::ServerContext* ctx, const pb::StoreMetricsRequest* req,
                                             pb::StoreMetricsResponse*) {
  LogEntry("StoreMetrics");
  CallContext call(ctx, watcher_);
  return service::ToGrpcStatus(StreamsOf(deps_).StoreMetrics(call.ctx(), *req));
}

#define FENDAL_METRICS_STREAM(M)                                                                               \
  void StoreGrpcServer::M(std::shared_ptr<StreamCall> call, const pb::M##Request& req) {                       \
    LogEntry(#M, req);                                                                                         \
    StreamsOf(deps_).M(std::move(call), req);                                                                  \
  }                                                                                                            \
  ::grpc::Status StoreGrpcServer::M(::grpc::ServerContext* ctx, const pb::M##Request* req,                     \
                                    ::grpc::ServerWriter<pb::M##Response>* writer) {                           \
    auto call = std::make_shared<GrpcWriterCall<pb::M##Response>>(ctx, writer, watcher_, true);                \
    M(call, *req);                                                                                             \
    return call->Serve();                                                                                      \
  }

FENDAL_METRICS_STREAM(StreamAccountMetrics)
FENDAL_METRICS_STREAM(StreamTeamMetrics)
FENDAL_METRICS_STREAM(StreamFacilityMetrics)
FENDAL_METRICS_STREAM(StreamChassisMetrics)
FENDAL_METRICS_STREAM(StreamDeviceMetrics)

}  // namespace fendal::service
