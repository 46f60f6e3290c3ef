// The InfluxDB 2 client, against the fake of its two endpoints
// (tools/influx-fake): the exact line protocol, the write requests, a failing
// write, and the operations it does not have.
#include "metricsstore/influx_metrics_dao.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "support/metrics_test_support.h"
#include "util/id.h"

namespace fendal::metricstest {
namespace {

using metricsstore::InfluxMetricsDAO;
using Json = nlohmann::json;

// The fake's record for one bucket.
Json FakeRecord(const metricsstore::StoreURL& url, const std::string& what, const std::string& bucket) {
  metricsstore::HttpClient client;
  auto resp = client.Do(Context::Background(),
                        {"GET", url.HTTPBase() + "/fake/" + what + "?bucket=" + bucket, {}, "", std::nullopt});
  EXPECT_TRUE(resp.ok());
  return resp.ok() ? Json::parse(resp->body) : Json();
}

void FailNthWrite(const metricsstore::StoreURL& url, const std::string& bucket, int nth) {
  metricsstore::HttpClient client;
  auto resp = client.Do(
      Context::Background(),
      {"POST", url.HTTPBase() + "/fake/fail?bucket=" + bucket + "&nth=" + std::to_string(nth), {}, "", std::nullopt});
  ASSERT_TRUE(resp.ok());
}

pb::Metric* AddGauge(pb::MetricFamily& f, double v, int64_t ms,
                     std::vector<std::pair<std::string, std::string>> labels) {
  pb::Metric* m = f.add_metrics();
  m->mutable_gauge()->set_value(v);
  m->set_timestamp_ms(ms);
  for (auto& [name, value] : labels) {
    auto* l = m->add_labels();
    l->set_name(name);
    l->set_value(value);
  }
  return m;
}

TEST(InfluxPointLine, WritesTheLineProtocolWithItsEscapes) {
  LogCapture logs;
  struct Case {
    std::string family;
    std::function<void(pb::Metric*)> fill;
    std::optional<std::string> line;
    std::string error;  // when the point cannot be written
  };
  auto gauge = [](double v) { return [v](pb::Metric* m) { m->mutable_gauge()->set_value(v); }; };
  std::vector<Case> cases = {
      {"node temp,c",
       [](pb::Metric* m) {
         m->mutable_gauge()->set_value(0.5);
         m->set_timestamp_ms(1500);
       },
       "node\\ temp\\,c value=0.5 1500000000", ""},
      {"node temp,c",
       [](pb::Metric* m) {
         m->mutable_counter()->set_value(1e6);
         auto add = [m](std::string n, std::string v) {
           auto* l = m->add_labels();
           l->set_name(n);
           l->set_value(v);
         };
         add("z", "last");
         add("a", "x=y, z\nw");
         add("z", "later wins");
         add("empty", "");
         add("k\\=", "ends in \\");
       },
       "node\\ temp\\,c,a=x\\=y\\,\\ z\\nw,k\\\\\\==ends\\ in\\ \\\\,z=later\\ wins value=1000000 0", ""},
      {"a\\b=c",
       [](pb::Metric* m) {
         m->mutable_untyped()->set_value(-2.25);
         m->set_timestamp_ms(-1);
       },
       "a\\\\b=c value=-2.25 -1000000", ""},
      {"m", [](pb::Metric* m) { m->mutable_summary()->set_sample_count(1); }, std::nullopt, ""},
      {"m", [](pb::Metric* m) { m->mutable_histogram()->set_sample_count(1); }, std::nullopt, ""},
      {"m", gauge(std::nan("")), std::nullopt, "A point's value must be a finite number: m has NaN"},
      {"m", gauge(HUGE_VAL), std::nullopt, "A point's value must be a finite number: m has +Inf"},
      {"m", gauge(-HUGE_VAL), std::nullopt, "A point's value must be a finite number: m has -Inf"},
      {"", gauge(1), std::nullopt, "A point needs a measurement: the family has no name"},
      {"#m", gauge(1), std::nullopt, "A measurement cannot begin with \"#\": \"#m\""},
  };
  for (const Case& c : cases) {
    pb::MetricFamily f;
    f.set_name(c.family);
    pb::Metric m;
    c.fill(&m);
    auto line = metricsstore::PointLine(f, m);
    if (!c.error.empty()) {
      EXPECT_FALSE(line.ok()) << m.ShortDebugString();
      if (!line.ok()) {
        EXPECT_EQ(line.error().Text(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(line.ok()) << line.error().Text();
    EXPECT_EQ(*line, c.line) << m.ShortDebugString();
  }
  EXPECT_EQ(logs.Find("level=warning msg=\"Received a summary but don't support it yet\"").size(), 1u);
  EXPECT_EQ(logs.Find("level=warning msg=\"Received a histogram but don't support it yet\"").size(), 1u);
}

TEST(InfluxMetricsDAO, WritesEachMetricAsAPointWithTheToken) {
  FENDAL_NEED_SERVER(url, "FENDAL_TEST_INFLUX_URL");
  std::string org = InfluxMetricsDAO::OrganisationOf(url);
  EXPECT_EQ(org, "fendal-test-org");
  InfluxMetricsDAO store(url, org);
  ASSERT_FALSE(store.Health(Context::Background()));

  std::string bucket = "b-" + NewID();
  pb::MetricFamily f;
  f.set_name("fendal_gauge");
  f.set_field_type(pb::MT_Gauge);
  AddGauge(f, 1, 1000, {{"fendal_deviceId", "d1"}});
  AddGauge(f, 2.5, 2000, {{"fendal_deviceId", "d 2"}});
  AddGauge(f, 3, 3000, {});
  ASSERT_FALSE(store.Create(Context::Background(), bucket, f));
  EXPECT_EQ(FakeRecord(url, "lines", bucket), Json::array({"fendal_gauge,fendal_deviceId=d1 value=1 1000000000",
                                                           "fendal_gauge,fendal_deviceId=d\\ 2 value=2.5 2000000000",
                                                           "fendal_gauge value=3 3000000000"}));
  Json requests = FakeRecord(url, "requests", bucket);
  ASSERT_EQ(requests.size(), 3u) << "one write per point";
  EXPECT_EQ(requests[0]["path"], "/api/v2/write");
  EXPECT_EQ(requests[0]["query"], Json({{"org", "fendal-test-org"}, {"bucket", bucket}, {"precision", "ns"}}));
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Token " + *url.user);
  EXPECT_EQ(requests[0]["headers"]["content-type"], "text/plain; charset=utf-8");
}

TEST(InfluxMetricsDAO, AFailedWriteKeepsTheEarlierPointsAndStops) {
  FENDAL_NEED_SERVER(url, "FENDAL_TEST_INFLUX_URL");
  InfluxMetricsDAO store(url, InfluxMetricsDAO::OrganisationOf(url));
  std::string bucket = "b-" + NewID();
  FailNthWrite(url, bucket, 2);
  pb::MetricFamily f;
  f.set_name("m");
  for (int i = 1; i <= 3; i++) AddGauge(f, i, i, {});
  LogCapture logs;
  Error err = store.Create(Context::Background(), bucket, f);
  EXPECT_EQ(err.Text(), "internal error: injected failure");
  EXPECT_EQ(logs.Find("level=error msg=\"Failed writing point\" error=\"internal error: injected failure\"").size(), 1u)
      << logs.All();
  EXPECT_EQ(FakeRecord(url, "lines", bucket), Json::array({"m value=1 1000000"}));
  EXPECT_EQ(FakeRecord(url, "requests", bucket).size(), 2u) << "the third point is not attempted";

  // A refused token: the server's text, which never carries the token.
  metricsstore::StoreURL wrong = url;
  wrong.user = "not-the-token-" + NewID();
  InfluxMetricsDAO refused(wrong, InfluxMetricsDAO::OrganisationOf(url));
  Error denied = refused.Create(Context::Background(), bucket, f);
  EXPECT_EQ(denied.Text(), "unauthorized: unauthorized access");
  EXPECT_EQ(logs.All().find(*wrong.user), std::string::npos);
  EXPECT_TRUE(refused.Create(Context::Background(), std::nullopt, f)) << "a write needs a bucket";
}

// Whatever the text of a name or label, the server reads back what was given;
// a point the line protocol cannot carry fails the write there, as a refused
// write does.
TEST(InfluxMetricsDAO, TheServerReadsEveryPointAsGivenOrTheWriteStops) {
  FENDAL_NEED_SERVER(url, "FENDAL_TEST_INFLUX_URL");
  InfluxMetricsDAO store(url, InfluxMetricsDAO::OrganisationOf(url));
  std::string bucket = "b-" + NewID();
  pb::MetricFamily f;
  f.set_name("m \\ ,=\\");
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"k", "ends in \\"}, {"\\", "\\\\"}, {"a=b, c", "x=y, z"}, {"back\\,slash", "\\ "}};
  AddGauge(f, -0.0, 1, labels);
  AddGauge(f, 1e300, 2, {});
  AddGauge(f, std::nan(""), 3, {});
  AddGauge(f, 4, 4, {});
  LogCapture logs;
  Error err = store.Create(Context::Background(), bucket, f);
  EXPECT_EQ(err.Text(), "A point's value must be a finite number: m \\ ,=\\ has NaN");
  EXPECT_EQ(logs.Find("level=error msg=\"Failed writing point\"").size(), 1u) << logs.All();

  Json points = FakeRecord(url, "points", bucket);
  ASSERT_EQ(points.size(), 2u) << "the points before the refused one stay, those after it are not written";
  Json tags = Json::object();
  for (const auto& [name, value] : labels) tags[name] = value;
  EXPECT_EQ(points[0]["measurement"], f.name());
  EXPECT_EQ(points[0]["tags"], tags);
  EXPECT_EQ(points[0]["fields"]["value"], 0.0);
  EXPECT_EQ(points[0]["time"], "1000000");
  EXPECT_EQ(points[1]["fields"]["value"], 1e300);
  EXPECT_EQ(FakeRecord(url, "requests", bucket).size(), 2u) << "the refused point never left";
}

TEST(InfluxMetricsDAO, AServerThatRepeatsTheTokenDoesNotPutItInTheError) {
  HttpListener server;
  server.Answer("401 Unauthorized", R"({"code":"unauthorized","message":"token tok-123 is not valid"})");
  auto url = metricsstore::ParseStoreURL(server.URL("influx", "tok-123") + "/org");
  ASSERT_TRUE(url.ok());
  InfluxMetricsDAO store(*url, "org");
  pb::MetricFamily f;
  f.set_name("m");
  AddGauge(f, 1, 1, {});
  LogCapture logs;
  Error err = store.Create(Context::Background(), std::string("b"), f);
  EXPECT_EQ(err.Text(), "unauthorized: token *** is not valid");
  EXPECT_EQ(logs.All().find("tok-123"), std::string::npos) << logs.All();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("authorization"), "Token tok-123");
}

TEST(InfluxMetricsDAO, EveryOtherOperationIsUnsupportedWithoutTraffic) {
  LogCapture logs;
  HttpListener server;
  auto url = metricsstore::ParseStoreURL(server.URL("influx", "token") + "/org");
  ASSERT_TRUE(url.ok());
  InfluxMetricsDAO store(*url, "org");
  Context ctx = Context::Background();
  pb::MetricFamily f;
  std::vector<Error> errs = {
      store.CreateMultiple(ctx, std::nullopt, {&f}),
      store.LabelNames(ctx, std::nullopt, {}, "", "").error(),
      store.LabelValues(ctx, std::nullopt, "l", {}, "", "").error(),
      store.Query(ctx, std::nullopt, "up", "", "", "").error(),
      store.QueryRange(ctx, std::nullopt, "up", "-30s", "", "", "", "").error(),
      store.Series(ctx, std::nullopt, {}, "", "").error(),
  };
  for (const Error& e : errs) EXPECT_TRUE(e.Is(dao::ErrUnsupportedOperation)) << e.Text();
  EXPECT_TRUE(server.Requests().empty());
  for (const char* entry : {"CreateMultiple", "LabelNames", "LabelValues", "Query", "QueryRange", "Series"})
    EXPECT_EQ(logs.Find(std::string("level=trace msg=\"InfluxMetricsDAO:") + entry + "()\"\n").size(), 1u) << entry;
}

}  // namespace
}  // namespace fendal::metricstest
