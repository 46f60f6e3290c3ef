#pragma once
// The metrics-store contract and the Prometheus query-result model it answers with.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace fendal::store::v1 {
class MetricFamily;
}

namespace fendal::dao {

// Label name -> value; a label the set lacks reads as empty text (Label()).
using LabelSet = std::map<std::string, std::string>;
inline std::string Label(const LabelSet& labels, const std::string& name) {
  auto it = labels.find(name);
  return it == labels.end() ? std::string() : it->second;
}

// Prometheus timestamps: milliseconds since the Unix epoch.
struct SamplePair {
  int64_t TimestampMs = 0;
  double Value = 0;
};
struct Scalar {
  int64_t TimestampMs = 0;
  double Value = 0;
};
struct StringValue {
  int64_t TimestampMs = 0;
  std::string Value;
};
// One instant-vector element.
struct Sample {
  LabelSet Metric;
  int64_t TimestampMs = 0;
  double Value = 0;
};
using Vector = std::vector<Sample>;
// One range-vector series, its samples in time order.
struct SampleStream {
  LabelSet Metric;
  std::vector<SamplePair> Values;
};
using Matrix = std::vector<SampleStream>;
using QueryValue = std::variant<Scalar, Vector, Matrix, StringValue>;

// Times and steps are texts in the store's own syntax, passed on as they are
// (empty: not given). `label_name` = `label_value` restricts every series
// selector of the query (no restriction when `label_name` is empty). `bucket`
// names the target bucket of a store with buckets; callers pass none. A store
// without an operation answers ErrUnsupportedOperation.
class MetricsDAO {
 public:
  virtual ~MetricsDAO() = default;
  virtual Error Create(const Context& ctx, const std::optional<std::string>& bucket,
                       const store::v1::MetricFamily& metric_family) = 0;
  virtual Error CreateMultiple(const Context& ctx, const std::optional<std::string>& bucket,
                               const std::vector<const store::v1::MetricFamily*>& metric_families) = 0;
  virtual Result<std::vector<std::string>> LabelNames(const Context& ctx, const std::optional<std::string>& bucket,
                                                      const std::vector<std::string>& matches,
                                                      const std::string& start_time, const std::string& end_time) = 0;
  virtual Result<std::vector<std::string>> LabelValues(const Context& ctx, const std::optional<std::string>& bucket,
                                                       const std::string& label,
                                                       const std::vector<std::string>& matches,
                                                       const std::string& start_time, const std::string& end_time) = 0;
  virtual Result<QueryValue> Query(const Context& ctx, const std::optional<std::string>& bucket,
                                   const std::string& query, const std::string& ts, const std::string& label_name,
                                   const std::string& label_value) = 0;
  virtual Result<QueryValue> QueryRange(const Context& ctx, const std::optional<std::string>& bucket,
                                        const std::string& query, const std::string& start_time,
                                        const std::string& end_time, const std::string& step,
                                        const std::string& label_name, const std::string& label_value) = 0;
  virtual Result<std::vector<LabelSet>> Series(const Context& ctx, const std::optional<std::string>& bucket,
                                               const std::vector<std::string>& matches,
                                               const std::string& start_time, const std::string& end_time) = 0;
};

}  // namespace fendal::dao
