#pragma once
// The metrics side of the Store service: StoreMetrics and the five metrics
// streams, with the loaders that compute one reply per cycle. It needs only
// the metrics store (absent when none is configured) and, for the device
// stream, the device and HAT records. Each cycle starts one task per figure
// on the executor all streams share and waits for all of them; the caller's
// context reaches every query, so a caller that leaves ends its stream and
// the queries in flight.
#include <string>

#include "dao/contracts.h"
#include "fendal/store/v1/account_metrics_stream_ops.pb.h"
#include "fendal/store/v1/chassis_metrics_stream_ops.pb.h"
#include "fendal/store/v1/device_metrics_stream_ops.pb.h"
#include "fendal/store/v1/facility_metrics_stream_ops.pb.h"
#include "fendal/store/v1/metric_ops.pb.h"
#include "fendal/store/v1/team_metrics_stream_ops.pb.h"
#include "service/metrics/stream_loop.h"
#include "util/executor.h"

namespace fendal::service::metrics {

namespace pb = ::fendal::store::v1;

// The HAT type of the Sixfab UPS HAT, and the prefix of the keys under which
// the device stream reports its sixteen figures ("sixfab.com/upsHat/fanSpeed").
inline constexpr const char* kSixfabUpsHatTypeID = "c22b9mqo5ld9h3po1jcg";
inline constexpr const char* kUpsHatKeyPrefix = "sixfab.com/upsHat/";

// The threads of the executor that the cycles of all streams share:
// concurrent queries of all streams together (threads that mostly wait on the
// store); past them, tasks wait their turn.
inline constexpr size_t kCycleThreads = 256;

class MetricsStreams {
 public:
  // None of it is owned; `metrics` is null when no metrics store is
  // configured, and then nothing runs on `executor`. The device stream needs
  // `devices` and `hats`.
  MetricsStreams(dao::MetricsDAO* metrics, dao::DevicesDAO* devices, dao::HatsDAO* hats, Executor* executor);

  // The statuses a call ends with; an empty error is OK.
  Error StoreMetrics(const Context& ctx, const pb::StoreMetricsRequest& req);
  Error StreamAccountMetrics(const Context& ctx, const pb::StreamAccountMetricsRequest& req,
                             ReplyWriter<pb::StreamAccountMetricsResponse>& out);
  Error StreamTeamMetrics(const Context& ctx, const pb::StreamTeamMetricsRequest& req,
                          ReplyWriter<pb::StreamTeamMetricsResponse>& out);
  Error StreamFacilityMetrics(const Context& ctx, const pb::StreamFacilityMetricsRequest& req,
                              ReplyWriter<pb::StreamFacilityMetricsResponse>& out);
  Error StreamChassisMetrics(const Context& ctx, const pb::StreamChassisMetricsRequest& req,
                             ReplyWriter<pb::StreamChassisMetricsResponse>& out);
  Error StreamDeviceMetrics(const Context& ctx, const pb::StreamDeviceMetricsRequest& req,
                            ReplyWriter<pb::StreamDeviceMetricsResponse>& out);

  // One cycle of each stream: the reply, or the error of a failed task (the
  // last one recorded) or look-up.
  Result<pb::StreamAccountMetricsResponse> LoadAccountMetrics(const Context& ctx, const std::string& account_id);
  Result<pb::StreamTeamMetricsResponse> LoadTeamMetrics(const Context& ctx, const std::string& team_id);
  Result<pb::StreamFacilityMetricsResponse> LoadFacilityMetrics(const Context& ctx, const std::string& facility_id);
  Result<pb::StreamChassisMetricsResponse> LoadChassisMetrics(const Context& ctx, const std::string& chassis_id);
  Result<pb::StreamDeviceMetricsResponse> LoadDeviceMetrics(const Context& ctx, const std::string& device_id);

 private:
  template <class Reply>
  Result<Reply> LoadCounts(const Context& ctx, const char* entry, const char* field, const char* label,
                           const std::string& id);
  template <class Reply, class Load>
  Error Stream(const Context& ctx, const std::string& id, const char* id_missing, float frequency,
               ReplyWriter<Reply>& out, Load load);

  dao::MetricsDAO* metrics_;
  dao::DevicesDAO* devices_;
  dao::HatsDAO* hats_;
  Executor* executor_;
};

}  // namespace fendal::service::metrics
