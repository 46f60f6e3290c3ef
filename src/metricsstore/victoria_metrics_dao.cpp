/*
 * Carries each metrics operation to the server as one HTTP request and turns the reply into a
 * contract value. Writes pass through render_ into a single import post; the read operations copy
 * the configured parameters, add their own and share PostQuery, which returns the body for a JSON
 * decoder. The bucket argument is ignored throughout. Request, status and decoding failures are
 * logged here before they are returned.
 */
#include "metricsstore/victoria_metrics_dao.h"

#include "log/logger.h"
#include "metricsstore/query_result_json.h"

namespace fendal::metricsstore {
namespace {

const log::Logger& Log() { return log::Root(); }

void Trace(const char* entry) {
  if (Log().Enabled(log::Level::Trace)) Log().Trace(entry);
}

// A failed request, at error level; at debug level when it failed because
// its context ended (the caller left, or its deadline passed).
void LogRequestFailure(const Context& ctx, const Error& err, const char* text) {
  // The context is asked as well as the error, since an ended context may surface as an ordinary
  // transport error. Only the log level depends on this; the caller receives the error either way.
  bool ended = ctx.Err() || err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded);
  log::Level level = ended ? log::Level::Debug : log::Level::Error;
  if (Log().Enabled(level)) Log().WithError(err).Log(level, text);
}

}  // namespace

// Defined outside the unnamed namespace because it completes the type that the header declares for
// PostQuery; inside, it would be a different type.
struct QueryTexts {
  const char* entry;
  const char* transport_failure;
  const char* status_prefix;  // followed by the status line
  const char* decode_failure;
};

namespace {

const QueryTexts kLabelNames{"VictoriaMetricsDAO:LabelNames()", "Failed requesting label names",
                             "Error requesting label names: ", "Failed JSON decoding label names response"};
const QueryTexts kLabelValues{"VictoriaMetricsDAO:LabelValues()", "Failed requesting label values",
                              "Error requesting label values: ", "Failed JSON decoding label values response"};
const QueryTexts kQuery{"VictoriaMetricsDAO:Query()", "Failed instant querying for metrics",
                        "Error instant querying for metrics: ", "Failed JSON decoding metrics instant query response"};
const QueryTexts kQueryRange{"VictoriaMetricsDAO:QueryRange()", "Failed range querying Victoria for metrics",
                             "Error range querying for metrics: ", "Failed JSON decoding metrics range query response"};
const QueryTexts kSeries{"VictoriaMetricsDAO:Series()", "Failed querying for series",
                         "Error querying for series: ", "Failed JSON decoding series response"};

// A given value replaces all configured values of its key, and an empty one leaves them standing.
// With "step=30" configured, an empty step sends 30 and "60" sends only 60.
void SetIfGiven(FormValues& params, const char* key, const std::string& value) {
  if (!value.empty()) params[key] = {value};
}

// Adds to configured matches instead of replacing them. The lookup creates the key, so it is
// removed again when neither side has a match.
void AddMatches(FormValues& params, const std::vector<std::string>& matches) {
  auto& list = params["match[]"];
  list.insert(list.end(), matches.begin(), matches.end());
  if (list.empty()) params.erase("match[]");
}

// "extra_label" confines every series selector of the query to one label value.
void SetExtraLabel(FormValues& params, const std::string& label_name, const std::string& label_value) {
  // An empty name leaves a configured "extra_label" alone; otherwise this pair takes its place.
  // The name "team" with the value "a" gives "team=a", whose "=" EncodeForm writes as %3D.
  if (!label_name.empty()) params["extra_label"] = {label_name + "=" + label_value};
}

// Passes the result through unchanged, so that a caller can log and return in one statement.
template <class T>
Result<T> DecodeOrLog(Result<T> decoded, const char* failure) {
  if (!decoded.ok()) Log().WithError(decoded.error()).Error(failure);
  return decoded;
}

}  // namespace

// The configured query is kept in two forms: Health and the import append it as written, while the
// read operations need it decoded to replace or extend single keys.
VictoriaMetricsDAO::VictoriaMetricsDAO(const StoreURL& url, MetricTextRenderer render, HttpLimits limits)
    : base_(url.HTTPBase()),
      query_(url.query),
      params_(ParseQuery(url.query)),
      render_(std::move(render)),
      client_(limits) {
  // Presence decides, not content: a URL with an empty user part still yields authorization, and a
  // missing password is sent as an empty one.
  if (url.user) auth_ = BasicAuth{*url.user, url.password};
}

HttpRequest VictoriaMetricsDAO::Request(const std::string& method, std::string url) const {
  HttpRequest r;
  r.method = method;
  r.url = std::move(url);
  r.auth = auth_;
  return r;
}

Result<HttpResponse> VictoriaMetricsDAO::Health(const Context& ctx) {
  return client_.Do(ctx, Request("GET", base_ + "/health" + (query_.empty() ? "" : "?" + query_)));
}

Error VictoriaMetricsDAO::Create(const Context& ctx, const std::optional<std::string>&,
                                 const store::v1::MetricFamily& metric_family) {
  Trace("VictoriaMetricsDAO:Create()");
  // The list holds a pointer to the caller's family, which is enough because CreateMultiple is
  // done with it before it returns.
  return CreateMultiple(ctx, std::nullopt, {&metric_family});
}

Error VictoriaMetricsDAO::CreateMultiple(const Context& ctx, const std::optional<std::string>&,
                                         const std::vector<const store::v1::MetricFamily*>& metric_families) {
  Trace("VictoriaMetricsDAO:CreateMultiple()");
  // Rendering comes before any request, so one family that cannot be rendered fails the whole
  // batch with nothing sent and no log line from this method.
  auto text = render_(metric_families);
  if (!text.ok()) return text.error();
  HttpRequest req = Request("POST", base_ + kImportPath + (query_.empty() ? "" : "?" + query_));
  req.body = std::move(*text);
  // The import carries no headers of its own.
  req.headers = {"Content-Type:", "Accept:"};
  auto resp = client_.Do(ctx, req);
  if (!resp.ok()) {
    LogRequestFailure(ctx, resp.error(), "Failed posting metrics to Victoria");
    return resp.error();
  }
  // The error is made from the status line alone; the body of the reply is dropped.
  if (resp->status >= 300) {
    std::string text = "Error writing metrics: " + resp->status_line;
    Log().Error(text);
    return Error::New(text);
  }
  return {};
}

Result<std::string> VictoriaMetricsDAO::PostQuery(const Context& ctx, const QueryTexts& call, const std::string& path,
                                                  const FormValues& params, const std::string& body) {
  // The parameters travel in the URL although the request is a POST. The body holds only what the
  // operation passes: the query expression for Query and QueryRange, nothing for the label and
  // series calls.
  std::string query = EncodeForm(params);
  HttpRequest req = Request("POST", base_ + path + (query.empty() ? "" : "?" + query));
  req.body = body;
  // The library adds Content-Length with the body's length.
  req.headers = {"Accept: application/json", "Content-Type: application/x-www-form-urlencoded"};
  auto resp = client_.Do(ctx, req);
  if (!resp.ok()) {
    LogRequestFailure(ctx, resp.error(), call.transport_failure);
    return resp.error();
  }
  if (resp->status > 299) {
    std::string text = call.status_prefix + resp->status_line;
    Log().Error(text);
    return Error::New(text);
  }
  return std::move(resp->body);
}

Result<std::vector<std::string>> VictoriaMetricsDAO::LabelNames(const Context& ctx, const std::optional<std::string>&,
                                                                const std::vector<std::string>& matches,
                                                                const std::string& start_time,
                                                                const std::string& end_time) {
  if (Log().Enabled(log::Level::Trace))
    Log().WithField("startTime", start_time).WithField("endTime", end_time).Trace(kLabelNames.entry);
  // A copy, so that the times and matches of one call never reach the next. With
  // "match[]=a&start=5" configured, a call with the match "b" and no times sends
  // "match%5B%5D=a&match%5B%5D=b&start=5".
  FormValues params = params_;
  SetIfGiven(params, "start", start_time);
  SetIfGiven(params, "end", end_time);
  AddMatches(params, matches);
  auto body = PostQuery(ctx, kLabelNames, "/api/v1/labels", params, "");
  if (!body.ok()) return body.error();
  return DecodeOrLog(DecodeStringList(*body), kLabelNames.decode_failure);
}

Result<std::vector<std::string>> VictoriaMetricsDAO::LabelValues(const Context& ctx, const std::optional<std::string>&,
                                                                 const std::string& label,
                                                                 const std::vector<std::string>& matches,
                                                                 const std::string& start_time,
                                                                 const std::string& end_time) {
  Trace(kLabelValues.entry);
  FormValues params = params_;
  SetIfGiven(params, "start", start_time);
  SetIfGiven(params, "end", end_time);
  AddMatches(params, matches);
  // The label is escaped as one path segment, so a "/" in it cannot add a level to the path.
  auto body = PostQuery(ctx, kLabelValues, "/api/v1/label/" + PathEscape(label) + "/values", params, "");
  if (!body.ok()) return body.error();
  return DecodeOrLog(DecodeStringList(*body), kLabelValues.decode_failure);
}

namespace {

Result<dao::QueryValue> DecodeQuery(const std::string& body, const QueryTexts& call) {
  bool unexpected = false;
  auto value = DecodeQueryReply(body, &unexpected);
  // An unexpected result type is returned without a log line.
  if (!value.ok() && !unexpected) Log().WithError(value.error()).Error(call.decode_failure);
  return value;
}

}  // namespace

Result<dao::QueryValue> VictoriaMetricsDAO::Query(const Context& ctx, const std::optional<std::string>&,
                                                  const std::string& query, const std::string& ts,
                                                  const std::string& label_name, const std::string& label_value) {
  Trace(kQuery.entry);
  FormValues params = params_;
  // Set without a test for emptiness, so it always replaces a configured "query". The expression
  // goes out twice, in the URL and in the form body.
  params["query"] = {query};
  SetIfGiven(params, "time", ts);
  SetExtraLabel(params, label_name, label_value);
  auto body = PostQuery(ctx, kQuery, "/api/v1/query", params, EncodeForm({{"query", {query}}}));
  if (!body.ok()) return body.error();
  return DecodeQuery(*body, kQuery);
}

Result<dao::QueryValue> VictoriaMetricsDAO::QueryRange(const Context& ctx, const std::optional<std::string>&,
                                                       const std::string& query, const std::string& start_time,
                                                       const std::string& end_time, const std::string& step,
                                                       const std::string& label_name, const std::string& label_value) {
  Trace(kQueryRange.entry);
  FormValues params = params_;
  // The start is sent even when empty, as "start=", and so always overrides a configured one; an
  // empty end or step falls back to the configuration.
  params["start"] = {start_time};
  SetIfGiven(params, "end", end_time);
  SetIfGiven(params, "step", step);
  SetExtraLabel(params, label_name, label_value);
  // Unlike in Query, the expression is added to the form body only, not to the URL parameters.
  auto body = PostQuery(ctx, kQueryRange, "/api/v1/query_range", params, EncodeForm({{"query", {query}}}));
  if (!body.ok()) return body.error();
  return DecodeQuery(*body, kQueryRange);
}

Result<std::vector<dao::LabelSet>> VictoriaMetricsDAO::Series(const Context& ctx, const std::optional<std::string>&,
                                                              const std::vector<std::string>& matches,
                                                              const std::string& start_time,
                                                              const std::string& end_time) {
  Trace(kSeries.entry);
  FormValues params = params_;
  // As in QueryRange, an empty start is still sent; LabelNames and LabelValues leave it out.
  params["start"] = {start_time};
  SetIfGiven(params, "end", end_time);
  AddMatches(params, matches);
  auto body = PostQuery(ctx, kSeries, "/api/v1/series", params, "");
  if (!body.ok()) return body.error();
  return DecodeOrLog(DecodeLabelSets(*body), kSeries.decode_failure);
}

}  // namespace fendal::metricsstore
