#pragma once
// Families that a collector makes at each scrape from the figures it reads
// then (pool statistics, the process's own figures).
#include <prometheus/metric_family.h>

#include <string>

namespace fendal::util {

// A family of one sample without labels: a counter or a gauge.
prometheus::MetricFamily SingleValueFamily(std::string name, std::string help, prometheus::MetricType type,
                                           double value);

}  // namespace fendal::util
