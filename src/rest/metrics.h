#pragma once
// The process's default metrics registry and the HTTP exposition of it.
#include <memory>
#include <vector>

#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "net/router.h"

namespace fendal::rest {

// The process-wide registry that "/v1/metrics" exposes. Made on first use
// together with the request-duration histogram and the process metrics
// (CPU time, memory, threads, open files, start time, read from /proc), so
// calling it once at start-up registers them. Other components add their
// own families here.
std::shared_ptr<prometheus::Registry> DefaultRegistry();

// Adds a collector read at each scrape (for metrics computed on demand,
// such as connection-pool statistics). Held weakly: it drops out when its
// owner releases it.
void RegisterCollectable(std::weak_ptr<prometheus::Collectable> collectable);

// Everything the exposition shows: the registry's families and those of
// every registered collector, the process metrics included.
std::vector<prometheus::MetricFamily> CollectAll();

// "http_request_duration_secs" {path}.
prometheus::Family<prometheus::Histogram>& RequestDurationFamily();

// The text exposition of CollectAll(), with the handler's own scrape
// counters ("promhttp_metric_handler_requests_total" {code} and
// "promhttp_metric_handler_requests_in_flight") in the default registry.
// Answers gzip-compressed when the client accepts it.
net::Handler MetricsHandler();

}  // namespace fendal::rest
