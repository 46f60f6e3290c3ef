// One device-stream cycle (the 14 queries of a device with a UPS HAT, run at
// once) against the slowest of those queries issued alone, side by side in
// one run against the same VictoriaMetrics: on loopback, and with a fixed
// delay added before every query, as for a store one network hop away (on
// loopback a query costs well under a millisecond of CPU, so 14 at once
// measure the machine's spare cores more than the fan-out). Then the cycle
// time when 50 streams run their cycles at the same time.
//
//   metrics_bench [--url victoriametrics://...] [--rounds N] [--streams S]
//
// The location defaults to FENDAL_TEST_VM_URL (scripts/lib/servers.sh starts
// one: `source scripts/lib/servers.sh; start_victoria_metrics`).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "metricsstore/http_client.h"
#include "metricsstore/victoria_metrics_dao.h"
#include "service/metrics/metric_queries.h"
#include "service/metrics/metrics_streams.h"
#include "support/fake_records.h"
#include "util/id.h"

namespace {

using namespace fendal;
using namespace fendal::service::metrics;

// The cycles' threads, as the application has them.
Executor cycle_threads(kCycleThreads);
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One device cycle, waited for.
Result<store::v1::StreamDeviceMetricsResponse> DeviceCycle(MetricsStreams& metrics, const Context& ctx,
                                                           const std::string& id) {
  // The reply comes through a callback, so a promise turns the call into a blocking one. The
  // callback holds `got` by reference, and `got` lives in this stack frame, so the function must
  // not return before the callback has delivered its result; waiting on the future sees to that.
  std::promise<Result<store::v1::StreamDeviceMetricsResponse>> got;
  metrics.LoadDeviceMetrics(ctx, id,
                            [&got](Result<store::v1::StreamDeviceMetricsResponse> r) { got.set_value(std::move(r)); });
  return got.get_future().get();
}

// Works on a copy, so the caller's samples keep their order. For an even count it takes the upper
// of the two middle values (4 samples: index 2) instead of averaging them. `v` must hold at least
// one sample.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// The UPS HAT device's series, at every 2 s of the last 90 s (newest 32 s ago).
std::string DeviceData(const std::string& device) {
  // Read once, so that all series of a device carry the same timestamps. This has to be the wall
  // clock, because the store takes Unix milliseconds; the steady `Clock` serves just for measuring
  // durations.
  int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The labels common to all series. The leading name, any label of its own and the closing brace
  // are added around it below, which is why it starts without a comma.
  std::string l = "fendal_deviceId=\"" + device + "\",job=\"fendal-agent\"";
  std::vector<std::string> series = {
      "fendal_api_provisioned_devices{" + l + "}",         "node_memory_MemTotal_bytes{instance=\"i\"," + l + "}",
      "node_hwmon_temp_celsius{sensor=\"cpu\"," + l + "}", "node_hwmon_sixfab_battery_health{" + l + "}",
      "node_hwmon_sixfab_battery_level{" + l + "}",        "node_hwmon_sixfab_fan_speed{" + l + "}",
      "node_hwmon_sixfab_working_mode{" + l + "}",
  };
  for (int cpu = 0; cpu < 4; cpu++)
    series.push_back("node_cpu_seconds_total{cpu=\"" + std::to_string(cpu) + "\",mode=\"user\"," + l + "}");
  for (const char* fs : {"/", "/boot"})
    series.push_back("node_filesystem_size_bytes{mountpoint=\"" + std::string(fs) + "\"," + l + "}");
  // Four series per sensor, twelve in all. The current series carries no `device` label while the
  // other three have device="ups-hat", so the two kinds cannot share one format string.
  for (const char* sensor : {"battery", "input", "system"}) {
    std::string s = "sensor=\"" + std::string(sensor) + "\"," + l;
    series.push_back("node_hwmon_sixfab_current{" + s + "}");
    for (const char* m : {"power", "temp_celsius", "voltage"})
      series.push_back("node_hwmon_sixfab_" + std::string(m) + "{device=\"ups-hat\"," + s + "}");
  }
  std::string out;
  // One text line per sample: series, value, timestamp in ms. `ago` runs 90, 88, ... 32, which
  // makes 30 samples per series; with 25 series a device comes to 750 lines. The first sample lies
  // at now_ms - 90000.
  for (const auto& s : series)
    for (int ago = 90; ago >= 32; ago -= 2) out += s + " 42 " + std::to_string(now_ms - ago * 1000) + "\n";
  return out;
}

// Posts the samples, then asks VictoriaMetrics to flush, because freshly written samples are not
// visible to queries until they have been flushed. True needs both answers: 204 for the import and
// 200 for the flush.
bool Import(const metricsstore::StoreURL& url, const std::string& text) {
  metricsstore::HttpClient client;
  std::optional<metricsstore::BasicAuth> auth;
  // Credentials go along just when the URL names a user; otherwise `auth` stays empty and both
  // requests are sent without them.
  if (url.user) auth = metricsstore::BasicAuth{*url.user, url.password};
  auto post = client.Do(Context::Background(), {"POST", url.HTTPBase() + metricsstore::kImportPath, {}, text, auth});
  auto flush = client.Do(Context::Background(), {"GET", url.HTTPBase() + "/internal/force_flush", {}, "", auth});
  return post.ok() && post->status == 204 && flush.ok() && flush->status == 200;
}

// The store with a fixed delay before every range query.
class DelayedStore final : public dao::MetricsDAO {
 public:
  // Keeps a reference to the wrapped store and does not own it, so that store has to outlive this
  // object.
  DelayedStore(dao::MetricsDAO& store, std::chrono::microseconds delay) : store_(store), delay_(delay) {}
  // Apart from QueryRange, the methods pass their arguments straight on without any delay, so that
  // the wrapper differs from the store in one respect.
  Error Create(const Context& c, const std::optional<std::string>& b, const store::v1::MetricFamily& f) override {
    return store_.Create(c, b, f);
  }
  Error CreateMultiple(const Context& c, const std::optional<std::string>& b,
                       const std::vector<const store::v1::MetricFamily*>& f) override {
    return store_.CreateMultiple(c, b, f);
  }
  Result<std::vector<std::string>> LabelNames(const Context& c, const std::optional<std::string>& b,
                                              const std::vector<std::string>& m, const std::string& s,
                                              const std::string& e) override {
    return store_.LabelNames(c, b, m, s, e);
  }
  Result<std::vector<std::string>> LabelValues(const Context& c, const std::optional<std::string>& b,
                                               const std::string& l, const std::vector<std::string>& m,
                                               const std::string& s, const std::string& e) override {
    return store_.LabelValues(c, b, l, m, s, e);
  }
  Result<dao::QueryValue> Query(const Context& c, const std::optional<std::string>& b, const std::string& q,
                                const std::string& t, const std::string& ln, const std::string& lv) override {
    return store_.Query(c, b, q, t, ln, lv);
  }
  Result<dao::QueryValue> QueryRange(const Context& c, const std::optional<std::string>& b, const std::string& q,
                                     const std::string& s, const std::string& e, const std::string& st,
                                     const std::string& ln, const std::string& lv) override {
    // Sleeps in the calling thread. Queries running on different threads therefore wait out their
    // delays side by side, while queries issued one after another add them up, which is the
    // difference the comparison is after.
    std::this_thread::sleep_for(delay_);
    return store_.QueryRange(c, b, q, s, e, st, ln, lv);
  }
  Result<std::vector<dao::LabelSet>> Series(const Context& c, const std::optional<std::string>& b,
                                            const std::vector<std::string>& m, const std::string& s,
                                            const std::string& e) override {
    return store_.Series(c, b, m, s, e);
  }

 private:
  dao::MetricsDAO& store_;
  std::chrono::microseconds delay_;
};

// One side-by-side comparison over `store`: every query alone, then one
// cycle, per round. Gives the cycle's median over the slowest query's.
double Compare(const char* title, dao::MetricsDAO& store, metricstest::FakeDevicesDAO& devices,
               metricstest::FakeHatsDAO& hats, const std::string& d, int rounds) {
  Context ctx = Context::Background();
  const std::string label = kDeviceLabel;
  // Gets the same store, device and thread pool as the rest of the run, so the cycle and the lone
  // queries below are answered from the same data.
  MetricsStreams metrics(&store, &devices, &hats, &cycle_threads);
  // The 14 queries of the cycle, each issued alone.
  std::vector<std::pair<std::string, std::function<void()>>> queries = {
      {"provisioned devices", [&] { (void)LoadLatestValueWithAgg(ctx, store, kProvisionedDevices, "sum", label, d); }},
      {"online devices", [&] { (void)CountOnlineDevices(ctx, store, label, d); }},
      {"online cores", [&] { (void)CountConnectedCores(ctx, store, label, d); }},
      {"memory", [&] { (void)LoadLatestValueWithAgg(ctx, store, kMemTotalBytes, "sum", label, d); }},
      {"filesystems", [&] { (void)LoadLatestValueWithAgg(ctx, store, kFilesystemSizeBytes, "sum", label, d); }},
      {"temperature", [&] { (void)LoadLatestValue(ctx, store, kHwmonTempCelsius, label, d); }},
      {"battery health", [&] { (void)LoadLatestValue(ctx, store, "node_hwmon_sixfab_battery_health", label, d); }},
      {"battery level", [&] { (void)LoadLatestValue(ctx, store, "node_hwmon_sixfab_battery_level", label, d); }},
      {"fan speed", [&] { (void)LoadLatestValue(ctx, store, "node_hwmon_sixfab_fan_speed", label, d); }},
      {"working mode", [&] { (void)LoadLatestValue(ctx, store, "node_hwmon_sixfab_working_mode", label, d); }},
      {"UPS current", [&] { (void)GetSixfabUpsHatTrio(ctx, store, UpsHatMeasure::Current, d); }},
      {"UPS power", [&] { (void)GetSixfabUpsHatTrio(ctx, store, UpsHatMeasure::Power, d); }},
      {"UPS temperature", [&] { (void)GetSixfabUpsHatTrio(ctx, store, UpsHatMeasure::Temperature, d); }},
      {"UPS voltage", [&] { (void)GetSixfabUpsHatTrio(ctx, store, UpsHatMeasure::Voltage, d); }},
  };
  // Checks the number of entries as well as the status, so that a reply with parts absent does not
  // pass for a quick cycle. A failure is reported on stderr and the run goes on.
  auto cycle = [&] {
    auto r = DeviceCycle(metrics, ctx, d);
    if (!r.ok() || r->oem_size() != 16) std::fprintf(stderr, "metrics_bench: a cycle failed\n");
  };
  for (int i = 0; i < 10; i++) cycle();  // warm the connections and the store's caches

  // alone[q] collects the times of queries[q]; the two vectors share their index, and the report
  // below relies on that.
  std::vector<std::vector<double>> alone(queries.size());
  std::vector<double> cycles;
  // Lone queries and the cycle alternate within a round instead of running in two blocks, so a
  // slow spell of the machine falls on both sides of the ratio.
  for (int r = 0; r < rounds; r++) {
    for (size_t q = 0; q < queries.size(); q++) {
      auto t0 = Clock::now();
      queries[q].second();
      alone[q].push_back(Ms(Clock::now() - t0));
    }
    auto t0 = Clock::now();
    cycle();
    cycles.push_back(Ms(Clock::now() - t0));
  }
  size_t slowest = 0;
  double sum_alone = 0;
  std::printf("\n%s\n%-22s %10s %10s\n", title, "query alone", "median ms", "p95 ms");
  for (size_t q = 0; q < queries.size(); q++) {
    double m = Median(alone[q]);
    // Sums the medians, as an estimate of what the queries would take one after another; no such
    // sequence is timed as a whole.
    sum_alone += m;
    // The slowest query is chosen by its median, not by its worst sample, so one outlier cannot
    // decide it. On a tie the earlier query stays.
    if (m > Median(alone[slowest])) slowest = q;
    std::printf("%-22s %10.3f %10.3f\n", queries[q].first.c_str(), m, Percentile(alone[q], 0.95));
  }
  // The ratio compares medians with medians. With 0.5 ms for the slowest query and 0.8 ms for the
  // cycle it is 1.60; a value near 1 means the fan-out costs little beyond its slowest query.
  double slow = Median(alone[slowest]), cyc = Median(cycles);
  std::printf("slowest alone (%s): %.3f ms; the 14 one after another: %.3f ms\n", queries[slowest].first.c_str(), slow,
              sum_alone);
  std::printf("one cycle, 14 at once: median %.3f ms, p95 %.3f ms  -> %.2fx the slowest alone, %.2fx the sum\n", cyc,
              Percentile(cycles, 0.95), cyc / slow, cyc / sum_alone);
  return cyc / slow;
}

// `streams` threads each run `cycles` device cycles back to back.
void ManyStreams(const char* title, dao::MetricsDAO& store, metricstest::FakeDevicesDAO& devices,
                 metricstest::FakeHatsDAO& hats, const std::vector<std::string>& ids, int cycles) {
  // A single MetricsStreams and the one `cycle_threads` pool serve all the streams, so their
  // cycles compete for the same threads.
  MetricsStreams metrics(&store, &devices, &hats, &cycle_threads);
  int streams = static_cast<int>(ids.size());
  // Sized before the threads start, and thread s appends to per[s] alone. No lock is needed as
  // long as the outer vector is not resized while they run.
  std::vector<std::vector<double>> per(streams);
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  // `s` is captured by value because the loop goes on changing it while the threads run. The rest
  // is captured by reference and stays valid because the threads are joined before this function
  // returns.
  for (int s = 0; s < streams; s++)
    threads.emplace_back([&, s] {
      for (int r = 0; r < cycles; r++) {
        auto c0 = Clock::now();
        auto reply = DeviceCycle(metrics, Context::Background(), ids[s]);
        if (!reply.ok()) std::fprintf(stderr, "metrics_bench: a cycle failed\n");
        per[s].push_back(Ms(Clock::now() - c0));
      }
    });
  for (auto& t : threads) t.join();
  // Wall time from before the first thread starts until the last has ended. The throughput comes
  // from it and not from the cycle times, which overlap: 50 streams of 20 cycles in 4000 ms give
  // 1000 / 4 = 250 cycles/s.
  double wall = Ms(Clock::now() - t0);
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::printf(
      "\n%s: %d streams at once, %d cycles each: cycle median %.3f ms, p95 %.3f ms, max %.3f ms; %.0f cycles/s\n",
      title, streams, cycles, Median(all), Percentile(all, 0.95), *std::max_element(all.begin(), all.end()),
      all.size() / (wall / 1000));
}

// The store's constructor takes a function from metric families to text. The benchmark's samples
// are written by Import as ready-made text, so this one renders nothing.
Result<std::string> NoText(const std::vector<const store::v1::MetricFamily*>&) { return std::string(); }

}  // namespace

int main(int argc, char** argv) {
  // The variable is tested first because building a std::string from a null pointer is undefined;
  // when it is unset, the text stays empty and the check below ends the program unless --url is
  // given.
  std::string url_text = std::getenv("FENDAL_TEST_VM_URL") ? std::getenv("FENDAL_TEST_VM_URL") : "";
  int rounds = 200, streams = 50;
  // Options are read as name and value pairs. A last name without a value is ignored, and so is a
  // pair with an unknown name.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--url"))
      url_text = argv[i + 1];
    else if (!std::strcmp(argv[i], "--rounds"))
      rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--streams"))
      streams = std::atoi(argv[i + 1]);
  }
  auto url = metricsstore::ParseStoreURL(url_text);
  // `*url` may be read only after this check. A missing or malformed location exits with 2, a
  // failed import further down with 1.
  if (url_text.empty() || !url.ok()) {
    std::fprintf(stderr, "metrics_bench: give --url or set FENDAL_TEST_VM_URL\n");
    return 2;
  }
  log::SetLevel(log::Level::Warning);
  metricsstore::VictoriaMetricsDAO store(*url, NoText);

  metricstest::FakeDevicesDAO devices;
  metricstest::FakeHatsDAO hats;
  // One HAT record is enough: the devices created below all refer to it by the id "ups".
  hats.Put(metricstest::HatOfType("ups", kSixfabUpsHatTypeID));
  std::vector<std::string> ids;
  std::string data;
  // Makes at least one device even for --streams 0, because both comparisons use ids[0]. The
  // samples of all devices are gathered into one text and imported in a single request before
  // anything is measured.
  for (int i = 0; i < std::max(streams, 1); i++) {
    ids.push_back(NewID());
    devices.Put(metricstest::DeviceWithHat(ids.back(), "ups"));
    data += DeviceData(ids.back());
  }
  if (!Import(*url, data)) {
    std::fprintf(stderr, "metrics_bench: the import failed\n");
    return 1;
  }
  // Wraps the same store object, so both comparisons read the same samples and differ by the delay
  // alone.
  DelayedStore remote(store, std::chrono::milliseconds(5));
  double local = Compare("VictoriaMetrics on loopback", store, devices, hats, ids[0], rounds);
  // The delayed rounds take longer, so there are a quarter as many, but no fewer than 20: 200
  // rounds become 50, and 40 become 20 instead of 10.
  double far = Compare("the same, 5 ms before every query", remote, devices, hats, ids[0], std::max(20, rounds / 4));
  std::printf("\ncycle / slowest query alone: %.2fx on loopback, %.2fx with 5 ms per query\n", local, far);
  // Cycles per stream, cut down because each of the streams runs that many: the default 200 rounds
  // give 20 here and 10 with the delay, and neither goes below 5.
  ManyStreams("loopback", store, devices, hats, ids, std::max(5, rounds / 10));
  ManyStreams("5 ms per query", remote, devices, hats, ids, std::max(5, rounds / 20));
  return 0;
}
