/*
 * Builds the query texts, runs them through the metrics store and reduces each result to a number,
 * a map or a trio of sensor values. A query's selection has two parts: matchers written into its
 * text by LabelMatcher, and one label pair handed to the store beside it. Counts go through
 * FirstSampleAsInteger, which insists on a whole number; other single figures go through
 * LatestValue and FirstSample, which take the value as it is. Failed queries are logged by
 * LogFailure before the error is returned, so callers get an error that is already in the log.
 */
#include "service/metrics/metric_queries.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "service/server_logger.h"

namespace fendal::service::metrics {
namespace {

// Every query reads the last thirty seconds up to now.
constexpr const char* kStart = "-30s";
// Used by the queries that read the first sample of a series. The chassis temperatures and the UPS
// HAT trio pass an empty step instead and keep the last sample.
constexpr const char* kStep = "30s";

// Null when the result is of another kind; the readers below treat that like a result without
// series.
const dao::Matrix* AsMatrix(const dao::QueryValue& value) { return std::get_if<dao::Matrix>(&value); }

// The shortest plain decimal text of `v` (no exponent): 3, 2.5, NaN, +Inf.
std::string PlainDecimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, and tiny ones
  // need some 330 characters. The buffer holds either, which is why the conversion's error code is
  // not looked at.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The first sample of a query's first series read as a whole number of type
// T; `none_text` when that series has no sample.
template <class T>
Result<T> FirstSampleAsInteger(const dao::QueryValue& value, const char* none_text, const Context& ctx) {
  const dao::Matrix* m = AsMatrix(value);
  // A count over no series gives an empty result and not a zero, so having no series means 0. A
  // series without samples is different and is an error below.
  if (!m || m->empty()) return T(0);
  const dao::SampleStream& first = m->front();
  if (first.Values.empty()) {
    Error err = Error::New(none_text);
    LogFailure(ctx, ServerLogger(), err, none_text);
    return err;
  }
  // Going through text makes the range and wholeness checks exact: 3 reads as 3, 2.5 stops at the
  // point and is invalid syntax, and 1e20 is out of range for both 64-bit types. NaN and the
  // infinities are invalid syntax, as is -1 for an unsigned T.
  std::string text = PlainDecimal(first.Values.front().Value);
  T n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec == std::errc::result_out_of_range) return Error::New("parsing \"" + text + "\": value out of range");
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    return Error::New("parsing \"" + text + "\": invalid syntax");
  return n;
}

// The first sample of the first series that has one; 0 without data.
double FirstSample(const dao::QueryValue& value) {
  if (const dao::Matrix* m = AsMatrix(value))
    for (const dao::SampleStream& s : *m)
      if (!s.Values.empty()) return s.Values.front().Value;
  return 0;
}

// Runs a finished query text; the metric's name serves only as a field of the log line. The label
// pair goes to the store apart from the text.
Result<double> LatestValue(const Context& ctx, dao::MetricsDAO& store, const std::string& metric,
                           const std::string& query, const std::string& label_name, const std::string& label_value) {
  auto value = store.QueryRange(ctx, std::nullopt, query, kStart, "", kStep, label_name, label_value);
  if (!value.ok()) {
    LogFailure(ctx, ServerLogger().WithField("metric", metric), value.error(), "Failed querying metric");
    return value.error();
  }
  return FirstSample(*value);
}

struct TrioQuery {
  const char* metric;
  bool ups_hat_device;  // also matches device="ups-hat"
  const char* failure;
};

// The entries are static, so the returned reference stays valid for the whole run. For a value
// outside the four enumerators the answer is the entry for current.
const TrioQuery& TrioOf(UpsHatMeasure measure) {
  static const TrioQuery kCurrent{"node_hwmon_sixfab_current", false,
                                  "Failed querying metrics to get Sixfab UPS HAT current"};
  static const TrioQuery kPower{"node_hwmon_sixfab_power", true, "Failed querying metrics to get Sixfab UPS HAT power"};
  static const TrioQuery kTemperature{"node_hwmon_sixfab_temp_celsius", true,
                                      "Failed querying metrics to get Sixfab UPS HAT temperature"};
  static const TrioQuery kVoltage{"node_hwmon_sixfab_voltage", true,
                                  "Failed querying metrics to get Sixfab UPS HAT voltage"};
  switch (measure) {
    case UpsHatMeasure::Current:
      return kCurrent;
    case UpsHatMeasure::Power:
      return kPower;
    case UpsHatMeasure::Temperature:
      return kTemperature;
    case UpsHatMeasure::Voltage:
      return kVoltage;
  }
  return kCurrent;
}

}  // namespace

// Only the value is escaped; the name goes in as it is and must already be a valid label name.
// With the name job and the value a"b the result is job="a\"b".
std::string LabelMatcher(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

uint64_t ClampToCount(double value) {
  // Every comparison with NaN is false, so the negated test catches it where a plain test for zero
  // or less would not.
  if (!(value > 0)) return 0;  // not-a-number too
  // The bound is 2^64, which a double holds exactly, unlike the largest count, one below it.
  // Converting a double out of range is undefined in C++, so both ends are settled before the
  // cast.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// The context is asked first because a query cut short may report some other error than
// cancellation.
bool EndedWithCall(const Context& ctx, const Error& err) {
  return ctx.Err() || err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded);
}

void LogFailure(const Context& ctx, const log::Logger& logger, const Error& err, std::string_view text) {
  log::Level level = EndedWithCall(ctx, err) ? log::Level::Debug : log::Level::Error;
  if (logger.Enabled(level)) logger.WithError(err).Log(level, text);
}

Result<int64_t> CountConnectedCores(const Context& ctx, dao::MetricsDAO& store, const std::string& label_name,
                                    const std::string& label_value) {
  // There is one such series per core and mode, so fixing the mode to user counts each core once.
  std::string query = "count(node_cpu_seconds_total{mode=\"user\"," + LabelMatcher(kJobLabel, kAgentJob) + "})";
  auto value = store.QueryRange(ctx, std::nullopt, query, kStart, "", kStep, label_name, label_value);
  if (!value.ok()) {
    LogFailure(ctx, ServerLogger(), value.error(), "Failed querying metrics to count online cores");
    return value.error();
  }
  return FirstSampleAsInteger<int64_t>(*value, "Expected 1 online cores values in query result, got none", ctx);
}

Result<uint64_t> CountOnlineDevices(const Context& ctx, dao::MetricsDAO& store, const std::string& label_name,
                                    const std::string& label_value) {
  // The inner count folds all series of one instance into one, and the outer count then counts
  // instances: a device reporting two such series still counts once.
  std::string query =
      "count(count by (instance) (" + std::string(kMemTotalBytes) + "{" + LabelMatcher(kJobLabel, kAgentJob) + "}))";
  auto value = store.QueryRange(ctx, std::nullopt, query, kStart, "", kStep, label_name, label_value);
  if (!value.ok()) {
    LogFailure(ctx, ServerLogger(), value.error(), "Failed querying metrics to count online devices");
    return value.error();
  }
  return FirstSampleAsInteger<uint64_t>(*value, "Expected 1 online device count value in query result, got none", ctx);
}

Result<double> LoadLatestValue(const Context& ctx, dao::MetricsDAO& store, const std::string& metric,
                               const std::string& label_name, const std::string& label_value) {
  // Here the caller's label is written into the text and the job is the pair given to the store;
  // the variant with an aggregate passes the caller's label as that pair and names no job.
  return LatestValue(ctx, store, metric, metric + "{" + LabelMatcher(label_name, label_value) + "}", kJobLabel,
                     kAgentJob);
}

Result<double> LoadLatestValueWithAgg(const Context& ctx, dao::MetricsDAO& store, const std::string& metric,
                                      const std::string& agg, const std::string& label_name,
                                      const std::string& label_value) {
  return LatestValue(ctx, store, metric, agg + "(" + metric + ")", label_name, label_value);
}

Result<std::map<std::string, double>> LoadChassisCurrentTempsC(const Context& ctx, dao::MetricsDAO& store,
                                                               const std::string& chassis_id) {
  std::string query = std::string(kHwmonTempCelsius) + "{" + LabelMatcher(kChassisLabel, chassis_id) + "}";
  auto value = store.QueryRange(ctx, std::nullopt, query, kStart, "", "", kJobLabel, kAgentJob);
  if (!value.ok()) {
    LogFailure(ctx, ServerLogger(), value.error(), "Failed querying metrics to get temp");
    return value.error();
  }
  std::map<std::string, double> temps;
  if (const dao::Matrix* m = AsMatrix(*value))
    for (const dao::SampleStream& s : *m)
      for (const dao::SamplePair& p : s.Values) temps[dao::Label(s.Metric, kDeviceLabel)] = p.Value;
  return temps;
}

Result<SensorTrio> GetSixfabUpsHatTrio(const Context& ctx, dao::MetricsDAO& store, UpsHatMeasure measure,
                                       const std::string& device_id) {
  const TrioQuery& q = TrioOf(measure);
  std::string matchers = LabelMatcher(kJobLabel, kAgentJob);
  // For power the text becomes
  // avg_over_time(node_hwmon_sixfab_power{device="ups-hat",job="fendal-agent"}); for current the
  // device matcher is left out. The device id is the pair given to the store.
  if (q.ups_hat_device) matchers = LabelMatcher("device", "ups-hat") + "," + matchers;
  std::string query = std::string("avg_over_time(") + q.metric + "{" + matchers + "})";
  auto value = store.QueryRange(ctx, std::nullopt, query, kStart, "", "", kDeviceLabel, device_id);
  if (!value.ok()) {
    LogFailure(ctx, ServerLogger(), value.error(), q.failure);
    return value.error();
  }
  SensorTrio trio;
  if (const dao::Matrix* m = AsMatrix(*value)) {
    for (const dao::SampleStream& s : *m) {
      std::string sensor = dao::Label(s.Metric, "sensor");
      double* cell = sensor == "battery"  ? &trio.battery
                     : sensor == "input"  ? &trio.input
                     : sensor == "system" ? &trio.system
                                          : nullptr;
      // Series of other sensors are skipped. A sensor that has no series keeps its 0.
      if (!cell) continue;
      for (const dao::SamplePair& p : s.Values) *cell = p.Value;
    }
  }
  return trio;
}

}  // namespace fendal::service::metrics
