#pragma once
// The metrics store that "metrics-store-url" names, attached while the process
// starts: VictoriaMetrics (scheme "victoriametrics") or InfluxDB 2 (scheme
// "influx"), each checked by its health request within a time limit. None
// when the setting is empty; every failure ends the process with its fatal
// line.
#include <chrono>
#include <memory>

#include "app/settings.h"
#include "dao/metrics_dao.h"
#include "metricsstore/victoria_metrics_dao.h"

namespace fendal::app {

// How long the start-up health request may take.
inline constexpr std::chrono::seconds kMetricsStoreAttachLimit{10};

std::unique_ptr<dao::MetricsDAO> NewMetricsDAO(const Settings& settings, metricsstore::MetricTextRenderer render);

}  // namespace fendal::app
