/*
 * Writes metric families to InfluxDB over its v2 HTTP API, one line-protocol point per request;
 * batch writes and all queries are answered with ErrUnsupportedOperation. Create passes each
 * metric through PointLine, which yields a line, nothing for a metric to skip, or an error, and
 * WriteLine posts the line through the client that the object owns. Address, token and
 * organisation are fixed at construction, while the bucket comes with each call.
 */
#include "metricsstore/influx_metrics_dao.h"

#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "dao/errors.h"
#include "fendal/store/v1/metric.pb.h"
#include "log/logger.h"
#include "util/url.h"

namespace fendal::metricsstore {
namespace {

namespace pb = ::fendal::store::v1;

const log::Logger& Log() { return log::Root(); }

void Trace(const char* entry) {
  if (Log().Enabled(log::Level::Trace)) Log().Trace(entry);
}

// Line-protocol escapes: backslashes, blanks and commas everywhere, "=" in tag
// keys, tag values and field keys as well. Control characters are written as
// their escape text: a line feed would end the line.
void AppendEscaped(std::string& out, std::string_view s, bool escape_equals) {
  for (char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\\':
      case ' ':
      case ',':
        out += '\\';
        out += c;
        break;
      case '=':
        if (escape_equals) out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
}

// Gives the shortest decimal text that reads back as the same double, without an exponent: 1e-7
// becomes "0.0000001". The longest such text of a finite double has well under 400 characters, so
// the buffer suffices and r.ec needs no check. PointLine has refused infinities and NaN by then.
void AppendNumber(std::string& out, double v) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// The server's "message" (with its "code"), else the status line; never the
// token, should the server repeat it.
std::string WriteFailure(const HttpResponse& resp, const std::string& token) {
  std::string text = resp.status_line;
  // A body that is not JSON parses to a discarded value, which is no object, so the status line
  // stays. A code "not found" with the message "no such bucket" gives "not found: no such bucket".
  auto j = nlohmann::json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    text = j["message"].get<std::string>();
    if (j.contains("code") && j["code"].is_string()) text = j["code"].get<std::string>() + ": " + text;
  }
  // An empty token would match everywhere and keep this loop inserting asterisks forever. Each
  // search resumes after the three just written, so the replacement is not examined again.
  if (!token.empty())
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 3))
      text.replace(at, token.size(), "***");
  return text;
}

}  // namespace

Result<std::optional<std::string>> PointLine(const pb::MetricFamily& family, const pb::Metric& metric) {
  double value = 0;
  switch (metric.metric_case()) {
    case pb::Metric::kCounter:
      value = metric.counter().value();
      break;
    case pb::Metric::kGauge:
      value = metric.gauge().value();
      break;
    case pb::Metric::kUntyped:
      value = metric.untyped().value();
      break;
    case pb::Metric::kSummary:
      Log().Warning("Received a summary but don't support it yet");
      return std::optional<std::string>();
    case pb::Metric::kHistogram:
      Log().Warning("Received a histogram but don't support it yet");
      return std::optional<std::string>();
    case pb::Metric::METRIC_NOT_SET:
      return std::optional<std::string>();
  }
  // What no escape can carry: the server would refuse the line, or read one
  // that starts with "#" as a comment and store nothing.
  if (family.name().empty()) return Error::New("A point needs a measurement: the family has no name");
  if (family.name().front() == '#')
    return Error::New("A measurement cannot begin with \"#\": \"" + family.name() + "\"");
  if (!std::isfinite(value))
    return Error::New("A point's value must be a finite number: " + family.name() + " has " +
                      (std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf"));
  // The map sorts the tags by name and keeps the last of duplicate labels, since a tag key should
  // occur once in a point. Its views point into `metric`, which outlives them.
  std::map<std::string_view, std::string_view> tags;
  for (const auto& label : metric.labels()) tags[label.name()] = label.value();
  std::string line;
  AppendEscaped(line, family.name(), false);
  for (const auto& [name, v] : tags) {
    // The line protocol has no empty tag keys or values, so such a pair is left out and the point
    // is still written.
    if (name.empty() || v.empty()) continue;
    line += ',';
    AppendEscaped(line, name, true);
    line += '=';
    AppendEscaped(line, v, true);
  }
  line += " value=";
  AppendNumber(line, value);
  // Milliseconds to nanoseconds in decimal, so that no time can overflow.
  line += ' ';
  line += std::to_string(metric.timestamp_ms());
  // Six more digits multiply by a million, for negative times as well: -5 becomes -5000000. Zero
  // stays a plain "0".
  if (metric.timestamp_ms() != 0) line += "000000";
  return std::optional<std::string>(std::move(line));
}

// The user part of the store's URL serves as the API token. Without one the token is empty, and
// WriteLine still sends its header.
InfluxMetricsDAO::InfluxMetricsDAO(const StoreURL& url, std::string org, HttpLimits limits)
    : base_(url.HTTPBase()), token_(url.user.value_or("")), org_(std::move(org)), client_(limits) {}

// Drops one leading slash and decodes the rest: "/my%20org" gives "my org". A path that cannot be
// decoded is used as it stands.
std::string InfluxMetricsDAO::OrganisationOf(const StoreURL& url) {
  std::string_view path = url.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return util::PercentDecode(path, false).value_or(std::string(path));
}

// Success means that the server can be reached, not that it is fit to take writes. No token is
// sent, so a wrong one goes unnoticed here.
Error InfluxMetricsDAO::Health(const Context& ctx) {
  HttpRequest req;
  req.url = base_ + "/health";
  req.headers = {"Accept: application/json"};
  auto resp = client_.Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // An unhealthy server still answers its health check, with 503.
  if (resp->status != 200 && resp->status != 503) return Error::New("health check answered " + resp->status_line);
  return {};
}

Error InfluxMetricsDAO::WriteLine(const Context& ctx, const std::string& bucket, const std::string& line) {
  HttpRequest req;
  req.method = "POST";
  // The precision must match the unit of the time that PointLine writes; another value would shift
  // every point in time. Bucket and organisation may hold any characters, as they are
  // form-encoded.
  req.url = base_ + "/api/v2/write?" + EncodeForm({{"bucket", {bucket}}, {"org", {org_}}, {"precision", {"ns"}}});
  req.headers = {"Authorization: Token " + token_, "Content-Type: text/plain; charset=utf-8",
                 "Accept: application/json"};
  req.body = line + "\n";
  auto resp = client_.Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // Integer division accepts the whole 2xx range: 204 / 100 is 2. A redirect counts as a failure,
  // as the client does not follow it. The token is masked because Create logs this text and
  // returns it.
  if (resp->status / 100 != 2) return Error::New(WriteFailure(*resp, token_));
  return {};
}

Error InfluxMetricsDAO::Create(const Context& ctx, const std::optional<std::string>& bucket,
                               const pb::MetricFamily& metric_family) {
  Trace("InfluxMetricsDAO:Create()");
  // Checked before the loop, so even a family without metrics fails when no bucket is given. An
  // empty bucket name is passed on for the server to judge.
  if (!bucket) return Error::New("No bucket given for writing points");
  // One blocking write per point; a failure leaves the points before it.
  for (const pb::Metric& metric : metric_family.metrics()) {
    auto line = PointLine(metric_family, metric);
    if (line.ok() && !*line) continue;
    // The first star opens the Result and the second the optional, both known to be filled here.
    // If the third of five metrics fails, the first two stay stored and the last two are not
    // tried.
    if (Error err = line.ok() ? WriteLine(ctx, *bucket, **line) : line.error()) {
      Log().WithError(err).Error("Failed writing point");
      return err;
    }
  }
  return {};
}

// Refuses even an empty list, so a caller with several families has to call Create for each.
Error InfluxMetricsDAO::CreateMultiple(const Context&, const std::optional<std::string>&,
                                       const std::vector<const pb::MetricFamily*>&) {
  Trace("InfluxMetricsDAO:CreateMultiple()");
  return dao::ErrUnsupportedOperation;
}

// Like the query methods below, this sends no request and does not look at its context: a
// cancelled call gets the same unsupported error as a live one.
Result<std::vector<std::string>> InfluxMetricsDAO::LabelNames(const Context&, const std::optional<std::string>&,
                                                              const std::vector<std::string>&, const std::string&,
                                                              const std::string&) {
  Trace("InfluxMetricsDAO:LabelNames()");
  return dao::ErrUnsupportedOperation;
}

Result<std::vector<std::string>> InfluxMetricsDAO::LabelValues(const Context&, const std::optional<std::string>&,
                                                               const std::string&, const std::vector<std::string>&,
                                                               const std::string&, const std::string&) {
  Trace("InfluxMetricsDAO:LabelValues()");
  return dao::ErrUnsupportedOperation;
}

// The query text is not examined, so a malformed query and a valid one get the same answer.
Result<dao::QueryValue> InfluxMetricsDAO::Query(const Context&, const std::optional<std::string>&, const std::string&,
                                                const std::string&, const std::string&, const std::string&) {
  Trace("InfluxMetricsDAO:Query()");
  return dao::ErrUnsupportedOperation;
}

Result<dao::QueryValue> InfluxMetricsDAO::QueryRange(const Context&, const std::optional<std::string>&,
                                                     const std::string&, const std::string&, const std::string&,
                                                     const std::string&, const std::string&, const std::string&) {
  Trace("InfluxMetricsDAO:QueryRange()");
  return dao::ErrUnsupportedOperation;
}

Result<std::vector<dao::LabelSet>> InfluxMetricsDAO::Series(const Context&, const std::optional<std::string>&,
                                                            const std::vector<std::string>&, const std::string&,
                                                            const std::string&) {
  Trace("InfluxMetricsDAO:Series()");
  return dao::ErrUnsupportedOperation;
}

}  // namespace fendal::metricsstore
