// StoreMetrics and the five metrics streams: each writes its entry line and
// hands the call to the metrics component with the call's context.
#include "service/call_info.h"
#include "service/grpc_status.h"
#include "service/metrics/metrics_streams.h"
#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

metrics::MetricsStreams StreamsOf(const StoreDeps& deps) {
  return metrics::MetricsStreams(deps.metrics_dao, deps.devices_dao, deps.hats_dao, deps.metrics_executor);
}

}  // namespace

FENDAL_HANDLER(StoreMetrics) {
  LogEntry("StoreMetrics");
  return service::ToGrpcStatus(StreamsOf(deps_).StoreMetrics(call.ctx(), req));
}

#define FENDAL_METRICS_STREAM(M)                                                                               \
  void StoreGrpcServer::M(std::shared_ptr<StreamCall> call, const pb::M##Request& req) {                       \
    LogEntry(#M, req);                                                                                         \
    StreamsOf(deps_).M(std::move(call), req);                                                                  \
  }

FENDAL_METRICS_STREAM(StreamAccountMetrics)
FENDAL_METRICS_STREAM(StreamTeamMetrics)
FENDAL_METRICS_STREAM(StreamFacilityMetrics)
FENDAL_METRICS_STREAM(StreamChassisMetrics)
FENDAL_METRICS_STREAM(StreamDeviceMetrics)

}  // namespace fendal::service
