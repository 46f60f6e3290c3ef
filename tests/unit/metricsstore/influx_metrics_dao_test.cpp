// The InfluxDB 2 client, against the fake of its two endpoints
// (tools/influx-fake): the exact line protocol, the write requests, a failing
// write, and the operations it does not have.
#include "metricsstore/influx_metrics_dao.h"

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
  pb::MetricFamily f;
  f.set_name("node temp,c");
  struct Case {
    std::function<void(pb::Metric*)> fill;
    std::optional<std::string> line;
  };
  std::vector<Case> cases = {
      {[](pb::Metric* m) {
         m->mutable_gauge()->set_value(0.5);
         m->set_timestamp_ms(1500);
       },
       "node\\ temp\\,c value=0.5 1500000000"},
      {[](pb::Metric* m) {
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
       },
       "node\\ temp\\,c,a=x\\=y\\,\\ z\\nw,z=later\\ wins value=1000000 0"},
      {[](pb::Metric* m) {
         m->mutable_untyped()->set_value(-2.25);
         m->set_timestamp_ms(-1);
       },
       "node\\ temp\\,c value=-2.25 -1000000"},
      {[](pb::Metric* m) { m->mutable_summary()->set_sample_count(1); }, std::nullopt},
      {[](pb::Metric* m) { m->mutable_histogram()->set_sample_count(1); }, std::nullopt},
  };
  for (const Case& c : cases) {
    pb::Metric m;
    c.fill(&m);
    EXPECT_EQ(metricsstore::PointLine(f, m), c.line) << m.ShortDebugString();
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
