/*
 * Turns the front's statistics into Prometheus metric families at each scrape. Collect takes one
 * snapshot from the front, and three local helpers shape its fields: `add` builds a family, `one`
 * wraps it for a single unlabelled figure, and `by_kind` wraps it for a figure kept per call
 * class. Nothing is kept between scrapes, so counters keep growing only as the front's own figures
 * do.
 */
#include "rest/front_metrics.h"

#include <prometheus/metric_family.h>

#include <string>
#include <utility>
#include <vector>

namespace fendal::rest {
namespace {

using prometheus::MetricType;

// Collect is const and works on local data, so the collector adds no shared state of its own;
// concurrent scrapes meet only in GetStats.
class FrontStatsCollector : public prometheus::Collectable {
 public:
  explicit FrontStatsCollector(const net::Front* front) : front_(front) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    // Taken once, so that all families of a scrape come from the same call and can be set against
    // each other, such as open connections against their maximum.
    const net::Front::Stats s = front_->GetStats();
    std::vector<prometheus::MetricFamily> out;
    // A family of one sample per (label value, value); no label when its name is empty.
    auto add = [&](const char* name, const char* help, MetricType type, const char* label,
                   std::vector<std::pair<std::string, double>> samples) {
      prometheus::MetricFamily f;
      f.name = name;
      f.help = help;
      f.type = type;
      for (auto& [label_value, value] : samples) {
        prometheus::ClientMetric m;
        // The test reads the label's first character, so it must be an empty string for "no
        // label", not a null pointer.
        if (*label) m.label.push_back({label, std::move(label_value)});
        // The serializer reads the field that matches the family's type; a value put in the other
        // one would be shown as 0.
        if (type == MetricType::Counter) m.counter.value = value;
        else m.gauge.value = value;
        f.metric.push_back(std::move(m));
      }
      out.push_back(std::move(f));
    };
    auto one = [&](const char* name, const char* help, MetricType type, uint64_t value) {
      // A double holds whole numbers exactly up to 2^53, so larger figures would be rounded.
      add(name, help, type, "", {{"", static_cast<double>(value)}});
    };
    // `field` is a pointer to a member of Calls, which picks the figure to read from each class:
    // with &Calls::waiting, the sample for class i is s.calls[i].waiting.
    auto by_kind = [&](const char* name, const char* help, MetricType type, uint64_t net::Front::Stats::Calls::*field) {
      std::vector<std::pair<std::string, double>> samples;
      // Classes with a figure of 0 get a sample too, so their series exist from the first scrape.
      for (size_t i = 0; i < net::kCallClasses; ++i)
        samples.emplace_back(net::CallClassName(static_cast<net::CallClass>(i)), static_cast<double>(s.calls[i].*field));
      add(name, help, type, "kind", std::move(samples));
    };
    using Calls = net::Front::Stats::Calls;
    const MetricType gauge = MetricType::Gauge, counter = MetricType::Counter;
    // Names ending in "_total" are counters and those ending in "_current" are gauges. A new
    // metric should keep to this, since rate queries make sense on counters alone.
    one("front_conn_open_current", "Current number of open connections", gauge, s.open_connections);
    one("front_conn_max_current", "Number of connections that may be open at once", gauge, s.max_connections);
    // With 3 HTTP/1 and 2 HTTP/2 connections this gives two samples, 3 under protocol "http1" and
    // 2 under "http2"; their sum is the number served over both.
    add("front_conn_total", "Number of connections served, by protocol", counter, "protocol",
        {{"http1", static_cast<double>(s.http1_connections)}, {"http2", static_cast<double>(s.http2_connections)}});
    one("front_conn_refused_total", "Number of connections refused at accept", counter, s.refused_connections);
    one("front_conn_evicted_total", "Number of idle connections closed to make room", counter, s.evicted_connections);
    one("front_conn_timed_out_total", "Number of connections closed or told to go away for a time limit", counter,
        s.timed_out_connections);
    one("front_conn_calmed_total", "Number of connections told to go away for abuse (ENHANCE_YOUR_CALM)", counter,
        s.calmed_connections);
    one("front_http_requests_current", "Current number of HTTP requests being answered", gauge, s.active_requests);
    one("front_grpc_calls_total", "Number of gRPC calls started", counter, s.grpc_calls);
    one("front_grpc_direct_calls_total", "Number of gRPC calls the front served itself", counter, s.direct_calls);
    one("front_loops_lent_total", "Number of calls served by the thread that read them, its event loop lent to them",
        counter, s.lent_loops);
    one("front_loops_handed_on_total", "Number of lent event loops handed on to another thread", counter,
        s.handed_on_loops);
    one("front_loops_watched_total",
        "Number of lent event loops handed on by the watch, their handler waiting without saying so", counter,
        s.watched_loops);
    // The four families by kind take their label values from the same loop, so a query can match
    // them on "kind", for example calls waiting against calls in progress.
    by_kind("front_calls_current", "Current number of gRPC calls holding a slot of their budget, by kind", gauge,
            &Calls::in_progress);
    by_kind("front_calls_waiting_current", "Current number of gRPC calls waiting for a slot, by kind", gauge,
            &Calls::waiting);
    by_kind("front_calls_refused_total",
            "Number of gRPC calls refused for a full line of calls waiting for a slot, by kind", counter,
            &Calls::refused);
    by_kind("front_calls_timed_out_total",
            "Number of gRPC calls whose deadline (or wait, without one) ran out while waiting for a slot, by kind",
            counter, &Calls::timed_out);
    // From here on the figures are again single ones, without a split by kind.
    one("front_calls_held_back_current", "Current number of gRPC calls waiting for their client to read its answers",
        gauge, s.held_back_calls);
    one("front_streams_open_current", "Current number of gRPC streams open", gauge, s.live_calls);
    one("front_streams_refused_total", "Number of gRPC streams refused for too many open", counter,
        s.refused_streams);
    one("front_buffered_bytes_current", "Current number of request and answer bytes held", gauge, s.buffered_bytes);
    one("front_buffers_refused_total", "Number of messages, answers and bodies refused for want of room", counter,
        s.refused_buffers);
    one("front_threads_current", "Current number of threads running event loops and call handlers", gauge, s.threads);
    one("front_threads_idle_current", "Current number of those threads idle", gauge, s.idle_threads);
    return out;
  }

 private:
  // Borrowed, and followed at each scrape without a null check, so it must point to a live front.
  const net::Front* front_;
};

}  // namespace

// RegisterCollectable keeps just a weak reference, so a caller that registers the collector there
// must hold on to the returned pointer; once it is dropped, these families vanish from the next
// scrape.
std::shared_ptr<prometheus::Collectable> NewFrontStatsCollector(const net::Front* front) {
  return std::make_shared<FrontStatsCollector>(front);
}

}  // namespace fendal::rest
