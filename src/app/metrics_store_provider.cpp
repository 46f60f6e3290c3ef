/*
 * Picks the metrics store by the configured URL's scheme and hands it over only after its health
 * check has passed. An empty URL gives null, so callers must cope with having no store, while a
 * bad URL, an unsupported scheme or a failed check ends the process.
 */
#include "app/metrics_store_provider.h"

#include "log/logger.h"
#include "metricsstore/influx_metrics_dao.h"

namespace fendal::app {

std::unique_ptr<dao::MetricsDAO> NewMetricsDAO(const Settings& settings, metricsstore::MetricTextRenderer render) {
  const log::Logger& root = log::Root();
  std::string text = settings.GetString(kMetricsStoreURL);
  if (text.empty()) {
    root.Info("No metrics store is defined; metrics storage services will be unavailable");
    return nullptr;
  }
  // The parser's error never repeats the URL, which may hold credentials.
  auto url = metricsstore::ParseStoreURL(text);
  if (!url.ok()) root.WithError(url.error()).Fatal("Failed parsing metrics store URL");
  // The time limit counts from here and goes with the context into whichever store's health check
  // runs.
  Context ctx = Context::Background().WithTimeout(kMetricsStoreAttachLimit);

  if (url->scheme == "victoriametrics") {
    auto store = std::make_unique<metricsstore::VictoriaMetricsDAO>(*url, std::move(render));
    auto health = store->Health(ctx);
    if (!health.ok()) root.WithError(health.error()).Fatal("Failed attaching to Victoria Metrics");
    // A reply such as 503 is no call error, so the status needs its own test.
    if (health->status != 200) root.Fatal("Victoria Metrics returns non-OK health: " + health->status_line);
    root.Info("Attached to Victoria Metrics at " + WithoutUserInfo(text));
    return store;
  }
  if (url->scheme == "influx") {
    std::string org = metricsstore::InfluxMetricsDAO::OrganisationOf(*url);
    auto store = std::make_unique<metricsstore::InfluxMetricsDAO>(*url, org);
    if (Error err = store->Health(ctx)) root.WithError(err).Fatal("Failed connecting to Influx");
    root.Info("Attached to Influx at " + WithoutUserInfo(text));
    if (org.empty()) root.Fatal("Influx metrics store URL names no organisation: its path is empty");
    return store;
  }
  // Fatal does not return, so this path needs no return value.
  root.Fatal("Unsupported metrics store url scheme: " + url->scheme);
}

}  // namespace fendal::app
