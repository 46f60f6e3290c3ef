#include "util/metric_family.h"

#include <utility>

namespace fendal::util {

prometheus::MetricFamily SingleValueFamily(std::string name, std::string help, prometheus::MetricType type,
                                           double value) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) m.counter.value = value;
  else m.gauge.value = value;
  f.metric.push_back(std::move(m));
  return f;
}

}  // namespace fendal::util
