#pragma once
// The range queries behind the metrics streams: the label and metric
// vocabulary the device agents report, the query templates, and how a figure
// is picked from a query result. Every query covers the last thirty seconds.
// A helper gives its figure, or the error after logging it; a result without
// data is no error (the figure is 0, or an empty map).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "dao/metrics_dao.h"
#include "log/logger.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::service::metrics {

// The scrape job of the device agents.
inline constexpr const char* kJobLabel = "job";
inline constexpr const char* kAgentJob = "fendal-agent";
// The labels that tie a series to its account, team, facility, chassis or
// device; the per-chassis flag label is kChassisFlagPrefix + chassis id with
// the value "1".
inline constexpr const char* kAccountLabel = "fendal_accountId";
inline constexpr const char* kTeamLabel = "fendal_teamId";
inline constexpr const char* kFacilityLabel = "fendal_facilityId";
inline constexpr const char* kChassisLabel = "fendal_chassisId";
inline constexpr const char* kDeviceLabel = "fendal_deviceId";
inline constexpr const char* kChassisFlagPrefix = "fendal_chassisId_";

inline constexpr const char* kProvisionedDevices = "fendal_api_provisioned_devices";
inline constexpr const char* kMemTotalBytes = "node_memory_MemTotal_bytes";
inline constexpr const char* kFilesystemSizeBytes = "node_filesystem_size_bytes";
inline constexpr const char* kHwmonTempCelsius = "node_hwmon_temp_celsius";

// `name="value"` with the value escaped for a double-quoted query string
// (backslash, double quote, line feed and carriage return), so that an id can
// never end the string and select other series. Ordinary ids come out as they
// are.
std::string LabelMatcher(std::string_view name, std::string_view value);

// A float figure as an unsigned count: truncated toward zero; not-a-number
// and negative values give 0, values of 2^64 and more the largest count.
uint64_t ClampToCount(double value);

// Whether `err` is the end of the call: its context ended (the caller left
// or its deadline passed), which aborts the queries in flight.
bool EndedWithCall(const Context& ctx, const Error& err);

// A failed query or look-up at error level, or at debug level when it ended
// with the call.
void LogFailure(const Context& ctx, const log::Logger& logger, const Error& err, std::string_view text);

// count(node_cpu_seconds_total{mode="user",job="fendal-agent"}) over the
// series with label_name = label_value: the first sample of the first series,
// read as a whole number.
Result<int64_t> CountConnectedCores(const Context& ctx, dao::MetricsDAO& store, const std::string& label_name,
                                    const std::string& label_value);
// count(count by (instance) (node_memory_MemTotal_bytes{job="fendal-agent"}))
// over the series with label_name = label_value, read as an unsigned number.
Result<uint64_t> CountOnlineDevices(const Context& ctx, dao::MetricsDAO& store, const std::string& label_name,
                                    const std::string& label_value);
// metric{label_name="label_value"} of the agents' job: the first sample of the
// first series that has one.
Result<double> LoadLatestValue(const Context& ctx, dao::MetricsDAO& store, const std::string& metric,
                               const std::string& label_name, const std::string& label_value);
// agg(metric) over the series with label_name = label_value, of any job.
Result<double> LoadLatestValueWithAgg(const Context& ctx, dao::MetricsDAO& store, const std::string& metric,
                                      const std::string& agg, const std::string& label_name,
                                      const std::string& label_value);
// The latest temperature per device (by fendal_deviceId) of the agents'
// series labelled with the chassis.
Result<std::map<std::string, double>> LoadChassisCurrentTempsC(const Context& ctx, dao::MetricsDAO& store,
                                                               const std::string& chassis_id);

// One measure of the Sixfab UPS HAT for its three sensors.
struct SensorTrio {
  double battery = 0;
  double input = 0;
  double system = 0;
};
enum class UpsHatMeasure { Current, Power, Temperature, Voltage };
// avg_over_time of the measure's metric over the device's series; the last
// sample of each sensor wins.
Result<SensorTrio> GetSixfabUpsHatTrio(const Context& ctx, dao::MetricsDAO& store, UpsHatMeasure measure,
                                       const std::string& device_id);

}  // namespace fendal::service::metrics
