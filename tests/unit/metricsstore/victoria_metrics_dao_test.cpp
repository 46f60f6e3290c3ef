// The VictoriaMetrics client: the exact requests it sends (seen by a loopback
// listener), how it reads statuses and replies, its time limits and
// cancellation, and round trips through a real VictoriaMetrics.
#include "metricsstore/victoria_metrics_dao.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "support/cancel_latency.h"
#include "support/metrics_test_support.h"
#include "util/id.h"
#include "util/status_code.h"

namespace fendal::metricstest {
namespace {

using namespace std::chrono_literals;
using metricsstore::VictoriaMetricsDAO;

metricsstore::StoreURL Parse(const std::string& text) {
  auto url = metricsstore::ParseStoreURL(text);
  EXPECT_TRUE(url.ok()) << text;
  return url.ok() ? *url : metricsstore::StoreURL{};
}

// A loopback port that nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

const char* kMatrixReply =
    R"({"status":"success","data":{"resultType":"matrix","result":[)"
    R"({"metric":{"__name__":"up","job":"a"},"values":[[1435781430.781,"1"],[1435781445.781,"NaN"]]},)"
    R"({"metric":{},"values":[[1435781460,"-2.5e+03"]]}]}})";

TEST(VictoriaMetricsDAO, SendsSortedFormEncodedPostsWithCredentialsAndConfiguredParameters) {
  LogCapture logs;
  HttpListener server;
  VictoriaMetricsDAO store(Parse(server.URL("victoriametrics", "user:p%40ss") + "/ignored?tenant=7&match[]=up"),
                           TestMetricText);
  Context ctx = Context::Background();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string reply;
    std::string target;
    std::string body;
  };
  std::vector<Case> cases = {
      {"range query, empty start and no label",
       [&] { (void)store.QueryRange(ctx, std::nullopt, "sum(x)", "", "", "", "", ""); }, kMatrixReply,
       "/api/v1/query_range?match%5B%5D=up&start=&tenant=7", "query=sum%28x%29"},
      {"range query with every parameter",
       [&] {
         (void)store.QueryRange(ctx, std::nullopt, "a{b=\"c d\"}", "-30s", "now", "30s", "fendal_deviceId", "d 1");
       },
       kMatrixReply,
       "/api/v1/query_range?end=now&extra_label=fendal_deviceId%3Dd+1&match%5B%5D=up&start=-30s&step=30s&tenant=7",
       "query=a%7Bb%3D%22c+d%22%7D"},
      {"instant query", [&] { (void)store.Query(ctx, std::nullopt, "up", "", "", ""); },
       R"({"data":{"resultType":"vector","result":[]}})", "/api/v1/query?match%5B%5D=up&query=up&tenant=7", "query=up"},
      {"instant query at a time, one label", [&] { (void)store.Query(ctx, std::nullopt, "up", "-1m", "l", "v"); },
       R"({"data":{"resultType":"vector","result":[]}})",
       "/api/v1/query?extra_label=l%3Dv&match%5B%5D=up&query=up&tenant=7&time=-1m", "query=up"},
      {"series after the configured selector",
       [&] {
         (void)store.Series(ctx, std::nullopt, {"a{b=\"c\"}", "z"}, "-1h", "");
       },
       R"({"data":[]})",
       "/api/v1/series?match%5B%5D=up&match%5B%5D=a%7Bb%3D%22c%22%7D&match%5B%5D=z&start=-1h&tenant=7", ""},
      {"label names", [&] { (void)store.LabelNames(ctx, std::nullopt, {}, "", "-5m"); }, R"({"data":[]})",
       "/api/v1/labels?end=-5m&match%5B%5D=up&tenant=7", ""},
      {"label values, the name escaped as a path segment",
       [&] { (void)store.LabelValues(ctx, std::nullopt, "job/x y", {}, "-5m", ""); }, R"({"data":[]})",
       "/api/v1/label/job%2Fx%20y/values?match%5B%5D=up&start=-5m&tenant=7", ""},
  };
  for (const Case& c : cases) {
    size_t before = server.Requests().size();
    server.Answer("200 OK", c.reply);
    c.call();
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "POST") << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Header("accept"), "application/json") << c.name;
    EXPECT_EQ(r.Header("content-type"), "application/x-www-form-urlencoded") << c.name;
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size())) << c.name;
    EXPECT_EQ(r.Header("authorization"), "Basic dXNlcjpwQHNz") << c.name;
  }

  // The write posts the text to the import path, with the configured query as
  // written and no headers of its own.
  pb::MetricFamily family;
  family.set_name("fendal_test_gauge");
  family.set_field_type(pb::MT_Gauge);
  family.add_metrics()->mutable_gauge()->set_value(1.5);
  server.Answer("204 No Content");
  EXPECT_FALSE(store.CreateMultiple(ctx, std::nullopt, {&family, &family}));
  EXPECT_FALSE(store.CreateMultiple(ctx, std::nullopt, {}));
  auto reqs = server.Requests();
  ASSERT_GE(reqs.size(), 2u);
  const auto& write = reqs[reqs.size() - 2];
  EXPECT_EQ(write.target, "/api/v1/import/prometheus?tenant=7&match[]=up");
  EXPECT_EQ(write.body, "fendal_test_gauge{} 1.5\nfendal_test_gauge{} 1.5\n");
  EXPECT_EQ(write.headers.count("content-type"), 0u);
  EXPECT_EQ(write.headers.count("accept"), 0u);
  EXPECT_EQ(write.Header("authorization"), "Basic dXNlcjpwQHNz");
  EXPECT_EQ(reqs.back().body, "") << "an empty list still posts";
  EXPECT_EQ(reqs.back().Header("content-length"), "0");

  // Entry lines, with the times of a label-names call.
  EXPECT_EQ(logs.Find("msg=\"VictoriaMetricsDAO:QueryRange()\"").size(), 2u);
  EXPECT_EQ(logs.Find("msg=\"VictoriaMetricsDAO:CreateMultiple()\"").size(), 2u);
  auto names = logs.Find("msg=\"VictoriaMetricsDAO:LabelNames()\"");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0].find("endTime=-5m startTime="), std::string::npos) << names[0];
}

TEST(VictoriaMetricsDAO, ReadsStatusesAndRepliesByTheirRules) {
  HttpListener server;
  VictoriaMetricsDAO store(Parse(server.URL("victoriametrics")), TestMetricText);
  Context ctx = Context::Background();

  server.Answer("200 OK", kMatrixReply);
  auto matrix = store.QueryRange(ctx, std::nullopt, "up", "-30s", "", "", "", "");
  ASSERT_TRUE(matrix.ok()) << matrix.error().Text();
  const auto& m = std::get<dao::Matrix>(*matrix);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(dao::Label(m[0].Metric, "job"), "a");
  EXPECT_EQ(dao::Label(m[0].Metric, "instance"), "");
  ASSERT_EQ(m[0].Values.size(), 2u);
  EXPECT_EQ(m[0].Values[0].TimestampMs, 1435781430781);
  EXPECT_EQ(m[0].Values[0].Value, 1);
  EXPECT_TRUE(std::isnan(m[0].Values[1].Value));
  EXPECT_EQ(m[1].Values[0].Value, -2500);

  server.Answer("200 OK", R"({"status":"success","data":{"resultType":"vector","result":[)"
                          R"({"metric":{"a":"b"},"value":[10.5,"3"]}]}})");
  auto vector = store.Query(ctx, std::nullopt, "up", "", "", "");
  ASSERT_TRUE(vector.ok()) << vector.error().Text();
  ASSERT_EQ(std::get<dao::Vector>(*vector).size(), 1u);
  EXPECT_EQ(std::get<dao::Vector>(*vector)[0].TimestampMs, 10500);
  EXPECT_EQ(std::get<dao::Vector>(*vector)[0].Value, 3);
  server.Answer("200 OK", R"({"data":{"resultType":"scalar","result":[1,"+Inf"]}})");
  auto scalar = store.Query(ctx, std::nullopt, "1", "", "", "");
  ASSERT_TRUE(scalar.ok()) << scalar.error().Text();
  EXPECT_TRUE(std::isinf(std::get<dao::Scalar>(*scalar).Value));

  // Failures: the returned text, and the line logged (at error level, the
  // message alone for a status), if any.
  struct Case {
    std::string status, body;
    std::string error;       // the returned text; empty: any decoding failure
    std::string logged_msg;  // empty: no error line
  };
  const std::string decode = "Failed JSON decoding metrics range query response";
  std::vector<Case> cases = {
      {"500 Internal Server Error", "{}", "Error range querying for metrics: 500 Internal Server Error",
       "\"Error range querying for metrics: 500 Internal Server Error\""},
      {"404 Not Found", "", "Error range querying for metrics: 404 Not Found",
       "\"Error range querying for metrics: 404 Not Found\""},
      {"200 OK", R"({"data":{"resultType":"string","result":[1,"x"]}})", "Received unexpected type: string", ""},
      {"200 OK", R"({"data":{"resultType":"matrix","result":{"x":1}}})", "", "\"" + decode + "\""},
      {"200 OK", R"({"data":{"resultType":"matrix","result":[{"values":[[1,2]]}]}})", "", "\"" + decode + "\""},
      {"200 OK", "<html>", "", "\"" + decode + "\""},
      {"200 OK", R"({"status":1})", "", "\"" + decode + "\""},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    server.Answer(c.status, c.body);
    auto got = store.QueryRange(ctx, std::nullopt, "up", "-30s", "", "", "", "");
    ASSERT_FALSE(got.ok()) << c.status << " " << c.body;
    if (!c.error.empty()) { EXPECT_EQ(got.error().Text(), c.error) << c.body; }
    auto errors = logs.Find("level=error");
    if (c.logged_msg.empty()) {
      EXPECT_TRUE(errors.empty()) << logs.All();
    } else {
      ASSERT_EQ(errors.size(), 1u) << logs.All();
      EXPECT_NE(errors[0].find("msg=" + c.logged_msg), std::string::npos) << errors[0];
    }
  }

  pb::MetricFamily family;
  family.set_name("g");
  LogCapture logs;
  server.Answer("400 Bad Request", "cannot parse");
  Error err = store.CreateMultiple(ctx, std::nullopt, {&family});
  EXPECT_EQ(err.Text(), "Error writing metrics: 400 Bad Request");
  EXPECT_EQ(logs.Find("level=error msg=\"Error writing metrics: 400 Bad Request\"\n").size(), 1u) << logs.All();

  // A refused family is returned as it is, and nothing is posted.
  size_t before = server.Requests().size();
  VictoriaMetricsDAO refusing(Parse(server.URL("victoriametrics")), [](const auto&) -> Result<std::string> {
    return Error::Status(code::kInvalidArgument, "bad family");
  });
  Error refused = refusing.CreateMultiple(ctx, std::nullopt, {&family});
  EXPECT_EQ(refused.StatusCode(), code::kInvalidArgument);
  EXPECT_EQ(server.Requests().size(), before);
}

TEST(VictoriaMetricsDAO, TransportFailuresNameNoCredentials) {
  LogCapture logs;
  std::string url = "victoriametrics://secret-user:secret-pass@127.0.0.1:" + std::to_string(ClosedPort()) + "/?a=b";
  VictoriaMetricsDAO store(Parse(url), TestMetricText);
  auto got = store.QueryRange(Context::Background(), std::nullopt, "up", "-30s", "", "", "", "");
  ASSERT_FALSE(got.ok());
  pb::MetricFamily family;
  Error write = store.CreateMultiple(Context::Background(), std::nullopt, {&family});
  ASSERT_TRUE(write);
  auto health = store.Health(Context::Background());
  ASSERT_FALSE(health.ok());
  EXPECT_EQ(logs.Find("msg=\"Failed range querying Victoria for metrics\"").size(), 1u) << logs.All();
  EXPECT_EQ(logs.Find("msg=\"Failed posting metrics to Victoria\"").size(), 1u) << logs.All();
  for (const std::string& text : {got.error().Text(), write.Text(), health.error().Text(), logs.All()}) {
    EXPECT_EQ(text.find("secret-user"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-pass"), std::string::npos) << text;
  }
}

TEST(VictoriaMetricsDAO, CallsEndAtTheirTimeLimitOrWhenCancelled) {
  HttpListener server;
  server.Silent();
  VictoriaMetricsDAO store(Parse(server.URL("victoriametrics")), TestMetricText, {1000ms, 300ms});

  auto t0 = Clock::now();
  auto limited = store.QueryRange(Context::Background(), std::nullopt, "up", "-30s", "", "", "", "");
  ASSERT_FALSE(limited.ok());
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_FALSE(store.Health(Context::Background()).ok()) << "the health request is limited too";

  VictoriaMetricsDAO patient(Parse(server.URL("victoriametrics")), TestMetricText, {1000ms, 60000ms});
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  t0 = Clock::now();
  auto canceled = patient.QueryRange(ctx, std::nullopt, "up", "-30s", "", "", "", "");
  auto took = Clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(ErrCanceled)) << canceled.error().Text();
  EXPECT_LT(took, 600ms);
  // At once, also through a parent context: the cancellation wakes the wait.
  const auto latency = fendal::testing::MeasureCancelLatency(100ms, [&](const Context& c) {
    auto r = patient.QueryRange(c, std::nullopt, "up", "-30s", "", "", "", "");
    return r.ok() ? Error::New("answered") : r.error();
  });
  for (const Error& err : latency.errors) EXPECT_TRUE(err.Is(ErrCanceled)) << err.Text();
  EXPECT_LT(latency.median, 5ms);

  auto deadline =
      patient.QueryRange(Context::Background().WithTimeout(200ms), std::nullopt, "up", "-30s", "", "", "", "");
  ASSERT_FALSE(deadline.ok());
  EXPECT_TRUE(deadline.error().Is(ErrDeadlineExceeded)) << deadline.error().Text();
  // The aborted calls closed their connections.
  for (int i = 0; i < 100 && server.ClosedUnanswered() < 3; i++) std::this_thread::sleep_for(10ms);
  EXPECT_GE(server.ClosedUnanswered(), 3);
}

TEST(VictoriaMetricsDAO, WritesAndReadsBackThroughVictoriaMetricsWithBasicAuthorization) {
  FENDAL_NEED_SERVER(url, "FENDAL_TEST_VM_URL");
  ASSERT_TRUE(url.user) << "the test server asks for credentials";
  VictoriaMetricsDAO store(url, TestMetricText);
  Context ctx = Context::Background();
  auto health = store.Health(ctx);
  ASSERT_TRUE(health.ok()) << health.error().Text();
  EXPECT_EQ(health->status_line, "200 OK");

  // Two devices' series and one of no device, written at a backdated time.
  std::string a = NewID(), b = NewID();
  int64_t at =
      std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() - 40s).time_since_epoch())
          .count();
  pb::MetricFamily family;
  family.set_name("fendal_test_written");
  family.set_field_type(pb::MT_Gauge);
  for (auto [id, v] : {std::pair{a, 1.25}, std::pair{b, 7.0}, std::pair{std::string(), 3.0}}) {
    pb::Metric* m = family.add_metrics();
    m->mutable_gauge()->set_value(v);
    m->set_timestamp_ms(at);
    if (id.empty()) continue;
    auto* l = m->add_labels();
    l->set_name("fendal_deviceId");
    l->set_value(id);
  }
  ASSERT_FALSE(store.CreateMultiple(ctx, std::nullopt, {&family}));
  Import(url, "");  // makes the written samples searchable

  // extra_label confines the query to one device's series.
  auto got = store.QueryRange(ctx, std::nullopt, "fendal_test_written", "-30s", "", "", "fendal_deviceId", a);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const auto& m = std::get<dao::Matrix>(*got);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(dao::Label(m[0].Metric, "fendal_deviceId"), a);
  ASSERT_FALSE(m[0].Values.empty());
  EXPECT_EQ(m[0].Values[0].Value, 1.25);
  // An empty value selects the series without the label, not every series.
  auto unlabelled = store.QueryRange(ctx, std::nullopt, "fendal_test_written", "-30s", "", "", "fendal_deviceId", "");
  ASSERT_TRUE(unlabelled.ok()) << unlabelled.error().Text();
  const auto& u = std::get<dao::Matrix>(*unlabelled);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(dao::Label(u[0].Metric, "fendal_deviceId"), "");
  ASSERT_FALSE(u[0].Values.empty());
  EXPECT_EQ(u[0].Values[0].Value, 3.0);

  auto names = store.LabelValues(ctx, std::nullopt, "fendal_deviceId", {"fendal_test_written"}, "-5m", "");
  ASSERT_TRUE(names.ok()) << names.error().Text();
  EXPECT_NE(std::find(names->begin(), names->end(), b), names->end());
  auto series = store.Series(ctx, std::nullopt, {"fendal_test_written{fendal_deviceId=\"" + b + "\"}"}, "-5m", "");
  ASSERT_TRUE(series.ok()) << series.error().Text();
  ASSERT_EQ(series->size(), 1u);
  EXPECT_EQ(dao::Label((*series)[0], "__name__"), "fendal_test_written");

  // Wrong credentials are refused by the server.
  metricsstore::StoreURL wrong = url;
  wrong.password = "not-the-password";
  VictoriaMetricsDAO refused(wrong, TestMetricText);
  LogCapture logs;
  auto denied = refused.QueryRange(ctx, std::nullopt, "up", "-30s", "", "", "", "");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Text(), "Error range querying for metrics: 401 Unauthorized");
  EXPECT_EQ(logs.All().find("not-the-password"), std::string::npos);
}

}  // namespace
}  // namespace fendal::metricstest
