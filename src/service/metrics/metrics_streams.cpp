#include "service/metrics/metrics_streams.h"

#include <cstdio>

#include "model/inventory.h"
#include "service/metrics/metric_queries.h"
#include "status/status.h"
#include "util/status_code.h"

namespace fendal::service::metrics {
namespace {

const Error& Unavailable() {
  static const Error err = Error::Status(code::kUnavailable, "Metrics services are unavailable");
  return err;
}

// One evaluation of a reply's figures: a task per figure, all started at
// once; each writes only its own cell, and a failing one logs its text and
// records its error (the last one recorded is the cycle's).
class Cycle {
 public:
  Cycle(const Context& ctx, Executor& executor) : ctx_(ctx), tasks_(executor) {}

  template <class T, class Query>
  void Start(T* cell, const char* failure, Query query) {
    tasks_.Go([this, cell, failure, query]() -> Error {
      auto value = query(ctx_);
      if (value.ok()) {
        *cell = *value;
        return {};
      }
      LogFailure(ctx_, ServerLogger(), value.error(), failure);
      return value.error();
    });
  }

  Error Wait() { return tasks_.Wait(); }

 private:
  Context ctx_;
  TaskGroup tasks_;  // last: its destructor waits for the tasks that use the rest
};

Result<uint64_t> Count(Result<double> value) {
  if (!value.ok()) return value.error();
  return ClampToCount(*value);
}

// The five counts that every reply carries.
struct Counts {
  uint64_t device_count = 0;
  uint64_t online_device_count = 0;
  uint64_t online_cores_count = 0;
  uint64_t online_memory_bytes = 0;
  uint64_t online_filesystem_bytes = 0;
};

// Starts the five count tasks over the series with `label` = `value`; both
// must outlive the cycle.
void StartCounts(Cycle& cycle, Counts& c, dao::MetricsDAO& store, const std::string& label, const std::string& value) {
  cycle.Start(&c.device_count, "Failed counting provisioned devices", [&](const Context& ctx) {
    return Count(LoadLatestValueWithAgg(ctx, store, kProvisionedDevices, "sum", label, value));
  });
  cycle.Start(&c.online_device_count, "Failed counting online devices",
              [&](const Context& ctx) { return CountOnlineDevices(ctx, store, label, value); });
  cycle.Start(&c.online_cores_count, "Failed counting online cores", [&](const Context& ctx) -> Result<uint64_t> {
    auto cores = CountConnectedCores(ctx, store, label, value);
    if (!cores.ok()) return cores.error();
    return *cores > 0 ? static_cast<uint64_t>(*cores) : 0;
  });
  cycle.Start(&c.online_memory_bytes, "Failed counting online memory", [&](const Context& ctx) {
    return Count(LoadLatestValueWithAgg(ctx, store, kMemTotalBytes, "sum", label, value));
  });
  cycle.Start(&c.online_filesystem_bytes, "Failed counting online filesystem size", [&](const Context& ctx) {
    return Count(LoadLatestValueWithAgg(ctx, store, kFilesystemSizeBytes, "sum", label, value));
  });
}

template <class Reply>
void SetCounts(Reply& reply, const Counts& c) {
  reply.set_device_count(c.device_count);
  reply.set_online_device_count(c.online_device_count);
  reply.set_online_cores_count(c.online_cores_count);
  reply.set_online_memory_bytes(c.online_memory_bytes);
  reply.set_online_filesystem_bytes(c.online_filesystem_bytes);
}

void TraceLoader(const char* entry, const char* field, const std::string& id) {
  const log::Logger& logger = ServerLogger();
  if (logger.Enabled(log::Level::Trace)) logger.WithField(field, id).Trace(entry);
}

}  // namespace

MetricsStreams::MetricsStreams(dao::MetricsDAO* metrics, dao::DevicesDAO* devices, dao::HatsDAO* hats,
                               Executor* executor)
    : metrics_(metrics), devices_(devices), hats_(hats), executor_(executor) {}

Error MetricsStreams::StoreMetrics(const Context& ctx, const pb::StoreMetricsRequest& req) {
  if (!metrics_) return Unavailable();
  std::vector<const pb::MetricFamily*> families;
  families.reserve(req.metric_families_size());
  for (const pb::MetricFamily& f : req.metric_families()) families.push_back(&f);
  if (Error err = metrics_->CreateMultiple(ctx, std::nullopt, families)) {
    dao::LogDaoError(ServerLogger(), err, "Failed storing metrics");
    return status::ToGrpcError(err);
  }
  return {};
}

template <class Reply, class Load>
Error MetricsStreams::Stream(const Context& ctx, const std::string& id, const char* id_missing, float frequency,
                             ReplyWriter<Reply>& out, Load load) {
  if (!metrics_) return Unavailable();
  auto period = StreamPeriod(frequency);
  if (!period) {
    char text[160];
    std::snprintf(text, sizeof text, "Invalid frequency %g: 1/frequency must give 1 to 9223372036 whole seconds",
                  static_cast<double>(frequency));
    return Error::Status(code::kInvalidArgument, text);
  }
  // An empty id would select every series that lacks the label, whoever owns it.
  if (id.empty()) return Error::Status(code::kInvalidArgument, id_missing);
  return RunStream(ctx, *period, out, [&](const Context& c) { return load(c, id); });
}

Error MetricsStreams::StreamAccountMetrics(const Context& ctx, const pb::StreamAccountMetricsRequest& req,
                                           ReplyWriter<pb::StreamAccountMetricsResponse>& out) {
  return Stream(ctx, req.account_id(), "An account id is required", req.frequency(), out,
                [this](const Context& c, const std::string& id) { return LoadAccountMetrics(c, id); });
}

Error MetricsStreams::StreamTeamMetrics(const Context& ctx, const pb::StreamTeamMetricsRequest& req,
                                        ReplyWriter<pb::StreamTeamMetricsResponse>& out) {
  return Stream(ctx, req.team_id(), "A team id is required", req.frequency(), out,
                [this](const Context& c, const std::string& id) { return LoadTeamMetrics(c, id); });
}

Error MetricsStreams::StreamFacilityMetrics(const Context& ctx, const pb::StreamFacilityMetricsRequest& req,
                                            ReplyWriter<pb::StreamFacilityMetricsResponse>& out) {
  return Stream(ctx, req.facility_id(), "A facility id is required", req.frequency(), out,
                [this](const Context& c, const std::string& id) { return LoadFacilityMetrics(c, id); });
}

Error MetricsStreams::StreamChassisMetrics(const Context& ctx, const pb::StreamChassisMetricsRequest& req,
                                           ReplyWriter<pb::StreamChassisMetricsResponse>& out) {
  return Stream(ctx, req.chassis_id(), "A chassis id is required", req.frequency(), out,
                [this](const Context& c, const std::string& id) { return LoadChassisMetrics(c, id); });
}

Error MetricsStreams::StreamDeviceMetrics(const Context& ctx, const pb::StreamDeviceMetricsRequest& req,
                                          ReplyWriter<pb::StreamDeviceMetricsResponse>& out) {
  return Stream(ctx, req.device_id(), "A device id is required", req.frequency(), out,
                [this](const Context& c, const std::string& id) { return LoadDeviceMetrics(c, id); });
}

template <class Reply>
Result<Reply> MetricsStreams::LoadCounts(const Context& ctx, const char* entry, const char* field, const char* label,
                                         const std::string& id) {
  TraceLoader(entry, field, id);
  const std::string label_name = label;
  Counts counts;
  Cycle cycle(ctx, *executor_);
  StartCounts(cycle, counts, *metrics_, label_name, id);
  if (Error err = cycle.Wait()) return err;
  Reply reply;
  SetCounts(reply, counts);
  return reply;
}

Result<pb::StreamAccountMetricsResponse> MetricsStreams::LoadAccountMetrics(const Context& ctx,
                                                                            const std::string& account_id) {
  return LoadCounts<pb::StreamAccountMetricsResponse>(ctx, "loadAccountMetrics()", "account", kAccountLabel, account_id);
}

Result<pb::StreamTeamMetricsResponse> MetricsStreams::LoadTeamMetrics(const Context& ctx, const std::string& team_id) {
  return LoadCounts<pb::StreamTeamMetricsResponse>(ctx, "loadTeamMetrics()", "team", kTeamLabel, team_id);
}

Result<pb::StreamFacilityMetricsResponse> MetricsStreams::LoadFacilityMetrics(const Context& ctx,
                                                                              const std::string& facility_id) {
  return LoadCounts<pb::StreamFacilityMetricsResponse>(ctx, "loadFacilityMetrics()", "facility", kFacilityLabel,
                                                       facility_id);
}

Result<pb::StreamChassisMetricsResponse> MetricsStreams::LoadChassisMetrics(const Context& ctx,
                                                                            const std::string& chassis_id) {
  TraceLoader("loadChassisMetrics()", "chassis", chassis_id);
  // The counts cover the series that carry the chassis's flag label, the
  // temperatures those labelled with the chassis.
  const std::string flag = kChassisFlagPrefix + chassis_id;
  const std::string one = "1";
  const std::string label = kChassisLabel;
  Counts counts;
  std::map<std::string, double> temps;
  double max_temp = 0, mean_temp = 0, min_temp = 0;
  dao::MetricsDAO& store = *metrics_;
  Cycle cycle(ctx, *executor_);
  StartCounts(cycle, counts, store, flag, one);
  cycle.Start(&temps, "Failed requesting chassis current temps",
              [&](const Context& c) { return LoadChassisCurrentTempsC(c, store, chassis_id); });
  cycle.Start(&max_temp, "Failed requesting chassis max device temp", [&](const Context& c) {
    return LoadLatestValueWithAgg(c, store, kHwmonTempCelsius, "max", label, chassis_id);
  });
  cycle.Start(&mean_temp, "Failed requesting chassis mean device temp", [&](const Context& c) {
    return LoadLatestValueWithAgg(c, store, kHwmonTempCelsius, "avg", label, chassis_id);
  });
  cycle.Start(&min_temp, "Failed requesting chassis min device temp", [&](const Context& c) {
    return LoadLatestValueWithAgg(c, store, kHwmonTempCelsius, "min", label, chassis_id);
  });
  if (Error err = cycle.Wait()) return err;
  pb::StreamChassisMetricsResponse reply;
  SetCounts(reply, counts);
  reply.mutable_current_temps_by_device_c()->insert(temps.begin(), temps.end());
  reply.set_devices_max_temp_c(max_temp);
  reply.set_devices_mean_temp_c(mean_temp);
  reply.set_devices_min_temp_c(min_temp);
  return reply;
}

Result<pb::StreamDeviceMetricsResponse> MetricsStreams::LoadDeviceMetrics(const Context& ctx,
                                                                          const std::string& device_id) {
  TraceLoader("loadDeviceMetrics()", "device", device_id);
  auto device = devices_->FindByID(ctx, device_id);
  if (!device.ok()) {
    LogFailure(ctx, ServerLogger(), device.error(), "Failed looking up device");
    return status::ToGrpcError(device.error());
  }
  bool ups_hat = false;
  if (!device->HatID.empty()) {
    auto hat = hats_->FindByID(ctx, device->HatID);
    if (!hat.ok()) {
      LogFailure(ctx, ServerLogger(), hat.error(), "Failed looking up HAT");
      return status::ToGrpcError(hat.error());
    }
    ups_hat = hat->HatTypeID == kSixfabUpsHatTypeID;
  }

  const std::string label = kDeviceLabel;
  Counts counts;
  double temp = 0;
  double battery_health = 0, battery_level = 0, fan_speed = 0, working_mode = 0;
  SensorTrio current, power, temperature, voltage;
  dao::MetricsDAO& store = *metrics_;
  Cycle cycle(ctx, *executor_);
  StartCounts(cycle, counts, store, label, device_id);
  cycle.Start(&temp, "Failed getting temp",
              [&](const Context& c) { return LoadLatestValue(c, store, kHwmonTempCelsius, label, device_id); });
  auto latest = [&](const char* metric) {
    return [&store, &label, &device_id, metric](const Context& c) {
      return LoadLatestValue(c, store, metric, label, device_id);
    };
  };
  auto trio = [&](UpsHatMeasure measure) {
    return [&store, &device_id, measure](const Context& c) { return GetSixfabUpsHatTrio(c, store, measure, device_id); };
  };
  if (ups_hat) {
    cycle.Start(&battery_health, "Failed getting Sixfab UPS HAT battery health",
                latest("node_hwmon_sixfab_battery_health"));
    cycle.Start(&battery_level, "Failed getting Sixfab UPS HAT battery level",
                latest("node_hwmon_sixfab_battery_level"));
    cycle.Start(&current, "Failed getting Sixfab UPS HAT current", trio(UpsHatMeasure::Current));
    cycle.Start(&fan_speed, "Failed getting Sixfab UPS HAT fan speed", latest("node_hwmon_sixfab_fan_speed"));
    cycle.Start(&power, "Failed getting Sixfab UPS HAT power", trio(UpsHatMeasure::Power));
    cycle.Start(&temperature, "Failed getting Sixfab UPS HAT temperature", trio(UpsHatMeasure::Temperature));
    cycle.Start(&voltage, "Failed getting Sixfab UPS HAT voltage", trio(UpsHatMeasure::Voltage));
    cycle.Start(&working_mode, "Failed getting Sixfab UPS HAT working mode", latest("node_hwmon_sixfab_working_mode"));
  }
  if (Error err = cycle.Wait()) return err;

  pb::StreamDeviceMetricsResponse reply;
  SetCounts(reply, counts);
  reply.set_device_temp_c(temp);
  if (ups_hat) {
    auto& oem = *reply.mutable_oem();
    auto put = [&oem](const char* name, double v) { oem[std::string(kUpsHatKeyPrefix) + name] = v; };
    put("batteryCurrent", current.battery);
    put("inputCurrent", current.input);
    put("systemCurrent", current.system);
    put("batteryPower", power.battery);
    put("inputPower", power.input);
    put("systemPower", power.system);
    put("batteryTempC", temperature.battery);
    put("inputTempC", temperature.input);
    put("systemTempC", temperature.system);
    put("batteryVoltage", voltage.battery);
    put("inputVoltage", voltage.input);
    put("systemVoltage", voltage.system);
    put("batteryHealth", battery_health);
    put("batteryLevel", battery_level);
    put("fanSpeed", fan_speed);
    put("workingMode", working_mode);
  }
  return reply;
}

}  // namespace fendal::service::metrics
