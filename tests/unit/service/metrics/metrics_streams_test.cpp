// The metrics streams and StoreMetrics: figures of a known data set in a real
// VictoriaMetrics (two tenants), the stream loop's timing, its ends (the
// caller leaving, a deadline, a failed cycle, a failed send, the store going
// away), and the statuses it answers.
#include "service/metrics/metrics_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "metricsstore/influx_metrics_dao.h"
#include "service/metrics/metric_queries.h"
#include "support/cancel_latency.h"
#include "support/metrics_test_support.h"
#include "util/id.h"
#include "util/status_code.h"

namespace fendal::metricstest {
namespace {

using namespace service::metrics;
using namespace std::chrono_literals;
using metricsstore::VictoriaMetricsDAO;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The cycles' threads, as the application has them; joined as the tests end.
Executor cycles(kCycleThreads);

// Starts a stream on a call of its own; Wait() gives the status it ended with.
template <class Reply>
class StreamRun {
 public:
  // Runs `start` with a call whose context can be cancelled on its own. The call is handed over as
  // a shared pointer, so the stream can hold on to it while this object still reads the recorded
  // replies through `writer`.
  template <class Start>
  explicit StreamRun(Start start)
      : call_(std::make_shared<RecordingCall<Reply>>(Context::Background().WithCancel())), writer(*call_) {
    // Taken before the stream starts, so that nothing the stream does can be earlier than Began().
    began_ = Clock::now();
    start(call_);
  }
  // Ends the stream and waits for it, also when a failed ASSERT leaves the test early. The stores
  // and the MetricsStreams that a stream uses are locals of the test, so they must be declared
  // before the StreamRun: it is then destroyed first, while they still exist.
  ~StreamRun() {
    Cancel();
    EXPECT_TRUE(call_->WaitEnd(5000ms)) << "the stream did not end with its call";
  }
  void Cancel() { call_->ctx().Cancel(); }
  // The status, once the stream ended within `limit`.
  std::optional<Error> Wait(std::chrono::milliseconds limit) { return call_->WaitEnd(limit); }
  // When the stream began and ended.
  Clock::time_point Began() const { return began_; }
  // Meaningful once Wait() has returned a status; the tests read it only after that.
  Clock::time_point Ended() const { return call_->EndedAt(); }

 private:
  // Must stay declared before `writer`, which is bound to the object this points to. Members are
  // initialised in order of declaration, not in the order of the initialiser list, so the other
  // order would dereference a pointer that is not set yet.
  std::shared_ptr<RecordingCall<Reply>> call_;

 public:
  RecordingCall<Reply>& writer;

 private:
  Clock::time_point began_;
};

// The frequency is in cycles per second: 1 gives a reply each second, while 0.001 gives a period
// of 1000 seconds, which the tests use when no second tick may fall due while they run.
pb::StreamAccountMetricsRequest AccountRequest(std::string id, float frequency) {
  pb::StreamAccountMetricsRequest req;
  req.set_account_id(std::move(id));
  req.set_frequency(frequency);
  return req;
}

// One tenant's devices in the store, every series with all the labels that
// tie it to its account, team, facility and chassis.
struct Tenant {
  // Fresh ids for each object keep the sums exact: the server is shared by the tests of the
  // fixture, and series left by another test or an earlier run carry other ids.
  std::string account = NewID(), team = NewID(), facility = NewID(), chassis = NewID();
  std::string d1 = NewID(), d2 = NewID(), ups = NewID();

  // d1 carries the chassis's flag label and its chassis label; d2 only the
  // chassis label, so it counts for the chassis's temperatures but not for its
  // counts.
  std::string Labels(const std::string& device) const {
    std::string l = "fendal_accountId=\"" + account + "\",fendal_teamId=\"" + team + "\",fendal_facilityId=\"" +
                    facility + "\",fendal_chassisId=\"" + chassis + "\",fendal_deviceId=\"" + device + "\"";
    // The chassis id is part of this label's name and the value is a constant 1. The chassis's
    // five counts select by this name, so dropping the label from d1 would turn them all into 0.
    if (device == d1) l += ",fendal_chassisId_" + chassis + "=\"1\"";
    return l;
  }
  // `extra` is pasted in as it is, so it has to be finished label pairs with quotes and without a
  // leading comma. `agent` chooses the job label: the queries that count online devices and cores
  // accept only job="fendal-agent", while the provisioned figures are written under the other job.
  std::string Series(const std::string& metric, const std::string& device, const std::string& extra,
                     bool agent = true) const {
    return metric + "{" + Labels(device) + (agent ? ",job=\"fendal-agent\"" : ",job=\"fendal-api\"") +
           (extra.empty() ? "" : "," + extra) + "}";
  }
  // `scale` multiplies the measured values and leaves the number of series alone. Tenant b at
  // scale 10 therefore has ten times the memory of tenant a but the same number of devices and
  // cores, which makes a figure that mixes the two easy to tell.
  std::string Data(double scale) const {
    std::string t;
    // 3.9 and 4 add up to 7.9, and d1 alone has 3.9, so both the sum and the single figure show
    // whether a count is truncated (7 and 3) or rounded (8 and 4).
    t += Backdated(Series("fendal_api_provisioned_devices", d1, "", false), 3.9 * scale);
    t += Backdated(Series("fendal_api_provisioned_devices", d2, "", false), 4 * scale);
    for (auto [device, cores, mem] : {std::tuple{d1, 4, 1000.0}, std::tuple{d2, 2, 2000.0}}) {
      t += Backdated(Series("node_memory_MemTotal_bytes", device, "instance=\"" + device + ":9100\""), mem * scale);
      // Cores are counted as series with mode="user", whatever their value, so the 9 is neither
      // scaled nor expected anywhere. The idle series are there to be left out: 12 series in all
      // must count as 4 + 2 = 6 cores.
      for (int cpu = 0; cpu < cores; cpu++) {
        t +=
            Backdated(Series("node_cpu_seconds_total", device, "cpu=\"" + std::to_string(cpu) + "\",mode=\"user\""), 9);
        t +=
            Backdated(Series("node_cpu_seconds_total", device, "cpu=\"" + std::to_string(cpu) + "\",mode=\"idle\""), 9);
      }
    }
    // d1 has two mount points, so its file systems have to be summed within the device as well:
    // 8000 for d1 alone, 15000 together with d2.
    t += Backdated(Series("node_filesystem_size_bytes", d1, "mountpoint=\"/\""), 5000 * scale);
    t += Backdated(Series("node_filesystem_size_bytes", d1, "mountpoint=\"/boot\""), 3000 * scale);
    t += Backdated(Series("node_filesystem_size_bytes", d2, "mountpoint=\"/\""), 7000 * scale);
    t += Backdated(Series("node_hwmon_temp_celsius", d1, "sensor=\"cpu\""), 40 * scale);
    // A second sensor on the same device tells figures per series from figures per device: the
    // chassis's mean is over three series, (40 + 35 + 50) / 3, not over two devices.
    t += Backdated(Series("node_hwmon_temp_celsius", d1, "sensor=\"board\""), 35 * scale);
    t += Backdated(Series("node_hwmon_temp_celsius", d2, "sensor=\"cpu\""), 50 * scale);
    // The UPS HAT device, in no chassis: its base figures and its HAT's.
    std::string u = "fendal_deviceId=\"" + ups + "\",job=\"fendal-agent\"";
    t += Backdated("node_memory_MemTotal_bytes{instance=\"u:9100\"," + u + "}", 512);
    t += Backdated("node_hwmon_temp_celsius{" + u + "}", 45);
    // Each figure gets a value of its own: 1, 2, 3 for the sensors, plus 0 for current, 10 for
    // power, 20 for temperature and 30 for voltage. The system's power is thus 13 and the
    // battery's voltage 31, and two figures that are swapped cannot pass.
    double v = 1;
    for (const char* sensor : {"battery", "input", "system"}) {
      std::string s = "sensor=\"" + std::string(sensor) + "\"," + u;
      t += Backdated("node_hwmon_sixfab_current{" + s + "}", v);
      t += Backdated("node_hwmon_sixfab_power{device=\"ups-hat\"," + s + "}", v + 10);
      // A second device label with the same sensors. The power query must filter on
      // device="ups-hat"; if it did not, 999 could take the place of 11, 12 or 13.
      t += Backdated("node_hwmon_sixfab_power{device=\"other\"," + s + "}", 999);
      t += Backdated("node_hwmon_sixfab_temp_celsius{device=\"ups-hat\"," + s + "}", v + 20);
      t += Backdated("node_hwmon_sixfab_voltage{device=\"ups-hat\"," + s + "}", v + 30);
      v++;
    }
    t += Backdated("node_hwmon_sixfab_battery_health{" + u + "}", 95);
    t += Backdated("node_hwmon_sixfab_battery_level{" + u + "}", 80);
    t += Backdated("node_hwmon_sixfab_fan_speed{" + u + "}", 3000);
    t += Backdated("node_hwmon_sixfab_working_mode{" + u + "}", 2);
    return t;
  }
};

// Puts the five counts that the replies have in common into one vector, in the order provisioned,
// online, cores, memory, file systems. Every expected list in the tests follows that order.
template <class Reply>
std::vector<uint64_t> CountsOf(const Reply& r) {
  return {r.device_count(), r.online_device_count(), r.online_cores_count(), r.online_memory_bytes(),
          r.online_filesystem_bytes()};
}

// Gives each test two tenants in the real store and the device and HAT records that the device
// stream looks up. A test's MetricsStreams holds plain pointers to these members, which outlive it
// because it is a local of the test body.
class MetricsStreamsVM : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = ServerURL("FENDAL_TEST_VM_URL");
    // A skip in SetUp() also keeps the test body from running, so the tests can use `store_`
    // without checking it.
    if (!url) GTEST_SKIP() << "FENDAL_TEST_VM_URL is not set";
    url_ = *url;
    store_ = std::make_unique<VictoriaMetricsDAO>(url_, TestMetricText);
    Import(url_, a_.Data(1) + b_.Data(10));
    // Only d1 and the UPS device have records, d1 without a HAT. A device stream for another id
    // fails at its look-up unless the test adds a record, as the escape test does.
    devices_.Put(DeviceWithHat(a_.d1));
    devices_.Put(DeviceWithHat(a_.ups, "h-ups"));
    hats_.Put(HatOfType("h-ups", kSixfabUpsHatTypeID));
  }
  metricsstore::StoreURL url_;
  std::unique_ptr<VictoriaMetricsDAO> store_;
  Tenant a_, b_;
  FakeDevicesDAO devices_;
  FakeHatsDAO hats_;
};

TEST_F(MetricsStreamsVM, EveryFigureOfAKnownDataSet) {
  MetricsStreams streams(store_.get(), &devices_, &hats_, &cycles);
  Context ctx = Context::Background();
  // Account, team and facility: the five counts of both devices, truncated
  // where a sum fills a count (7.9 provisioned devices count 7).
  const std::vector<uint64_t> a_counts = {7, 2, 6, 3000, 15000};
  auto account = Loaded(streams, &MetricsStreams::LoadAccountMetrics, ctx, a_.account);
  ASSERT_TRUE(account.ok()) << account.error().Text();
  // 7 is 3.9 + 4 truncated, 2 the devices with a memory series, 6 the user-mode series, 3000 is
  // 1000 + 2000, and 15000 is 5000 + 3000 + 7000.
  EXPECT_EQ(CountsOf(*account), a_counts);
  EXPECT_EQ(CountsOf(*Loaded(streams, &MetricsStreams::LoadTeamMetrics, ctx, a_.team)), a_counts);
  EXPECT_EQ(CountsOf(*Loaded(streams, &MetricsStreams::LoadFacilityMetrics, ctx, a_.facility)), a_counts);
  // At scale 10 the provisioned sum is 39 + 40 = 79 with no fraction lost; devices and cores stay
  // 2 and 6 because those count series. Any share of tenant a's data would break these sums.
  EXPECT_EQ(CountsOf(*Loaded(streams, &MetricsStreams::LoadAccountMetrics, ctx, b_.account)),
            (std::vector<uint64_t>{79, 2, 6, 30000, 150000}));
  // An owner without any series gets zeros and no error, so a new account's stream does not fail
  // for lack of data.
  EXPECT_EQ(CountsOf(*Loaded(streams, &MetricsStreams::LoadAccountMetrics, ctx, NewID())),
            (std::vector<uint64_t>{0, 0, 0, 0, 0}));

  // Chassis: counts over the flag label (d1 only), temperatures over the
  // chassis label (d1's two sensors and d2).
  auto chassis = Loaded(streams, &MetricsStreams::LoadChassisMetrics, ctx, a_.chassis);
  ASSERT_TRUE(chassis.ok()) << chassis.error().Text();
  // Only d1 has the flag label: 3.9 truncated to 3, its four cores, its own memory, and 5000 +
  // 3000 for its two mount points.
  EXPECT_EQ(CountsOf(*chassis), (std::vector<uint64_t>{3, 1, 4, 1000, 8000}));
  const auto& temps = chassis->current_temps_by_device_c();
  ASSERT_EQ(temps.size(), 2u);
  // The map has one entry per device, and which of d1's two sensors ends up in it depends on the
  // order in which the store returns the series. The test must not fix that order.
  EXPECT_TRUE(temps.at(a_.d1) == 40 || temps.at(a_.d1) == 35) << temps.at(a_.d1);
  EXPECT_EQ(temps.at(a_.d2), 50);
  EXPECT_EQ(chassis->devices_max_temp_c(), 50);
  // Minimum, maximum and mean are queries of their own over the three series, not derived from the
  // map. The minimum is therefore 35 even when the map shows 40 for d1.
  EXPECT_EQ(chassis->devices_min_temp_c(), 35);
  EXPECT_NEAR(chassis->devices_mean_temp_c(), 125.0 / 3, 1e-9);
  EXPECT_TRUE(chassis->oem().empty());

  // A device without a HAT: the six base figures and no oem.
  auto device = Loaded(streams, &MetricsStreams::LoadDeviceMetrics, ctx, a_.d1);
  ASSERT_TRUE(device.ok()) << device.error().Text();
  // The same numbers as for the chassis, because d1 is the one device that carries the chassis's
  // flag label; here they are selected by the device's id instead.
  EXPECT_EQ(CountsOf(*device), (std::vector<uint64_t>{3, 1, 4, 1000, 8000}));
  EXPECT_TRUE(device->device_temp_c() == 40 || device->device_temp_c() == 35) << device->device_temp_c();
  EXPECT_TRUE(device->oem().empty());

  // The UPS HAT's sixteen figures.
  auto ups = Loaded(streams, &MetricsStreams::LoadDeviceMetrics, ctx, a_.ups);
  ASSERT_TRUE(ups.ok()) << ups.error().Text();
  // This device has a memory and a temperature series but no provisioned, cpu or file system
  // series. The missing ones come out as 0 next to the real figures and do not fail the reply.
  EXPECT_EQ(CountsOf(*ups), (std::vector<uint64_t>{0, 1, 0, 512, 0}));
  EXPECT_EQ(ups->device_temp_c(), 45);
  std::map<std::string, double> want;
  for (auto [name, v] : std::vector<std::pair<std::string, double>>{{"batteryCurrent", 1},
                                                                    {"inputCurrent", 2},
                                                                    {"systemCurrent", 3},
                                                                    {"batteryPower", 11},
                                                                    {"inputPower", 12},
                                                                    {"systemPower", 13},
                                                                    {"batteryTempC", 21},
                                                                    {"inputTempC", 22},
                                                                    {"systemTempC", 23},
                                                                    {"batteryVoltage", 31},
                                                                    {"inputVoltage", 32},
                                                                    {"systemVoltage", 33},
                                                                    {"batteryHealth", 95},
                                                                    {"batteryLevel", 80},
                                                                    {"fanSpeed", 3000},
                                                                    {"workingMode", 2}})
    want["sixfab.com/upsHat/" + name] = v;
  std::map<std::string, double> got(ups->oem().begin(), ups->oem().end());
  // Comparing whole maps also rejects a key too many, not just a wrong or missing one.
  EXPECT_EQ(got, want);
}

TEST_F(MetricsStreamsVM, AnIdCannotSelectAnotherOwnersSeries) {
  MetricsStreams streams(store_.get(), &devices_, &hats_, &cycles);
  Context ctx = Context::Background();
  // Without the escape, this chassis id would read tenant b's temperatures.
  std::string chassis = "x\"} or node_hwmon_temp_celsius{fendal_chassisId=\"" + b_.chassis;
  // The id leaves its last quote open because the selector's own closing quote and brace would
  // complete it: {fendal_chassisId="x"} or node_hwmon_temp_celsius{fendal_chassisId="<b's
  // chassis>"}. Escaped, it is one long label value that no series has, so the map is empty and
  // the maximum 0.
  auto got = Loaded(streams, &MetricsStreams::LoadChassisMetrics, ctx, chassis);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->current_temps_by_device_c().empty());
  EXPECT_EQ(got->devices_max_temp_c(), 0);
  std::string device = "x\"} or node_hwmon_temp_celsius{fendal_deviceId=\"" + b_.d2;
  // The device is looked up before any metric is queried, so the crafted id needs a record;
  // without one the load would fail early and the selector would go untested. A leak would show as
  // b's 500 (50 at scale 10) instead of 0.
  devices_.Put(DeviceWithHat(device));
  EXPECT_EQ(Loaded(streams, &MetricsStreams::LoadDeviceMetrics, ctx, device)->device_temp_c(), 0);
  // The same ids unescaped do reach the other tenant's data.
  EXPECT_EQ(Loaded(streams, &MetricsStreams::LoadChassisMetrics, ctx, b_.chassis)->current_temps_by_device_c().size(),
            2u);

  // An empty id is a label value like any other to the store.
  auto no_account = Loaded(streams, &MetricsStreams::LoadAccountMetrics, ctx, "");
  // The error is read only when there is one. What an empty label value matches is left to the
  // store, so this checks success and no figures.
  EXPECT_TRUE(no_account.ok()) << (no_account.ok() ? "" : no_account.error().Text());
  auto no_chassis = Loaded(streams, &MetricsStreams::LoadChassisMetrics, ctx, "");
  EXPECT_TRUE(no_chassis.ok()) << (no_chassis.ok() ? "" : no_chassis.error().Text());
}

// What a stream asks the store for its first reply to a request that holds
// only a frequency, so an empty id: each query's extra label, and the queries.
using Asked = std::multiset<std::pair<std::string, std::string>>;  // extra label name, value
// The labels are a multiset because the five counts use the same label pair: five equal entries
// must stay five, or a missing query would go unnoticed.
struct FirstAsks {
  Asked labels;
  std::vector<std::string> queries;
};
// Works for the streams that need no device or HAT records, since both of those stores are null
// here. The expected numbers are for one cycle, so the stream is cancelled right after its first
// reply, well before the next tick a second later.
template <class Reply, class Request>
FirstAsks AskedForAnEmptyId(void (MetricsStreams::*stream)(std::shared_ptr<service::StreamCall>, const Request&)) {
  ScriptedMetricsDAO store;
  MetricsStreams streams(&store, nullptr, nullptr, &cycles);
  Request req;
  req.set_frequency(1);
  StreamRun<Reply> run([&](auto call) { (streams.*stream)(call, req); });
  EXPECT_TRUE(run.writer.WaitFor(1, 5000ms));
  run.Cancel();
  // The calls are read only after the stream has ended, when no cycle can add to them any more.
  EXPECT_TRUE(run.Wait(2000ms));
  FirstAsks got;
  for (const auto& c : store.Calls()) {
    got.labels.insert({c.label_name, c.label_value});
    got.queries.push_back(c.query);
  }
  return got;
}

Asked Times(int n, const std::string& name, const std::string& value) {
  Asked asked;
  for (int i = 0; i < n; i++) asked.insert({name, value});
  return asked;
}

// The streams take the subject's id as it comes: an empty one is asked for as
// an empty label value, and the device stream looks up a device of that id.
TEST(MetricsStreams, AnEmptyIdIsPassedOnUnchanged) {
  Context ctx = Context::Background();
  // The chassis: its flag label is the prefix alone, and the temperatures
  // select the series whose chassis label is empty.
  Asked chassis = Times(5, kChassisFlagPrefix, "1");
  // Nine queries in all: five counts over the flag label, three aggregates over the chassis label,
  // and the per-device temperatures. That last query names the chassis in its own selector, which
  // leaves its extra label free for the job.
  chassis.merge(Times(3, kChassisLabel, ""));
  chassis.insert({"job", "fendal-agent"});
  // Each initialiser runs a whole stream to its end, so all four have finished before the loop
  // compares anything.
  const struct {
    const char* kind;
    FirstAsks got;
    Asked want;
    const char* asked_once;  // a query asked exactly once, if any
  } cases[] = {
      {"account", AskedForAnEmptyId<pb::StreamAccountMetricsResponse>(&MetricsStreams::StreamAccountMetrics),
       Times(5, kAccountLabel, ""), nullptr},
      {"team", AskedForAnEmptyId<pb::StreamTeamMetricsResponse>(&MetricsStreams::StreamTeamMetrics),
       Times(5, kTeamLabel, ""), nullptr},
      {"facility", AskedForAnEmptyId<pb::StreamFacilityMetricsResponse>(&MetricsStreams::StreamFacilityMetrics),
       Times(5, kFacilityLabel, ""), nullptr},
      {"chassis", AskedForAnEmptyId<pb::StreamChassisMetricsResponse>(&MetricsStreams::StreamChassisMetrics), chassis,
       "node_hwmon_temp_celsius{fendal_chassisId=\"\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.labels, c.want) << c.kind;
    if (c.asked_once) {
      EXPECT_EQ(std::count(c.got.queries.begin(), c.got.queries.end(), c.asked_once), 1) << c.kind;
    }
  }

  // The device: no device has an empty id, so the stream ends as one for a
  // device that does not exist does.
  FakeDevicesDAO devices;
  FakeHatsDAO hats;
  // Each run gets its own log, store and streams, so nothing carries over from one id to the next.
  // It returns the status code and text as a pair, which lets two runs be compared without
  // spelling out what they are. The checks inside require that no reply was sent and no metric
  // queried, as the look-up comes first.
  auto device_stream = [&](const std::string& id, std::string* log) {
    LogCapture logs;
    ScriptedMetricsDAO store;
    MetricsStreams streams(&store, &devices, &hats, &cycles);
    pb::StreamDeviceMetricsRequest req;
    req.set_device_id(id);
    req.set_frequency(1);
    std::shared_ptr<RecordingCall<pb::StreamDeviceMetricsResponse>> out;
    Error err = RunToEnd<pb::StreamDeviceMetricsResponse>(
        ctx, [&](auto call) { streams.StreamDeviceMetrics(call, req); }, &out);
    EXPECT_EQ(out->Count(), 0u) << id;
    EXPECT_TRUE(store.Calls().empty()) << id;
    if (log) *log = logs.All();
    return std::make_pair(err.StatusCode(), err.Text());
  };
  std::string empty_log;
  // Comparing with a plainly unknown id shows that an empty one gets no treatment of its own.
  // `empty_log` is filled by the first call and read only in the next statement.
  EXPECT_EQ(device_stream("", &empty_log), device_stream("missing", nullptr));
  EXPECT_NE(empty_log.find("level=error msg=\"Failed looking up device\""), std::string::npos) << empty_log;
}

TEST_F(MetricsStreamsVM, StoredMetricsComeBackThroughAStream) {
  MetricsStreams streams(store_.get(), &devices_, &hats_, &cycles);
  std::string device = NewID();
  devices_.Put(DeviceWithHat(device));
  // Backdated, so that the stream's window, which ends thirty seconds ago,
  // holds the samples.
  int64_t at =
      std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() - 40s).time_since_epoch())
          .count();
  pb::StoreMetricsRequest req;
  // Adds a family with a single gauge sample. `extra` is taken by value because the device and job
  // labels are appended to it; without the job label the online counts would not select the
  // sample.
  auto add = [&](const char* name, double v, std::vector<std::pair<std::string, std::string>> extra) {
    pb::MetricFamily* f = req.add_metric_families();
    f->set_name(name);
    f->set_field_type(pb::MT_Gauge);
    pb::Metric* m = f->add_metrics();
    m->mutable_gauge()->set_value(v);
    m->set_timestamp_ms(at);
    extra.push_back({"fendal_deviceId", device});
    extra.push_back({"job", "fendal-agent"});
    for (auto& [n, value] : extra) {
      auto* l = m->add_labels();
      l->set_name(n);
      l->set_value(value);
    }
  };
  add("node_memory_MemTotal_bytes", 4096, {{"instance", "i"}});
  add("node_hwmon_temp_celsius", 51.5, {});
  add("node_cpu_seconds_total", 1, {{"mode", "user"}, {"cpu", "0"}});
  // An Error is true when it holds a failure, so ASSERT_FALSE asks for success here and wherever a
  // status is tested this way.
  ASSERT_FALSE(streams.StoreMetrics(Context::Background(), req));
  Import(url_, "");

  pb::StreamDeviceMetricsRequest sreq;
  sreq.set_device_id(device);
  sreq.set_frequency(1);
  StreamRun<pb::StreamDeviceMetricsResponse> run(
      [&](auto call) { streams.StreamDeviceMetrics(call, sreq); });
  ASSERT_TRUE(run.writer.WaitFor(1, 5000ms));
  run.Cancel();
  ASSERT_TRUE(run.Wait(2000ms));
  const auto r = run.writer.Replies()[0];
  // No provisioned or file system series was stored, so both are 0. The single user-mode cpu
  // series makes one core; its value of 1 plays no part.
  EXPECT_EQ(CountsOf(r), (std::vector<uint64_t>{0, 1, 1, 4096, 0}));
  EXPECT_EQ(r.device_temp_c(), 51.5);
}

TEST(MetricsStreams, TheFirstReplyAtOnceThenOnePerPeriodUntilTheCallerLeaves) {
  ScriptedMetricsDAO store;
  MetricsStreams streams(&store, nullptr, nullptr, &cycles);
  auto req = AccountRequest("acc", 1);
  auto start = Clock::now();
  StreamRun<pb::StreamAccountMetricsResponse> run(
      [&](auto call) { streams.StreamAccountMetrics(call, req); });
  ASSERT_TRUE(run.writer.WaitFor(2, 3000ms));
  auto times = run.writer.Times();
  EXPECT_LT(Seconds(times[0] - start), 0.3);
  // Measured from the start and not from the first reply, because the ticks are counted from the
  // stream's start: the time the first cycle takes must not push the second reply back.
  EXPECT_NEAR(Seconds(times[1] - start), 1.0, 0.25);
  run.Cancel();
  // Taken after Cancel() returns, so the stream may already have ended and the difference may be
  // slightly negative. Only the upper bound matters.
  auto cancelled = Clock::now();
  auto status = run.Wait(1000ms);
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status) << status->Text();
  EXPECT_LT(Seconds(run.Ended() - cancelled), 0.2);
  // The equality also shows that the call's end during the wait started no further cycle: ten
  // queries for two replies, with no part of a third cycle.
  EXPECT_EQ(store.Calls().size(), 5 * run.writer.Count()) << "five tasks per cycle";

  // A long period: the wait ends with the call too.
  StreamRun<pb::StreamAccountMetricsResponse> slow(
      [&](auto call) { streams.StreamAccountMetrics(call, AccountRequest("acc", 0.001f)); });
  // The next tick is about 1000 seconds away, so an end within a second can come only from the
  // cancellation.
  ASSERT_TRUE(slow.writer.WaitFor(1, 2000ms));
  slow.Cancel();
  cancelled = Clock::now();
  ASSERT_TRUE(slow.Wait(1000ms));
  EXPECT_LT(Seconds(slow.Ended() - cancelled), 0.2);
}

// A call that ends just as its stream starts waiting for its next tick ends
// the stream at once, not at that tick.
TEST(MetricsStreams, ACallThatEndsAsItsStreamStartsWaitingEndsIt) {
  ScriptedMetricsDAO store;
  MetricsStreams streams(&store, nullptr, nullptr, &cycles);
  // The moment between sending the reply and starting to wait is very short, and a single round
  // would mostly miss it. Many rounds make it likely that some cancellations land in it; a lost
  // wake-up would leave that round waiting for a tick 1000 seconds off.
  for (int i = 0; i < 300; ++i) {
    StreamRun<pb::StreamAccountMetricsResponse> run(
        [&](auto call) { streams.StreamAccountMetrics(call, AccountRequest("acc", 0.001f)); });
    while (run.writer.Count() == 0) {
    }  // no wait: the end comes as soon after the first reply as it can
    run.Cancel();
    ASSERT_TRUE(run.Wait(1000ms)) << "round " << i;
  }
}

// A stream waiting for its next tick is woken by its call's end, also when a
// context it derives from is cancelled, not by looking at it now and then.
TEST(MetricsStreams, AWaitingStreamEndsAtOnceWithItsCall) {
  ScriptedMetricsDAO store;
  MetricsStreams streams(&store, nullptr, nullptr, &cycles);
  size_t replies = 0;
  // The context comes from the measuring helper and the stream's call is built on it, so the
  // cancellation reaches the call from outside and not through the call's own Cancel().
  const auto latency = fendal::testing::MeasureCancelLatency(100ms, [&](const Context& ctx) {
    std::shared_ptr<RecordingCall<pb::StreamAccountMetricsResponse>> out;
    Error status = RunToEnd<pb::StreamAccountMetricsResponse>(
        ctx, [&](auto call) { streams.StreamAccountMetrics(call, AccountRequest("acc", 0.001f)); }, &out);
    replies += out->Count();
    return status;
  });
  for (const Error& status : latency.errors) EXPECT_FALSE(status) << status.Text();
  // More replies than runs would mean that a stream went into another cycle instead of waiting;
  // fewer, that the cancellation came before the wait and measured something else.
  EXPECT_EQ(replies, latency.errors.size()) << "one reply each, then the wait";
  // The median lets a single slow thread switch pass. A loop that looked at its context every 50
  // ms would take about 25 ms on average and fail.
  EXPECT_LT(latency.median, 10ms);
}

TEST(MetricsStreams, ASlowCycleIsFollowedAtOnceByOneCycleNotABurst) {
  ScriptedMetricsDAO store;
  // The first cycle's five queries take 2.3 periods.
  store.delay_of = [](size_t n) { return n < 5 ? 2300ms : 0ms; };
  MetricsStreams streams(&store, nullptr, nullptr, &cycles);
  auto req = AccountRequest("acc", 1);
  StreamRun<pb::StreamAccountMetricsResponse> run(
      [&](auto call) { streams.StreamAccountMetrics(call, req); });
  // With a period of one second the first reply comes at 2.3 s. The ticks of 1 s and 2 s were due
  // by then but lead to one cycle, at about 2.3 s, and the next two replies come at 3 s and 4 s. A
  // burst would put the third reply near 2.3 s too.
  ASSERT_TRUE(run.writer.WaitFor(4, 6000ms));
  run.Cancel();
  ASSERT_TRUE(run.Wait(1000ms));
  // Measured from the stream's own start and its queries' starts, so that a
  // slow thread start (a sanitizer build on a busy machine) shifts nothing.
  const auto start = run.Began();
  const auto t = run.writer.Times();
  const auto calls = store.Calls();
  // Guards the indexing below.
  ASSERT_GE(calls.size(), 5u);
  // One after another, the fifth query would start 4 x 2.3 = 9.2 s after the first.
  EXPECT_LT(Seconds(calls[4].at - calls[0].at), 0.5) << "the five queries ran at once";
  EXPECT_NEAR(Seconds(t[0] - calls[4].at), 2.3, 0.2) << "the first reply as soon as the last of them ended";
  EXPECT_LT(Seconds(t[1] - t[0]), 0.2) << "the tick that fell due runs at once";
  EXPECT_NEAR(Seconds(t[2] - start), 3.0, 0.2) << "then the timer's own rate, without the missed ticks";
  EXPECT_NEAR(Seconds(t[3] - start), 4.0, 0.2);
}

TEST(MetricsStreams, CancellationAndDeadlinesEndTheStreamAndItsQueries) {
  // Accepts the requests and leaves them unanswered, so a query can end only by being aborted and
  // the stream has to be stopped in the middle of a cycle.
  HttpListener silent;
  silent.Silent();
  auto url = metricsstore::ParseStoreURL(silent.URL("victoriametrics"));
  ASSERT_TRUE(url.ok());
  VictoriaMetricsDAO store(*url, TestMetricText);
  MetricsStreams streams(&store, nullptr, nullptr, &cycles);
  auto req = AccountRequest("acc", 1);
  {
    LogCapture logs;
    StreamRun<pb::StreamAccountMetricsResponse> run(
        [&](auto call) { streams.StreamAccountMetrics(call, req); });
    // Waits up to a second for the five queries to arrive. Cancelling sooner could stop some of
    // them before they were sent, and the number of aborted connections checked below would be too
    // low.
    for (int i = 0; i < 200 && silent.Requests().size() < 5; i++) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(silent.Requests().size(), 5u) << "the cycle's queries are in flight";
    run.Cancel();
    auto cancelled = Clock::now();
    auto status = run.Wait(2000ms);
    ASSERT_TRUE(status) << "the stream ends with its call";
    EXPECT_FALSE(*status) << status->Text();
    EXPECT_LT(Seconds(run.Ended() - cancelled), 0.3);
    EXPECT_EQ(run.writer.Count(), 0u);
    EXPECT_TRUE(logs.Find("level=error").empty()) << "a caller that leaves is no failure: " << logs.All();
  }
  // The stream's end and the listener's view of the closed connections are not simultaneous, so
  // the count gets up to a second to reach five.
  for (int i = 0; i < 100 && silent.ClosedUnanswered() < 5; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(silent.ClosedUnanswered(), 5) << "every query in flight was aborted";

  Context deadline = Context::Background().WithTimeout(300ms);
  auto t0 = Clock::now();
  // The listener still does not answer, so only the deadline can end this stream. It ends with OK,
  // as a cancelled one does, and after 0.3 s, not after a full period.
  EXPECT_FALSE(RunToEnd<pb::StreamAccountMetricsResponse>(
      deadline, [&](auto call) { streams.StreamAccountMetrics(call, req); }));
  EXPECT_NEAR(Seconds(Clock::now() - t0), 0.3, 0.2);
}

// The lines of cycles that failed with `error`.
size_t FailedLoading(const LogCapture& logs, const std::string& error) {
  return logs.Find("level=error msg=\"Failed loading metrics\" component=StoreGrpcServer error=\"" + error + "\"")
      .size();
}

// A cycle that fails ends the stream with OK and without its reply, logged
// "Failed loading metrics": in the first cycle with no message at all, in a
// later one after the replies before it.
TEST(MetricsStreams, AFailedCycleEndsTheStreamWithOK) {
  Context ctx = Context::Background();
  // A function instead of a prepared store lets each case script a fresh one, with its own record
  // of calls and no answers from the case before.
  struct Case {
    const char* name;
    std::function<void(ScriptedMetricsDAO&)> script;
    std::vector<std::string> lines;  // in the log, each at error level
  };
  std::vector<Case> cases = {
      {"a failing query",
       [](ScriptedMetricsDAO& s) { s.Add("node_cpu_seconds_total", Error::New("cores down")); },
       {"\"Failed querying metrics to count online cores\"", "\"Failed counting online cores\"",
        "\"Failed loading metrics\""}},
      {"a first series without samples",
       [](ScriptedMetricsDAO& s) {
         // The brace is what limits this answer to the query that counts online devices. The
         // memory sum, sum(node_memory_MemTotal_bytes), holds the same metric name but no brace
         // after it, so it does not match and keeps working.
         s.Add("node_memory_MemTotal_bytes{", MatrixOf({{{}, {}}}));
       },
       {"\"Failed counting online devices\"", "\"Failed loading metrics\""}},
      {"two failing queries",
       [](ScriptedMetricsDAO& s) {
         // Two tasks fail in one cycle: each writes its own line, but the cycle is reported once.
         s.Add("sum(node_memory_MemTotal_bytes)", Error::New("memory down"));
         s.Add("sum(node_filesystem_size_bytes)", Error::New("filesystems down"));
       },
       {"\"Failed counting online memory\"", "\"Failed counting online filesystem size\"",
        "\"Failed loading metrics\""}},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    ScriptedMetricsDAO store;
    c.script(store);
    MetricsStreams streams(&store, nullptr, nullptr, &cycles);
    std::shared_ptr<RecordingCall<pb::StreamAccountMetricsResponse>> out;
    Error err = RunToEnd<pb::StreamAccountMetricsResponse>(
        ctx, [&](auto call) { streams.StreamAccountMetrics(call, AccountRequest("acc", 1)); }, &out);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(out->Count(), 0u) << c.name;
    // The count stays five with one or two failures, so the cycle starts its whole set of queries
    // and waits for them before it gives up.
    EXPECT_EQ(store.Calls().size(), 5u) << "a failing task stops none of the others";
    for (const auto& line : c.lines) EXPECT_EQ(logs.Find("level=error msg=" + line).size(), 1u) << line << logs.All();
  }

  // A later cycle that fails: the replies before it were sent.
  ScriptedMetricsDAO later;
  // Calls 0 to 4 are the first cycle and succeed; from call 5 on everything fails, so the second
  // cycle ends the stream after one reply.
  later.error_of = [](size_t n) { return n >= 5 ? Error::New("gone") : Error(); };
  MetricsStreams streams(&later, nullptr, nullptr, &cycles);
  std::shared_ptr<RecordingCall<pb::StreamAccountMetricsResponse>> out;
  Error gone = RunToEnd<pb::StreamAccountMetricsResponse>(
      ctx, [&](auto call) { streams.StreamAccountMetrics(call, AccountRequest("acc", 1)); }, &out);
  EXPECT_FALSE(gone) << gone.Text();
  EXPECT_EQ(out->Count(), 1u);

  // A send that fails ends the stream with its status.
  ScriptedMetricsDAO fine;
  MetricsStreams sending(&fine, nullptr, nullptr, &cycles);
  auto refusing = std::make_shared<RecordingCall<pb::StreamAccountMetricsResponse>>(ctx);
  // The second send is refused, so one reply is counted. The stream has to notice this by itself,
  // as nothing cancels the call, and the caller gets the send's status here, where a failed cycle
  // would end with OK.
  refusing->fail_at = 2;
  sending.StreamAccountMetrics(refusing, AccountRequest("acc", 1));
  auto sent = refusing->WaitEnd(10000ms);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->StatusCode(), code::kCancelled);
  EXPECT_EQ(refusing->Count(), 1u);

  // Through the InfluxDB store no query can run: no figure, status OK.
  LogCapture logs;
  auto url = metricsstore::ParseStoreURL("influx://token@127.0.0.1:1/org");
  ASSERT_TRUE(url.ok());
  metricsstore::InfluxMetricsDAO influx(*url, "org");
  MetricsStreams through_influx(&influx, nullptr, nullptr, &cycles);
  std::shared_ptr<RecordingCall<pb::StreamAccountMetricsResponse>> none;
  Error unsupported = RunToEnd<pb::StreamAccountMetricsResponse>(
      ctx, [&](auto call) { through_influx.StreamAccountMetrics(call, AccountRequest("acc", 1)); }, &none);
  EXPECT_FALSE(unsupported) << unsupported.Text();
  EXPECT_EQ(none->Count(), 0u);
  EXPECT_EQ(FailedLoading(logs, "unsupported operation"), 1u) << logs.All();
}

// A device cycle finds the device, then its HAT if it has one, and only then queries metrics. The
// HAT's type decides whether the extra queries run.
TEST(MetricsStreams, TheDeviceAndItsHatAreLookedUpFirst) {
  Context ctx = Context::Background();
  FakeDevicesDAO devices;
  FakeHatsDAO hats;
  devices.Put(DeviceWithHat("plain"));
  devices.Put(DeviceWithHat("other-hat", "h-other"));
  devices.Put(DeviceWithHat("no-hat-record", "h-missing"));
  devices.Put(DeviceWithHat("ups", "h-ups"));
  hats.Put(HatOfType("h-other", "c22b9mqo5ld9h3po1jch"));
  hats.Put(HatOfType("h-ups", kSixfabUpsHatTypeID));
  struct Case {
    std::string device;
    size_t queries;
    size_t oem;
    std::optional<std::string> lookup_failure;
  };
  // Six queries are the five counts and the temperature. The UPS HAT adds eight: four that each
  // give battery, input and system, and four single values, so 14 queries and 4 x 3 + 4 = 16
  // figures. A HAT of another type adds nothing, and a failed look-up leaves the store unasked.
  for (const Case& c : std::vector<Case>{{"plain", 6, 0, {}},
                                         {"other-hat", 6, 0, {}},
                                         {"ups", 14, 16, {}},
                                         {"missing", 0, 0, "Failed looking up device"},
                                         {"no-hat-record", 0, 0, "Failed looking up HAT"}}) {
    LogCapture logs;
    ScriptedMetricsDAO store;
    MetricsStreams streams(&store, &devices, &hats, &cycles);

    pb::StreamDeviceMetricsRequest req;
    req.set_device_id(c.device);
    req.set_frequency(1);
    if (c.lookup_failure) {
      std::shared_ptr<RecordingCall<pb::StreamDeviceMetricsResponse>> out;
      Error err = RunToEnd<pb::StreamDeviceMetricsResponse>(
          ctx, [&](auto call) { streams.StreamDeviceMetrics(call, req); }, &out);
      EXPECT_FALSE(err) << c.device << ": " << err.Text();
      EXPECT_EQ(out->Count(), 0u) << c.device;
      EXPECT_EQ(logs.Find("level=error msg=\"" + *c.lookup_failure + "\"").size(), 1u) << logs.All();
      EXPECT_EQ(logs.Find("level=error msg=\"Failed loading metrics\"").size(), 1u) << logs.All();
    } else {
      auto reply = Loaded(streams, &MetricsStreams::LoadDeviceMetrics, ctx, c.device);
      ASSERT_TRUE(reply.ok()) << reply.error().Text();
      EXPECT_EQ(static_cast<size_t>(reply->oem_size()), c.oem) << c.device;
      // The store has no scripted answers, so each figure is 0, but its key is still in the map: a
      // HAT without data is not the same as no HAT.
      for (const auto& [k, v] : reply->oem()) EXPECT_EQ(v, 0) << k;
    }
    EXPECT_EQ(store.Calls().size(), c.queries) << c.device;
  }

  // A look-up that fails in a later cycle ends the stream the same way, after
  // the replies before it.
  struct Later {
    // The fakes are shared by both rounds. `fail` with an error makes the look-up fail from then
    // on, and with an empty error it lets the look-up work again.
    const char* what;
    std::function<void(Error)> fail;
  };
  for (const Later& l : {Later{"device", [&](Error e) { devices.FailFind("ups", std::move(e)); }},
                         Later{"HAT", [&](Error e) { hats.FailFind("h-ups", std::move(e)); }}}) {
    LogCapture logs;
    ScriptedMetricsDAO store;
    MetricsStreams streams(&store, &devices, &hats, &cycles);
    pb::StreamDeviceMetricsRequest req;
    req.set_device_id("ups");
    req.set_frequency(1);
    StreamRun<pb::StreamDeviceMetricsResponse> run([&](auto call) { streams.StreamDeviceMetrics(call, req); });
    // The failure is set only after the first reply, so that it hits a later cycle and not the
    // first.
    ASSERT_TRUE(run.writer.WaitFor(1, 5000ms)) << l.what;
    l.fail(Error::New("store gone"));
    auto status = run.Wait(5000ms);
    // Cleared before the checks that may leave the test. The HAT round needs a working device
    // look-up, or it would stop at the device and not reach the HAT.
    l.fail({});
    ASSERT_TRUE(status) << l.what;
    EXPECT_FALSE(*status) << l.what << ": " << status->Text();
    EXPECT_EQ(run.writer.Count(), 1u) << l.what;
    const std::string looking_up = "level=error msg=\"Failed looking up " + std::string(l.what) + "\"";
    // The failure is logged twice on its way out, once by the look-up and once by the cycle, with
    // the same error text.
    EXPECT_EQ(logs.Find(looking_up + " component=StoreGrpcServer error=\"store gone\"").size(), 1u) << logs.All();
    EXPECT_EQ(FailedLoading(logs, "store gone"), 1u) << logs.All();
  }
}

// Every stream ends a failed first cycle with OK and no message.
TEST(MetricsStreams, EveryStreamEndsAFailedCycleWithOK) {
  Context ctx = Context::Background();
  FakeDevicesDAO devices;
  FakeHatsDAO hats;
  // The record lets the device stream get past its look-up, so that it too fails at the store like
  // the others.
  devices.Put(DeviceWithHat("d"));
  ScriptedMetricsDAO store;
  store.error_of = [](size_t) { return Error::New("store down"); };
  MetricsStreams streams(&store, &devices, &hats, &cycles);
  LogCapture logs;
  // Joins status and reply count into one string, so a mismatch prints the error's text and not
  // merely that there was one.
  auto ended = [](Error err, size_t replies) { return err ? err.Text() : "OK, " + std::to_string(replies); };
  std::shared_ptr<RecordingCall<pb::StreamAccountMetricsResponse>> a;
  std::shared_ptr<RecordingCall<pb::StreamTeamMetricsResponse>> t;
  std::shared_ptr<RecordingCall<pb::StreamFacilityMetricsResponse>> f;
  std::shared_ptr<RecordingCall<pb::StreamChassisMetricsResponse>> c;
  std::shared_ptr<RecordingCall<pb::StreamDeviceMetricsResponse>> d;
  pb::StreamTeamMetricsRequest tr;
  pb::StreamFacilityMetricsRequest fr;
  pb::StreamChassisMetricsRequest cr;
  pb::StreamDeviceMetricsRequest dr;
  tr.set_team_id("t");
  fr.set_facility_id("f");
  cr.set_chassis_id("c");
  dr.set_device_id("d");
  tr.set_frequency(1);
  fr.set_frequency(1);
  cr.set_frequency(1);
  dr.set_frequency(1);
  Error ea = RunToEnd<pb::StreamAccountMetricsResponse>(
      ctx, [&](auto call) { streams.StreamAccountMetrics(call, AccountRequest("a", 1)); }, &a);
  EXPECT_EQ(ended(ea, a->Count()), "OK, 0");
  Error et = RunToEnd<pb::StreamTeamMetricsResponse>(ctx, [&](auto call) { streams.StreamTeamMetrics(call, tr); }, &t);
  EXPECT_EQ(ended(et, t->Count()), "OK, 0");
  Error ef =
      RunToEnd<pb::StreamFacilityMetricsResponse>(ctx, [&](auto call) { streams.StreamFacilityMetrics(call, fr); }, &f);
  EXPECT_EQ(ended(ef, f->Count()), "OK, 0");
  Error ec =
      RunToEnd<pb::StreamChassisMetricsResponse>(ctx, [&](auto call) { streams.StreamChassisMetrics(call, cr); }, &c);
  EXPECT_EQ(ended(ec, c->Count()), "OK, 0");
  Error ed = RunToEnd<pb::StreamDeviceMetricsResponse>(ctx, [&](auto call) { streams.StreamDeviceMetrics(call, dr); }, &d);
  EXPECT_EQ(ended(ed, d->Count()), "OK, 0");
  // Every query fails, at least five per stream, but each stream reports its failed cycle in one
  // line, so five streams give five.
  EXPECT_EQ(FailedLoading(logs, "store down"), 5u) << logs.All();
}

TEST(MetricsStreams, AnswersWithoutAStoreOrWithABadFrequency) {
  Context ctx = Context::Background();
  size_t replies = 0;
  auto run = [&](MetricsStreams& s, float f) {
    std::shared_ptr<RecordingCall<pb::StreamAccountMetricsResponse>> out;
    Error err = RunToEnd<pb::StreamAccountMetricsResponse>(
        ctx, [&](auto call) { s.StreamAccountMetrics(call, AccountRequest("acc", f)); }, &out);
    replies += out->Count();
    return err;
  };
  MetricsStreams none(nullptr, nullptr, nullptr, &cycles);
  // The missing store is reported before the frequency is looked at: 2 and 0 would be invalid, yet
  // the answer is "unavailable" for them as well.
  for (float f : {1.0f, 2.0f, 0.0f}) {
    Error err = run(none, f);
    EXPECT_EQ(err.StatusCode(), code::kUnavailable);
    EXPECT_EQ(err.Text(), "Metrics services are unavailable");
  }
  pb::StoreMetricsRequest req;
  EXPECT_EQ(none.StoreMetrics(ctx, req).Text(), "Metrics services are unavailable");

  ScriptedMetricsDAO store;
  MetricsStreams streams(&store, nullptr, nullptr, &cycles);
  // A frequency must be above 0 and at most 1. NaN fails every comparison except "not equal", so a
  // check such as f <= 0 alone would let it through. 1e-10 is positive, but its period of 1e10
  // seconds is 1e19 ns, more than a signed 64-bit count of nanoseconds can hold.
  for (float f : {2.0f, 1.5f, 0.0f, -1.0f, std::nanf(""), 1e-10f}) {
    Error err = run(streams, f);
    EXPECT_EQ(err.StatusCode(), code::kInvalidArgument) << f;
    EXPECT_NE(err.Text().find("Invalid frequency"), std::string::npos) << err.Text();
  }
  // Summed over both services: a refused request sends no reply, and the store is not asked.
  EXPECT_EQ(replies, 0u);
  EXPECT_TRUE(store.Calls().empty());

  // StoreMetrics hands the families on in one call, also none at all.
  req.add_metric_families()->set_name("a");
  req.add_metric_families()->set_name("b");
  EXPECT_FALSE(streams.StoreMetrics(ctx, req));
  EXPECT_FALSE(streams.StoreMetrics(ctx, pb::StoreMetricsRequest()));
  // One entry per call with the number of families in it: a call with two, then a call with none,
  // which is passed on and not dropped.
  EXPECT_EQ(store.created, (std::vector<size_t>{2, 0}));

  LogCapture logs;
  auto url = metricsstore::ParseStoreURL("influx://token@127.0.0.1:1/org");
  ASSERT_TRUE(url.ok());
  metricsstore::InfluxMetricsDAO influx(*url, "org");
  MetricsStreams through_influx(&influx, nullptr, nullptr, &cycles);
  Error err = through_influx.StoreMetrics(ctx, req);
  // Unlike a stream, which hides a failed cycle behind OK, StoreMetrics returns the store's
  // failure to the caller, and it logs it as a warning instead of an error.
  EXPECT_EQ(err.StatusCode(), code::kUnimplemented);
  EXPECT_EQ(err.Text(), "unsupported operation");
  EXPECT_EQ(logs.Find("level=warning msg=\"Failed storing metrics\"").size(), 1u) << logs.All();
}

// A VictoriaMetrics of the test's own, to be killed.
class PrivateVictoriaMetrics {
 public:
  // The listener is a local, so its port is released when the constructor returns and the server
  // can bind it in Start(). The data directory has an id in its name, so parallel runs do not
  // share one.
  PrivateVictoriaMetrics() {
    dir_ = std::filesystem::temp_directory_path() / ("fendal-vm-" + NewID());
    HttpListener probe;  // a free port: the listener's, once it is gone
    port_ = probe.Port();
  }
  bool Start() {
    // The child becomes the server, and the parent goes on below and polls it. Both see the same
    // address because it is built from `port_`, set before the fork.
    pid_ = fork();
    if (pid_ == 0) {
      std::string addr = "127.0.0.1:" + std::to_string(port_), data = dir_.string();
      int null = open("/dev/null", O_WRONLY);
      // Keeps the server's output out of the test's own.
      dup2(null, 1);
      dup2(null, 2);
      execlp("victoria-metrics", "victoria-metrics", "-httpListenAddr", addr.c_str(), "-storageDataPath", data.c_str(),
             nullptr);
      // Reached only when the program could not be started, as a successful exec does not return.
      // _exit() skips the exit handlers and the flushing of buffers that the child copied from the
      // test process; the parent then gets no healthy answer and Start() returns false.
      _exit(127);
    }
    auto url = metricsstore::ParseStoreURL(URL());
    VictoriaMetricsDAO probe(*url, TestMetricText);
    // 300 rounds of 20 ms allow the server about six seconds, plus the time of the requests, to
    // report itself healthy.
    for (int i = 0; i < 300; i++) {
      auto h = probe.Health(Context::Background());
      if (h.ok() && h->status == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Kill() {
    // The check matters because kill(-1, ...) signals every process the user may signal, and -1 is
    // what `pid_` holds when no server runs. It also makes a second Kill() harmless, such as the
    // destructor's after a test has already called it.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaps the child and returns only once it is gone, so after Kill() no request can still be
      // answered.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~PrivateVictoriaMetrics() {
    // The server goes first, so that it does not write into the directory while it is being
    // removed. The error_code form of remove_all reports failure without throwing, which a
    // destructor must not do.
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string URL() const { return "victoriametrics://127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(MetricsStreams, AStoreThatDiesEndsTheStreamAtItsNextCycle) {
  // The variable only tells whether a VictoriaMetrics is to be expected on this machine; the test
  // kills a server of its own and leaves the shared one alone.
  if (!ServerURL("FENDAL_TEST_VM_URL")) GTEST_SKIP() << "FENDAL_TEST_VM_URL is not set";
  PrivateVictoriaMetrics vm;
  ASSERT_TRUE(vm.Start()) << "victoria-metrics did not start";
  auto url = metricsstore::ParseStoreURL(vm.URL());
  VictoriaMetricsDAO store(*url, TestMetricText);
  MetricsStreams streams(&store, nullptr, nullptr, &cycles);
  LogCapture logs;
  auto req = AccountRequest("acc", 1);
  StreamRun<pb::StreamAccountMetricsResponse> run(
      [&](auto call) { streams.StreamAccountMetrics(call, req); });
  ASSERT_TRUE(run.writer.WaitFor(1, 3000ms));
  // Killed between two cycles: the first reply is out, and the next tick comes one second after
  // the start, so the limit of three seconds below covers it.
  vm.Kill();
  auto status = run.Wait(3000ms);
  ASSERT_TRUE(status) << "the stream ends at its next cycle";
  EXPECT_FALSE(*status) << status->Text();
  EXPECT_EQ(run.writer.Count(), 1u);
  EXPECT_EQ(logs.Find("level=error msg=\"Failed loading metrics\"").size(), 1u) << logs.All();
  // At least one, because the cycle's five queries fail separately and each may log its own line,
  // while the cycle itself logs once.
  EXPECT_GE(logs.Find("msg=\"Failed range querying Victoria for metrics\"").size(), 1u);
}

// The queries of one cycle, as (query, start, end, step, label name, label
// value), in any order.
std::multiset<std::string> Queries(ScriptedMetricsDAO& store) {
  std::multiset<std::string> out;
  // Flat strings make a mismatch readable in the test's output. An empty part still leaves its
  // separators, as in "max(node_hwmon_temp_celsius) | -30s |  | 30s | ...", so the double spaces
  // in the expected texts are significant.
  for (const auto& c : store.Calls())
    out.insert(c.query + " | " + c.start + " | " + c.end + " | " + c.step + " | " + c.label_name + "=" + c.label_value);
  return out;
}

TEST(MetricsStreams, ACycleRunsExactlyTheseQueries) {
  const std::string d = "c22b9mqo5ld9h3po1jd0", c = "c22b9mqo5ld9h3po1jd1";
  // The endings that the queries share: a start thirty seconds back, no end, the step and the
  // extra label. The third has no step either, as it goes with the avg_over_time queries.
  const std::string L = " | -30s |  | 30s | fendal_deviceId=" + d;
  const std::string Job = " | -30s |  | 30s | job=fendal-agent";
  const std::string Ups = " | -30s |  |  | fendal_deviceId=" + d;
  FakeDevicesDAO devices;
  FakeHatsDAO hats;
  devices.Put(DeviceWithHat(d, "hat1"));
  hats.Put(HatOfType("hat1", kSixfabUpsHatTypeID));
  ScriptedMetricsDAO store;
  MetricsStreams streams(&store, &devices, &hats, &cycles);
  ASSERT_TRUE(Loaded(streams, &MetricsStreams::LoadDeviceMetrics, Context::Background(), d).ok());
  // Fourteen entries, the six base figures and the HAT's eight. Comparing multisets fails on a
  // missing query, an additional one and one asked twice, but not on the order, which is open
  // because the tasks run at the same time.
  EXPECT_EQ(Queries(store),
            (std::multiset<std::string>{
                "sum(fendal_api_provisioned_devices)" + L,
                "count(count by (instance) (node_memory_MemTotal_bytes{job=\"fendal-agent\"}))" + L,
                "count(node_cpu_seconds_total{mode=\"user\",job=\"fendal-agent\"})" + L,
                "sum(node_memory_MemTotal_bytes)" + L,
                "sum(node_filesystem_size_bytes)" + L,
                "node_hwmon_temp_celsius{fendal_deviceId=\"" + d + "\"}" + Job,
                "node_hwmon_sixfab_battery_health{fendal_deviceId=\"" + d + "\"}" + Job,
                "node_hwmon_sixfab_battery_level{fendal_deviceId=\"" + d + "\"}" + Job,
                "avg_over_time(node_hwmon_sixfab_current{job=\"fendal-agent\"})" + Ups,
                "node_hwmon_sixfab_fan_speed{fendal_deviceId=\"" + d + "\"}" + Job,
                "avg_over_time(node_hwmon_sixfab_power{device=\"ups-hat\",job=\"fendal-agent\"})" + Ups,
                "avg_over_time(node_hwmon_sixfab_temp_celsius{device=\"ups-hat\",job=\"fendal-agent\"})" + Ups,
                "avg_over_time(node_hwmon_sixfab_voltage{device=\"ups-hat\",job=\"fendal-agent\"})" + Ups,
                "node_hwmon_sixfab_working_mode{fendal_deviceId=\"" + d + "\"}" + Job,
            }));

  // A second store keeps the two records apart. The device and HAT stores are null because loading
  // a chassis looks up neither.
  ScriptedMetricsDAO chassis_store;
  MetricsStreams chassis(&chassis_store, nullptr, nullptr, &cycles);
  ASSERT_TRUE(Loaded(chassis, &MetricsStreams::LoadChassisMetrics, Context::Background(), c).ok());
  const std::string F = " | -30s |  | 30s | fendal_chassisId_" + c + "=1";
  const std::string T = " | -30s |  | 30s | fendal_chassisId=" + c;
  // The per-device temperatures carry the chassis in the query text and the job as extra label,
  // without a step; the three aggregates have it the other way round, with a bare metric name and
  // the chassis as extra label.
  EXPECT_EQ(Queries(chassis_store),
            (std::multiset<std::string>{
                "sum(fendal_api_provisioned_devices)" + F,
                "count(count by (instance) (node_memory_MemTotal_bytes{job=\"fendal-agent\"}))" + F,
                "count(node_cpu_seconds_total{mode=\"user\",job=\"fendal-agent\"})" + F,
                "sum(node_memory_MemTotal_bytes)" + F,
                "sum(node_filesystem_size_bytes)" + F,
                "node_hwmon_temp_celsius{fendal_chassisId=\"" + c + "\"} | -30s |  |  | job=fendal-agent",
                "max(node_hwmon_temp_celsius)" + T,
                "avg(node_hwmon_temp_celsius)" + T,
                "min(node_hwmon_temp_celsius)" + T,
            }));
}

}  // namespace
}  // namespace fendal::metricstest
