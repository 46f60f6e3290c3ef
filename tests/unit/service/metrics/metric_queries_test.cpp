// The query helpers of the metrics streams: how a figure is picked from a
// query result, the count clamp and the label-value escape.
#include "service/metrics/metric_queries.h"

#include <cmath>
#include <limits>

#include "support/metrics_test_support.h"

namespace fendal::metricstest {
namespace {

using namespace service::metrics;
using namespace std::chrono_literals;

// Converting NaN or a double outside the target's range to an integer is undefined behaviour in
// C++, so the helper has to settle those inputs before it casts. Fractions are cut toward zero,
// negatives and NaN give 0, and 2^64 or more gives the largest uint64_t.
TEST(ClampToCount, TruncatesAndClampsWhatACountCannotHold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, and must come through
  // exactly; the next double, 2^64 itself, is the first one to be clamped.
  std::vector<std::pair<double, uint64_t>> cases = {
      {7.9, 7},
      {2.9, 2},
      {0, 0},
      {-0.5, 0},
      {-1e30, 0},
      {nan, 0},
      {1e19, 10000000000000000000ull},
      {18446744073709549568.0, 18446744073709549568ull},
      {18446744073709551616.0, max},
      {1e300, max},
      {std::numeric_limits<double>::infinity(), max},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ClampToCount(in), want) << in;
}

TEST(LabelMatcher, EscapesWhatCouldEndTheQuotedValue) {
  EXPECT_EQ(LabelMatcher("fendal_deviceId", "c22b9mqo5ld9h3po1jcg"), "fendal_deviceId=\"c22b9mqo5ld9h3po1jcg\"");
  // Unescaped, this value would close its quote and add a second selector. With a backslash before
  // each quote the whole text stays one label value.
  EXPECT_EQ(LabelMatcher("l", "x\"} or m{l=\"v"), "l=\"x\\\"} or m{l=\\\"v\"");
  // The backslash is doubled so that one in the input cannot join the character after it into an
  // escape.
  EXPECT_EQ(LabelMatcher("l", "a\\b\nc\rd"), "l=\"a\\\\b\\nc\\rd\"");
}

TEST(QueryHelpers, PickTheirFiguresFromTheResult) {
  LogCapture logs;
  Context ctx = Context::Background();
  auto one = [](double v) { return MatrixOf({{{}, {v}}}); };

  struct CountCase {
    dao::QueryValue answer;
    std::optional<int64_t> cores;  // nullopt: fails with `error`
    std::string error;
  };
  // An empty matrix or a vector counts 0, but a first series without samples is an error, even
  // when a later series holds 3. The count is the first sample of the first series (4 out of {4,
  // 9}) and must be a whole number within int64_t: 2.5 and NaN are bad syntax, and 1e19 is above
  // the limit of about 9.22e18.
  std::vector<CountCase> counts = {
      {one(6), 6, ""},
      {dao::QueryValue(dao::Matrix{}), 0, ""},
      {dao::QueryValue(dao::Vector{{{}, 1, 5}}), 0, ""},
      {MatrixOf({{{}, {}}, {{}, {3}}}), std::nullopt, "Expected 1 online cores values in query result, got none"},
      {one(2.5), std::nullopt, "parsing \"2.5\": invalid syntax"},
      {one(std::nan("")), std::nullopt, "parsing \"NaN\": invalid syntax"},
      {one(1e19), std::nullopt, "parsing \"10000000000000000000\": value out of range"},
      {MatrixOf({{{}, {4, 9}}}), 4, ""},
  };
  for (const CountCase& c : counts) {
    ScriptedMetricsDAO store;
    store.Add("node_cpu_seconds_total", c.answer);
    auto got = CountConnectedCores(ctx, store, "l", "v");
    if (c.cores) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, *c.cores);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // The captured log spans the whole table, in which one case has a first series without samples,
  // hence exactly one line.
  EXPECT_EQ(logs.Find("level=error msg=\"Expected 1 online cores values in query result, got none\" "
                      "component=StoreGrpcServer error=\"Expected 1 online cores values in query result, got none\"")
                .size(),
            1u)
      << logs.All();
  EXPECT_TRUE(logs.Find("parsing").empty()) << "parse failures are not logged by the helper";

  ScriptedMetricsDAO devices;
  devices.Add("node_memory_MemTotal_bytes", one(-1));
  // A minus sign is a syntax error for this count, not a value out of range.
  auto negative = CountOnlineDevices(ctx, devices, "l", "v");
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().Text(), "parsing \"-1\": invalid syntax");
  ScriptedMetricsDAO empty_first;
  empty_first.Add("node_memory", MatrixOf({{{}, {}}}));
  EXPECT_EQ(CountOnlineDevices(ctx, empty_first, "l", "v").error().Text(),
            "Expected 1 online device count value in query result, got none");

  ScriptedMetricsDAO latest;
  latest.Add("m{", MatrixOf({{{}, {}}, {{}, {7, 9}}, {{}, {11}}}));
  latest.Add("sum(m)", MatrixOf({{{}, {2.5}}}));
  // Unlike the counts, this helper skips a series without samples and takes the first sample of
  // the next one: 7, not 9 or 11. A metric with no series at all gives 0.
  EXPECT_EQ(*LoadLatestValue(ctx, latest, "m", "l", "v"), 7);
  EXPECT_EQ(*LoadLatestValueWithAgg(ctx, latest, "m", "sum", "l", "v"), 2.5);
  EXPECT_EQ(*LoadLatestValue(ctx, latest, "none", "l", "v"), 0);

  ScriptedMetricsDAO temps;
  temps.Add("node_hwmon_temp_celsius", MatrixOf({{{{"fendal_deviceId", "d1"}}, {40, 41}},
                                                 {{{"fendal_deviceId", "d2"}}, {30}},
                                                 {{{"fendal_deviceId", "d1"}}, {50}},
                                                 {{}, {20}}}));
  auto map = LoadChassisCurrentTempsC(ctx, temps, "c");
  ASSERT_TRUE(map.ok());
  // The map holds one figure per device, the first sample of its last series, so d1's 40 gives way
  // to 50. A series without the device label goes under the empty key.
  EXPECT_EQ(*map, (std::map<std::string, double>{{"d1", 50}, {"d2", 30}, {"", 20}}));

  ScriptedMetricsDAO trio;
  trio.Add("node_hwmon_sixfab_current", MatrixOf({{{{"sensor", "battery"}}, {1.5, 1.7}},
                                                  {{{"sensor", "input"}}, {0.4}},
                                                  {{{"sensor", "other"}}, {99}},
                                                  {{}, {98}}}));
  trio.Add("node_hwmon_sixfab_power", MatrixOf({{{{"sensor", "system"}}, {1, 2}}, {{{"sensor", "system"}}, {3, 4}}}));
  auto current = GetSixfabUpsHatTrio(ctx, trio, UpsHatMeasure::Current, "d");
  ASSERT_TRUE(current.ok());
  // The trio takes the last sample of a series (1.7, not 1.5) and, where a sensor has several
  // series, the last of those: 4 for the power below. Other sensors are ignored, and a sensor
  // without a series stays 0.
  EXPECT_EQ(current->battery, 1.7);
  EXPECT_EQ(current->input, 0.4);
  EXPECT_EQ(current->system, 0);
  EXPECT_EQ(GetSixfabUpsHatTrio(ctx, trio, UpsHatMeasure::Power, "d")->system, 4);

  // A failing query: the helper's own line, with the metric for the value
  // helpers.
  ScriptedMetricsDAO failing;
  failing.Add("", Error::New("store down"));
  EXPECT_EQ(LoadLatestValueWithAgg(ctx, failing, "node_memory_MemTotal_bytes", "sum", "l", "v").error().Text(),
            "store down");
  EXPECT_EQ(logs.Find("level=error msg=\"Failed querying metric\" component=StoreGrpcServer error=\"store down\" "
                      "metric=node_memory_MemTotal_bytes")
                .size(),
            1u)
      << logs.All();
}

}  // namespace
}  // namespace fendal::metricstest
