/*
 * Gathers the program's metrics and serves them as Prometheus text, compressed when the client
 * accepts gzip. A scrape runs from MetricsHandler to CollectAll, which joins the registry's
 * families with those of the registered collectables, and the result is then serialized. All of it
 * works on one Metrics object, built on first use by Get. Collectables are held weakly, so an
 * owner ends its metrics by letting go of the object.
 */
#include "rest/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>

#include "util/metric_family.h"

namespace fendal::rest {

namespace {

// The process's own figures, read from /proc at each scrape.
class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    auto gauge = [&](const char* name, const char* help, double value, prometheus::MetricType type) {
      out.push_back(util::SingleValueFamily(name, help, type, value));
    };
    long ticks = ::sysconf(_SC_CLK_TCK);
    long page = ::sysconf(_SC_PAGESIZE);
    std::ifstream stat("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may itself hold spaces or ")", so the last ")"
    // is the one that ends it. In "7 (a) b) S 1" the fields start at "S".
    size_t close_paren = content.rfind(')');
    if (close_paren != std::string::npos && ticks > 0) {
      std::istringstream rest(content.substr(close_paren + 2));
      std::vector<std::string> fields;
      for (std::string f; rest >> f;) fields.push_back(f);
      // Fields counted from the state (field 3 of stat(5)) at index 0.
      auto field = [&](size_t stat_index) -> double {
        // field(14) reads fields[11]. A field that is not there counts as 0.
        size_t i = stat_index - 3;
        return i < fields.size() ? std::stod(fields[i]) : 0;
      };
      // User and system time are in clock ticks: 250 + 50 ticks at 100 per second make 3 seconds.
      double cpu = (field(14) + field(15)) / static_cast<double>(ticks);
      gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", cpu,
            prometheus::MetricType::Counter);
      gauge("process_threads", "Number of OS threads in the process.", field(20), prometheus::MetricType::Gauge);
      gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", field(23),
            prometheus::MetricType::Gauge);
      // Field 24 counts pages, unlike the virtual size in field 23, which is in bytes already.
      gauge("process_resident_memory_bytes", "Resident memory size in bytes.", field(24) * page,
            prometheus::MetricType::Gauge);
      // Field 22 is the start in ticks after boot, so 5000 ticks at 100 per second mean 50 s after
      // the boot time. Without a boot time the gauge is left out, as the sum would be no date.
      static const double boot = BootTime();  // fixed until the machine restarts
      if (boot > 0)
        gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
              boot + field(22) / static_cast<double>(ticks), prometheus::MetricType::Gauge);
    }
    int fds = 0;
    // The entries "." and ".." are skipped. Ten others give 9, since one of them is the descriptor
    // opened here; if the directory cannot be opened, the gauge shows 0.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++fds;
      ::closedir(dir);
      --fds;  // the directory listing's own descriptor
    }
    gauge("process_open_fds", "Number of open file descriptors.", fds, prometheus::MetricType::Gauge);
    rlimit lim{};
    // The soft limit is the one the kernel enforces.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
      gauge("process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(lim.rlim_cur),
            prometheus::MetricType::Gauge);
    return out;
  }

 private:
  static double BootTime() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
    return 0;
  }
};

// The family and gauge pointers refer to objects that the registry owns, so they stay valid as
// long as it does. `mu` guards `collectables` alone.
struct Metrics {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Histogram>* duration = nullptr;
  prometheus::Family<prometheus::Counter>* scrapes = nullptr;
  prometheus::Gauge* in_flight = nullptr;
  std::shared_ptr<ProcessCollector> process = std::make_shared<ProcessCollector>();
  std::mutex mu;
  std::vector<std::weak_ptr<prometheus::Collectable>> collectables;

  Metrics() {
    duration = &prometheus::BuildHistogram()
                    .Name("http_request_duration_secs")
                    .Help("HTTP request duration (secs)")
                    .Register(*registry);
    scrapes = &prometheus::BuildCounter()
                   .Name("promhttp_metric_handler_requests_total")
                   .Help("Total number of scrapes by HTTP status code.")
                   .Register(*registry);
    in_flight = &prometheus::BuildGauge()
                     .Name("promhttp_metric_handler_requests_in_flight")
                     .Help("Current number of scrapes being served.")
                     .Register(*registry)
                     .Add({});
    // Adding a series creates it at 0, so each code is shown before it has occurred.
    for (const char* code : {"200", "500", "503"}) scrapes->Add({{"code", code}});
    // The list holds a weak reference; the `process` member is what keeps this collector alive.
    collectables.push_back(process);
  }
};

Metrics& Get() {
  static Metrics* metrics = new Metrics();  // lives until the process ends
  return *metrics;
}

// Looks at each "gzip" up to the next comma: "gzip;q=0" is a refusal, while "br, gzip;q=0.5" is
// accepted. A header without the word gives false, and so does a missing one if it reads as empty.
bool AcceptsGzip(const net::Request& req) {
  std::string enc = req.Header("accept-encoding");
  for (size_t pos = 0; (pos = enc.find("gzip", pos)) != std::string::npos; pos += 4) {
    size_t end = enc.find(',', pos);
    std::string part = enc.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (part.find("q=0") == std::string::npos || part.find("q=0.") != std::string::npos) return true;
  }
  return false;
}

bool Gzip(const std::string& in, std::string* out) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound gives the largest size the output can take, so the single deflate call with
  // Z_FINISH can complete. The string is cut to the real length afterwards.
  out->resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  out->resize(zs.total_out);
  deflateEnd(&zs);
  // Anything but Z_STREAM_END means an incomplete stream, and the caller then sends the plain
  // text.
  return rc == Z_STREAM_END;
}

}  // namespace

std::shared_ptr<prometheus::Registry> DefaultRegistry() { return Get().registry; }

prometheus::Family<prometheus::Histogram>& RequestDurationFamily() { return *Get().duration; }

void RegisterCollectable(std::weak_ptr<prometheus::Collectable> collectable) {
  Metrics& m = Get();
  std::lock_guard<std::mutex> lock(m.mu);
  // Duplicates are not looked for: an object registered twice is collected twice.
  m.collectables.push_back(std::move(collectable));
}

// The lock covers only the pass over the list, which drops dead entries and takes a strong
// reference to the live ones. Collect then runs without it, so a slow collector does not block
// registration, and one that registers another does not deadlock. The references keep each object
// alive until its figures are read.
std::vector<prometheus::MetricFamily> CollectAll() {
  Metrics& m = Get();
  std::vector<prometheus::MetricFamily> families = m.registry->Collect();
  std::vector<std::shared_ptr<prometheus::Collectable>> live;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    for (auto it = m.collectables.begin(); it != m.collectables.end();) {
      if (auto c = it->lock()) {
        live.push_back(std::move(c));
        ++it;
      } else {
        // erase returns the entry after the removed one, so only the other branch advances.
        it = m.collectables.erase(it);
      }
    }
  }
  for (const auto& c : live) {
    auto more = c->Collect();
    families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return families;
}

net::Handler MetricsHandler() {
  return [](net::Request& req, net::Response& resp) {
    Metrics& m = Get();
    m.in_flight->Increment();
    std::string text;
    try {
      // The text is made while this scrape counts as in flight and before it is added to the
      // totals. The first successful scrape thus shows at least 1 in flight and 0 for code 200.
      text = prometheus::TextSerializer().Serialize(CollectAll());
    } catch (const std::exception& e) {
      // This path returns early, so it has to lower the gauge itself, or the gauge would stay too
      // high after each failure.
      m.in_flight->Decrement();
      m.scrapes->Add({{"code", "500"}}).Increment();
      resp.status = 500;
      resp.SetHeader("content-type", "text/plain; charset=utf-8");
      resp.body = std::string("An error has occurred while serializing metrics: ") + e.what() + "\n";
      return;
    }
    m.in_flight->Decrement();
    m.scrapes->Add({{"code", "200"}}).Increment();
    resp.status = 200;
    resp.SetHeader("content-type", "text/plain; version=0.0.4; charset=utf-8");
    std::string zipped;
    // The encoding header is set only once compression has succeeded; on failure the partial
    // output is dropped and `text`, still whole, is sent.
    if (AcceptsGzip(req) && Gzip(text, &zipped)) {
      resp.SetHeader("content-encoding", "gzip");
      resp.body = std::move(zipped);
    } else {
      resp.body = std::move(text);
    }
  };
}

}  // namespace fendal::rest
