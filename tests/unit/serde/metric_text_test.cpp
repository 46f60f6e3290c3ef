// Metric families as Prometheus import text: golden texts for every family
// type, and the families that are refused.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "fendal/store/v1/metric_ops.pb.h"
#include "serde/metric_text.h"
#include "util/status_code.h"

namespace fendal::serde {
namespace {

// The families of a StoreMetricsRequest written in text format.
Result<std::string> Text(const std::string& families) {
  pb::StoreMetricsRequest request;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(families, &request)) << families;
  return MetricFamiliesToString(request.metric_families());
}

TEST(MetricText, Golden) {
  struct Case {
    const char* families;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {R"(metric_families { name: "up" help: "" })", "# HELP up \n"},
      {R"(metric_families { name: "up" field_type: MT_Gauge })", ""},
      // Escapes: label values escape \ " and line feeds, help texts \ and line feeds.
      {R"(metric_families {
            name: "requests_total" help: "Total \\ \"requests\"\nseen" field_type: MT_Counter
            metrics { timestamp_ms: 5 labels { name: "path" value: "a\"b\\c\nd" } labels { name: "code" value: "200" }
                      counter { value: 1000000 } }
            metrics { counter { value: 0.5 } } })",
       "# HELP requests_total Total \\\\ \"requests\"\\nseen\n"
       "# TYPE requests_total counter\n"
       "requests_total{path=\"a\\\"b\\\\c\\nd\",code=\"200\"} 1e+06\n"
       "requests_total{} 0.5\n"},
      // Shortest number forms, exponent outside 1e-4 up to 1e6.
      {R"(metric_families { name: "job:temp_c" field_type: MT_Gauge
            metrics { gauge { value: 0.5 } } metrics { gauge { value: 100000 } } metrics { gauge { value: 1000000 } }
            metrics { gauge { value: 0.00001 } } metrics { gauge { value: 0.0001 } } metrics { gauge { value: 123456.7 } }
            metrics { gauge { value: 1234567 } } metrics { gauge { value: -2 } } metrics { gauge { value: nan } }
            metrics { gauge { value: inf } } metrics { gauge { value: -inf } } })",
       "# TYPE job:temp_c gauge\n"
       "job:temp_c{} 0.5\njob:temp_c{} 100000\njob:temp_c{} 1e+06\njob:temp_c{} 1e-05\njob:temp_c{} 0.0001\n"
       "job:temp_c{} 123456.7\njob:temp_c{} 1.234567e+06\njob:temp_c{} -2\njob:temp_c{} NaN\njob:temp_c{} +Inf\n"
       "job:temp_c{} -Inf\n"},
      {R"(metric_families { name: "u" help: "h" field_type: MT_Untyped
            metrics { labels { name: "a" value: "1" } labels { name: "a" value: "2" } untyped { value: 3 } } })",
       "# HELP u h\n# TYPE u untyped\nu{a=\"1\",a=\"2\"} 3\n"},
      {R"(metric_families { name: "rpc_seconds" field_type: MT_Summary
            metrics { labels { name: "svc" value: "a" }
                      summary { sample_count: 10 sample_sum: 2.5
                                quantile { quantile: 0.5 value: 0.1 } quantile { quantile: 0.99 value: 1 } } }
            metrics { summary { sample_count: 0 } } })",
       "# TYPE rpc_seconds summary\n"
       "rpc_seconds{svc=\"a\",quantile=\"0.5\"} 0.1\nrpc_seconds{svc=\"a\",quantile=\"0.99\"} 1\n"
       "rpc_seconds_sum{svc=\"a\"} 2.5\nrpc_seconds_count{svc=\"a\"} 10\n"
       "rpc_seconds_sum{} 0\nrpc_seconds_count{} 0\n"},
      // Histograms end with the +Inf bucket, added when the message has none.
      {R"(metric_families { name: "latency" field_type: MT_Histogram
            metrics { histogram { sample_count: 9 sample_sum: 4.25
                                  bucket { upper_bound: 0.1 cumulative_count: 3 } bucket { upper_bound: 1 cumulative_count: 7 } } }
            metrics { labels { name: "x" value: "y" }
                      histogram { sample_count: 2 sample_sum: 1e7 bucket { upper_bound: inf cumulative_count: 2 } } } })",
       "# TYPE latency histogram\n"
       "latency_bucket{le=\"0.1\"} 3\nlatency_bucket{le=\"1\"} 7\nlatency_bucket{le=\"+Inf\"} 9\n"
       "latency_sum{} 4.25\nlatency_count{} 9\n"
       "latency_bucket{x=\"y\",le=\"+Inf\"} 2\nlatency_sum{x=\"y\"} 1e+07\nlatency_count{x=\"y\"} 2\n"},
      // Families follow each other with nothing between them.
      {R"(metric_families { name: "a" field_type: MT_Counter metrics { counter { value: 1 } } }
          metric_families { name: "b" help: "two" field_type: MT_Gauge metrics { gauge { value: 2 } } })",
       "# TYPE a counter\na{} 1\n# HELP b two\n# TYPE b gauge\nb{} 2\n"},
  };
  for (const Case& c : cases) {
    auto text = Text(c.families);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    EXPECT_EQ(*text, c.text) << c.families;
  }
}

TEST(MetricText, Refused) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(name: "c" field_type: MT_Counter metrics { gauge { value: 1 } })",
       R"(metric family "c": metric 0 carries no counter value)"},
      {R"(name: "g" field_type: MT_Gauge metrics { gauge { value: 1 } } metrics { })",
       R"(metric family "g": metric 1 carries no gauge value)"},
      {R"(name: "s" field_type: MT_Summary metrics { histogram { } })",
       R"(metric family "s": metric 0 carries no summary value)"},
      {R"(name: "h" field_type: MT_Histogram metrics { untyped { } })",
       R"(metric family "h": metric 0 carries no histogram value)"},
      {R"(name: "t" field_type: 7)", R"(metric family "t": unknown type 7)"},
      {R"(name: "1st" field_type: MT_Gauge)", R"(metric family "1st": not a valid metric name)"},
      {R"(name: "a-b" field_type: MT_Gauge)", R"(metric family "a-b": not a valid metric name)"},
      {R"(name: "" field_type: MT_Gauge)", R"(metric family "": not a valid metric name)"},
      {R"(name: "ok" field_type: MT_Gauge metrics { labels { name: "a:b" value: "" } gauge { } })",
       R"(metric family "ok": "a:b" is not a valid label name)"},
      {R"(name: "ok" field_type: MT_Gauge metrics { labels { name: "" value: "" } gauge { } })",
       R"(metric family "ok": "" is not a valid label name)"},
  };
  for (const auto& [family, text] : cases) {
    // A refused family fails the whole text, wherever it stands.
    auto out = Text(std::string(R"(metric_families { name: "fine" field_type: MT_Gauge } metric_families { )") +
                    family + " }");
    ASSERT_FALSE(out.ok()) << family;
    EXPECT_EQ(out.error().StatusCode(), code::kInvalidArgument);
    EXPECT_EQ(out.error().Text(), text);
  }
}

}  // namespace
}  // namespace fendal::serde
