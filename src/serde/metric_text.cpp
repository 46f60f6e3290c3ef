/*
 * Renders metric families as text lines in a caller's buffer. MetricFamilyToStringBuilder first
 * checks the family name, its type and each metric's value and label names, and only then writes
 * the header lines and hands each metric to AppendMetric, which goes through AppendSample and
 * LabelsToStringBuilder for its sample lines. Checking before writing means that a refused family
 * leaves the buffer as it was, and that the writing helpers can take the names as valid.
 */
#include "serde/metric_text.h"

#include <cmath>

#include "model/types.h"
#include "util/status_code.h"

namespace fendal::serde {

namespace {

bool NameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}

// Metric names may hold colons, label names may not.
bool ValidName(std::string_view name, bool colon) {
  // The first character may not be a digit, later ones may: "a5" passes, "5a" does not. An empty
  // name fails before name[0] is read.
  if (name.empty() || !NameStart(name[0], colon)) return false;
  for (char c : name.substr(1))
    if (!NameStart(c, colon) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// Backslash and line feed always; the double quote in label values only.
void AppendEscaped(std::string* buf, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') buf->append("\\\\");
    else if (c == '\n') buf->append("\\n");
    else if (c == '"' && quote) buf->append("\\\"");
    else buf->push_back(c);
  }
}

// One sample line: name, label braces, a blank, the value.
void AppendSample(std::string* buf, std::string_view name, std::string_view suffix,
                  const PBList<pb::MetricLabelPair>& labels, LabelPair extra, std::string_view value) {
  buf->append(name);
  buf->append(suffix);
  LabelsToStringBuilder(buf, labels, extra);
  buf->push_back(' ');
  buf->append(value);
  buf->push_back('\n');
}

// Returns null for a type the switch does not know, which the caller uses to refuse the family.
const char* TypeWord(pb::MetricType type) {
  switch (type) {
    case pb::MT_Counter: return "counter";
    case pb::MT_Gauge: return "gauge";
    case pb::MT_Summary: return "summary";
    case pb::MT_Untyped: return "untyped";
    case pb::MT_Histogram: return "histogram";
    default: return nullptr;
  }
}

// The one-of member that a metric of each type must carry.
pb::Metric::MetricCase ValueOf(pb::MetricType type) {
  switch (type) {
    case pb::MT_Counter: return pb::Metric::kCounter;
    case pb::MT_Gauge: return pb::Metric::kGauge;
    case pb::MT_Summary: return pb::Metric::kSummary;
    case pb::MT_Untyped: return pb::Metric::kUntyped;
    case pb::MT_Histogram: return pb::Metric::kHistogram;
    // This equals the case of a metric with no value, so a family of unknown type would match
    // empty metrics; TypeWord has to turn such a type away first.
    default: return pb::Metric::METRIC_NOT_SET;
  }
}

Error Refused(const pb::MetricFamily& family, const std::string& why) {
  return Error::Status(code::kInvalidArgument, "metric family \"" + family.name() + "\": " + why);
}

void AppendMetric(std::string* buf, const pb::MetricFamily& family, const pb::Metric& m) {
  const std::string& name = family.name();
  const auto& labels = m.labels();
  switch (m.metric_case()) {
    case pb::Metric::kCounter: AppendSample(buf, name, "", labels, {}, model::FloatText(m.counter().value())); break;
    case pb::Metric::kGauge: AppendSample(buf, name, "", labels, {}, model::FloatText(m.gauge().value())); break;
    case pb::Metric::kUntyped: AppendSample(buf, name, "", labels, {}, model::FloatText(m.untyped().value())); break;
    case pb::Metric::kSummary: {
      const pb::MetricSummary& s = m.summary();
      // Each quantile is its own line under the bare family name, told apart by a label added to
      // the metric's own.
      for (const pb::MetricQuantile& q : s.quantile())
        AppendSample(buf, name, "", labels, {"quantile", model::FloatText(q.quantile())}, model::FloatText(q.value()));
      AppendSample(buf, name, "_sum", labels, {}, model::FloatText(s.sample_sum()));
      AppendSample(buf, name, "_count", labels, {}, std::to_string(s.sample_count()));
      break;
    }
    case pb::Metric::kHistogram: {
      const pb::MetricHistogram& h = m.histogram();
      bool has_inf = false;
      for (const pb::MetricBucket& b : h.bucket()) {
        // Only positive infinity counts as the closing bucket; a bound of minus infinity does not.
        has_inf = has_inf || (std::isinf(b.upper_bound()) && b.upper_bound() > 0);
        AppendSample(buf, name, "_bucket", labels, {"le", model::FloatText(b.upper_bound())},
                     std::to_string(b.cumulative_count()));
      }
      // The closing bucket covers all samples, so its count is the sample count: for family "rpc"
      // with label job="a" and 7 samples the line is rpc_bucket{job="a",le="+Inf"} 7.
      if (!has_inf) AppendSample(buf, name, "_bucket", labels, {"le", "+Inf"}, std::to_string(h.sample_count()));
      AppendSample(buf, name, "_sum", labels, {}, model::FloatText(h.sample_sum()));
      AppendSample(buf, name, "_count", labels, {}, std::to_string(h.sample_count()));
      break;
    }
    case pb::Metric::METRIC_NOT_SET: break;
  }
}

}  // namespace

void LabelsToStringBuilder(std::string* buf, const PBList<pb::MetricLabelPair>& labels, LabelPair extra) {
  buf->push_back('{');
  bool first = true;
  auto append = [&](std::string_view name, std::string_view value) {
    if (!first) buf->push_back(',');
    first = false;
    buf->append(name);
    buf->append("=\"");
    // Only the value is escaped; names are written as they are, which is why they are checked
    // beforehand.
    AppendEscaped(buf, value, true);
    buf->push_back('"');
  };
  for (const pb::MetricLabelPair& l : labels) append(l.name(), l.value());
  if (!extra.name.empty()) append(extra.name, extra.value);
  buf->push_back('}');
}

Error MetricFamilyToStringBuilder(std::string* buf, const pb::MetricFamily& family) {
  if (!ValidName(family.name(), true)) return Refused(family, "not a valid metric name");
  const char* type = TypeWord(family.field_type());
  if (!type) return Refused(family, "unknown type " + std::to_string(family.field_type()));
  for (int i = 0; i < family.metrics_size(); ++i) {
    const pb::Metric& m = family.metrics(i);
    // AppendMetric picks its branch by the value a metric carries, not by the family type, so
    // without this test the samples could contradict the "# TYPE" line.
    if (m.metric_case() != ValueOf(family.field_type()))
      return Refused(family, "metric " + std::to_string(i) + " carries no " + type + " value");
    for (const pb::MetricLabelPair& l : m.labels())
      if (!ValidName(l.name(), false)) return Refused(family, "\"" + l.name() + "\" is not a valid label name");
  }
  if (family.has_help()) {
    buf->append("# HELP ");
    buf->append(family.name());
    buf->push_back(' ');
    AppendEscaped(buf, family.help(), false);
    buf->push_back('\n');
  }
  // A family without metrics yields its help line at most, and no type line.
  if (family.metrics_size() == 0) return {};
  buf->append("# TYPE ");
  buf->append(family.name());
  buf->push_back(' ');
  buf->append(type);
  buf->push_back('\n');
  for (const pb::Metric& m : family.metrics()) AppendMetric(buf, family, m);
  return {};
}

Result<std::string> MetricFamiliesToString(const PBList<pb::MetricFamily>& families) {
  std::string buf;
  buf.reserve(8000);
  // The first refusal drops the text gathered so far; no partial text is returned.
  for (const pb::MetricFamily& f : families)
    if (Error err = MetricFamilyToStringBuilder(&buf, f)) return err;
  return buf;
}

}  // namespace fendal::serde
