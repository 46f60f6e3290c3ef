// StoreMetrics and the five metrics streams: each writes its entry line and
// hands the call to the metrics component with the call's context.
#include "service/call_context.h"
#include "service/grpc_reply_writer.h"
#include "service/grpc_status.h"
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

#define FENDAL_METRICS_STREAM(M)                                                                                    \
  ::grpc::Status StoreGrpcServer::M(::grpc::ServerContext* ctx, const pb::M##Request* req,                          \
                                    ::grpc::ServerWriter<pb::M##Response>* writer) {                                \
    LogEntry(#M, *req);                                                                                             \
    CallContext call(ctx, watcher_);                                                                                \
    GrpcReplyWriter<pb::M##Response> out(ctx, writer);                                                              \
    return service::ToGrpcStatus(StreamsOf(deps_).M(call.ctx(), *req, out));                                        \
  }

FENDAL_METRICS_STREAM(StreamAccountMetrics)
FENDAL_METRICS_STREAM(StreamTeamMetrics)
FENDAL_METRICS_STREAM(StreamFacilityMetrics)
FENDAL_METRICS_STREAM(StreamChassisMetrics)

::grpc::Status StoreGrpcServer::StreamDeviceMetrics(::grpc::ServerContext* ctx,
                                                    const pb::StreamDeviceMetricsRequest* req,
                                                    ::grpc::ServerWriter<pb::StreamDeviceMetricsResponse>* writer) {
  LogEntry("StreamDeviceMetrics", *req);
  CallContext call(ctx, watcher_);
  GrpcReplyWriter<pb::StreamDeviceMetricsResponse> out(ctx, writer);
  return service::ToGrpcStatus(StreamsOf(deps_).StreamDeviceMetrics(call.ctx(), *req, out));
}

}  // namespace fendal::service
