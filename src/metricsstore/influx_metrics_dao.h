#pragma once
// InfluxMetricsDAO: the metrics store over the InfluxDB 2 HTTP API. It writes
// the metrics of one family as points (Create); every other operation answers
// ErrUnsupportedOperation without contacting the server.
#include <optional>
#include <string>
#include <vector>

#include "dao/metrics_dao.h"
#include "metricsstore/http_client.h"
#include "metricsstore/store_url.h"

namespace fendal::store::v1 {
class Metric;
}

namespace fendal::metricsstore {

class InfluxMetricsDAO final : public dao::MetricsDAO {
 public:
  // `url` is the configured location: the server is its host and port over
  // http, the token its user name (a password is ignored), the organisation
  // `org` (the URL's path without its leading "/").
  InfluxMetricsDAO(const StoreURL& url, std::string org, HttpLimits limits = {});

  // The organisation that `url` names: its decoded path without the leading
  // "/"; empty when the URL has no path.
  static std::string OrganisationOf(const StoreURL& url);

  // Success when the server answers its health check (the status it reports
  // is not examined).
  Error Health(const Context& ctx);

  Error Create(const Context& ctx, const std::optional<std::string>& bucket,
               const store::v1::MetricFamily& metric_family) override;
  Error CreateMultiple(const Context& ctx, const std::optional<std::string>& bucket,
                       const std::vector<const store::v1::MetricFamily*>& metric_families) override;
  Result<std::vector<std::string>> LabelNames(const Context& ctx, const std::optional<std::string>& bucket,
                                              const std::vector<std::string>& matches, const std::string& start_time,
                                              const std::string& end_time) override;
  Result<std::vector<std::string>> LabelValues(const Context& ctx, const std::optional<std::string>& bucket,
                                               const std::string& label, const std::vector<std::string>& matches,
                                               const std::string& start_time, const std::string& end_time) override;
  Result<dao::QueryValue> Query(const Context& ctx, const std::optional<std::string>& bucket, const std::string& query,
                                const std::string& ts, const std::string& label_name,
                                const std::string& label_value) override;
  Result<dao::QueryValue> QueryRange(const Context& ctx, const std::optional<std::string>& bucket,
                                     const std::string& query, const std::string& start_time, const std::string& end_time,
                                     const std::string& step, const std::string& label_name,
                                     const std::string& label_value) override;
  Result<std::vector<dao::LabelSet>> Series(const Context& ctx, const std::optional<std::string>& bucket,
                                            const std::vector<std::string>& matches, const std::string& start_time,
                                            const std::string& end_time) override;

 private:
  Error WriteLine(const Context& ctx, const std::string& bucket, const std::string& line);

  std::string base_;  // http://host[:port]
  std::string token_;
  std::string org_;
  HttpClient client_;
};

// The line-protocol point of one metric of `family`, without the line feed:
// measurement = the family's name, one tag per label (sorted by name; of two
// labels with one name the later wins; empty values are left out, as a point
// cannot carry them), the field "value", and the time in nanoseconds.
// nullopt for a summary or histogram, which a single value cannot hold; an
// error for what the line protocol cannot carry (no name, a name that begins
// with "#", a value that is not finite).
Result<std::optional<std::string>> PointLine(const store::v1::MetricFamily& family, const store::v1::Metric& metric);

}  // namespace fendal::metricsstore
