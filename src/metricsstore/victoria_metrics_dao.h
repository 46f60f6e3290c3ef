#pragma once
// VictoriaMetricsDAO: the metrics store over the Prometheus-compatible HTTP API
// of VictoriaMetrics. Writes post Prometheus text to the import path; queries
// post their form to the query paths and decode the JSON replies. The user
// part of the configured URL travels as Basic authorization with every
// request, its query parameters with every request.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dao/metrics_dao.h"
#include "metricsstore/http_client.h"
#include "metricsstore/store_url.h"

namespace fendal::metricsstore {

// Renders metric families as the Prometheus text exposition that the import
// path reads; a family that cannot be rendered is an INVALID_ARGUMENT status.
using MetricTextRenderer =
    std::function<Result<std::string>(const std::vector<const store::v1::MetricFamily*>& families)>;

inline constexpr const char* kImportPath = "/api/v1/import/prometheus";

// The fixed log and error texts of one query operation.
struct QueryTexts;

class VictoriaMetricsDAO final : public dao::MetricsDAO {
 public:
  // `url` is the configured location; its scheme is replaced by http.
  VictoriaMetricsDAO(const StoreURL& url, MetricTextRenderer render, HttpLimits limits = {});

  // GET /health: the server's answer whatever its status, or the transport
  // failure.
  Result<HttpResponse> Health(const Context& ctx);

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
  // Posts one query form; the reply's body when the server answered below 300.
  Result<std::string> PostQuery(const Context& ctx, const QueryTexts& call, const std::string& path,
                                const FormValues& params, const std::string& body);
  HttpRequest Request(const std::string& method, std::string url) const;

  std::string base_;   // http://host[:port]
  std::string query_;  // the configured query, as written
  FormValues params_;  // the same, decoded
  std::optional<BasicAuth> auth_;
  MetricTextRenderer render_;
  HttpClient client_;
};

}  // namespace fendal::metricsstore
