#pragma once
// The metrics side of the Store service: StoreMetrics and the five metrics
// streams, with the loaders that compute one reply per cycle. It needs only
// the metrics store (absent when none is configured) and, for the device
// stream, the device and HAT records. Each cycle starts one task per figure
// on the executor all streams share, and the last of them to end makes the
// reply; the caller's context reaches every query, so a caller that leaves
// ends its stream and the queries in flight. No thread waits for a cycle or
// a period.
#include <memory>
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

  // The status the call ends with; an empty error is OK.
  Error StoreMetrics(const Context& ctx, const pb::StoreMetricsRequest& req);
  // Each stream returns at once and finishes `call` itself.
  void StreamAccountMetrics(std::shared_ptr<StreamCall> call, const pb::StreamAccountMetricsRequest& req);
  void StreamTeamMetrics(std::shared_ptr<StreamCall> call, const pb::StreamTeamMetricsRequest& req);
  void StreamFacilityMetrics(std::shared_ptr<StreamCall> call, const pb::StreamFacilityMetricsRequest& req);
  void StreamChassisMetrics(std::shared_ptr<StreamCall> call, const pb::StreamChassisMetricsRequest& req);
  void StreamDeviceMetrics(std::shared_ptr<StreamCall> call, const pb::StreamDeviceMetricsRequest& req);

  // One cycle of each stream: `done` gets the reply, or the error of a failed
  // task (the last one recorded) or look-up, on the thread that ends the
  // cycle.
  void LoadAccountMetrics(const Context& ctx, const std::string& account_id,
                          CycleDone<pb::StreamAccountMetricsResponse> done);
  void LoadTeamMetrics(const Context& ctx, const std::string& team_id, CycleDone<pb::StreamTeamMetricsResponse> done);
  void LoadFacilityMetrics(const Context& ctx, const std::string& facility_id,
                           CycleDone<pb::StreamFacilityMetricsResponse> done);
  void LoadChassisMetrics(const Context& ctx, const std::string& chassis_id,
                          CycleDone<pb::StreamChassisMetricsResponse> done);
  void LoadDeviceMetrics(const Context& ctx, const std::string& device_id,
                         CycleDone<pb::StreamDeviceMetricsResponse> done);

 private:
  template <class Reply>
  void LoadCounts(const Context& ctx, const char* entry, const char* field, const char* label, const std::string& id,
                  CycleDone<Reply> done);
  // The device's figures, once its look-ups found whether it has a UPS HAT.
  void LoadDeviceFigures(const Context& ctx, const std::string& device_id, bool ups_hat,
                         CycleDone<pb::StreamDeviceMetricsResponse> done);
  template <class Reply, class Load>
  void Stream(std::shared_ptr<StreamCall> call, const std::string& id, float frequency, Load load);

  dao::MetricsDAO* metrics_;
  dao::DevicesDAO* devices_;
  dao::HatsDAO* hats_;
  Executor* executor_;
};

}  // namespace fendal::service::metrics
