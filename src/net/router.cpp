/*
 * Finds the handler for a request and turns every other case into a redirect or an error answer.
 * Handle, HandlePrefix and PathPrefix add routes to one list, which Match walks in the order they
 * were added, going down into sub-routers. Serve decodes the path, redirects it when it is not
 * clean, then has Match fill in the request's vars and template and wrap the handler in
 * middleware. Probe takes the same steps on a scratch request with no handler, so
 * AnswersWithoutBody and WaitsOnStores can ask about a request without running it.
 */
#include "net/router.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <optional>

#include "log/logger.h"
#include "util/url.h"

namespace fendal::net {

namespace {

// Empty pieces are kept: "/a/b" gives "", "a", "b" and "/" gives two empty ones. Templates and
// paths are both split here, so their counts compare directly.
std::vector<std::string> SplitSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Percent-decoding of a request path ("+" stays itself); nullopt for a
// malformed escape.
std::optional<std::string> PathUnescape(std::string_view s) { return util::PercentDecode(s, false); }

// A query text decoded ("+" a blank); one with a malformed escape stays as written.
std::string QueryUnescape(std::string_view s) { return util::PercentDecode(s, true).value_or(std::string(s)); }

// The path in escaped form for a Location header: unreserved characters and
// the path's own delimiters stay, everything else is percent-encoded.
std::string PathEscape(std::string_view s) {
  return PercentEncode(s, [](unsigned char c) { return std::isalnum(c) || std::strchr("-_.~$&+,/:;=@", c) != nullptr; });
}

// A variable must fill its whole segment: "a{b}" or a lone "{" is matched as literal text.
bool IsVar(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

void PlainText(Response& resp, int status, std::string body) {
  resp.status = status;
  resp.SetHeader("content-type", "text/plain; charset=utf-8");
  resp.SetHeader("x-content-type-options", "nosniff");
  resp.body = std::move(body);
}

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char)) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The byte is unsigned, so both indexes stay within 0 to 15: 0xE9 becomes "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string LoggedPath(std::string_view path) {
  if (path.size() <= kMaxLoggedPath) return std::string(path);
  // A path of 300 bytes is logged as its first 256 and then "...(300 bytes)".
  return std::string(path.substr(0, kMaxLoggedPath)) + "...(" + std::to_string(path.size()) + " bytes)";
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::QueryParam(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    // The text is split before it is decoded, so an escaped "&" or "=" stays within its value:
    // "a=1%262" gives "1&2" for "a".
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key = QueryUnescape(pair.substr(0, eq));
    if (key == name) return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
  }
  return {};
}

void Response::SetHeader(std::string name, std::string value) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // Headers is a multimap, where emplace alone would add a second value beside the old one.
  headers.erase(name);
  headers.emplace(std::move(name), std::move(value));
}

Route& Route::Methods(std::vector<std::string> methods) {
  methods_ = std::move(methods);
  return *this;
}

Route& Route::WaitsOnStores() {
  waits_on_stores_ = true;
  return *this;
}

Router::Router() = default;
Router::~Router() = default;

Route& Router::Handle(std::string path, Handler handler) {
  auto route = std::make_unique<Route>();
  route->full_template_ = prefix_ + path;
  route->handler_ = std::move(handler);
  // Only the path given here is searched for "{", not the prefix, while the segments are taken
  // from the full template.
  if (path.find('{') != std::string::npos) {
    route->kind_ = Route::Kind::Template;
    route->segments_ = SplitSegments(route->full_template_);
  } else {
    route->kind_ = Route::Kind::Exact;
  }
  // Each route has its own allocation, so the reference returned for chaining stays valid when the
  // vector grows.
  routes_.push_back(std::move(route));
  return *routes_.back();
}

Route& Router::HandlePrefix(std::string prefix, Handler handler) {
  auto route = std::make_unique<Route>();
  route->kind_ = Route::Kind::Prefix;
  route->full_template_ = prefix_ + prefix;
  route->handler_ = std::move(handler);
  routes_.push_back(std::move(route));
  return *routes_.back();
}

Router& Router::PathPrefix(std::string prefix) {
  auto route = std::make_unique<Route>();
  route->kind_ = Route::Kind::Prefix;
  route->full_template_ = prefix_ + prefix;
  route->sub_ = std::make_unique<Router>();
  // The sub-router holds the whole prefix, so its routes compare against the full request path and
  // nothing is stripped on the way down: "/health" under "/v1" is stored as "/v1/health".
  route->sub_->prefix_ = route->full_template_;
  routes_.push_back(std::move(route));
  return *routes_.back()->sub_;
}

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::NotFound(Handler handler) { not_found_ = std::move(handler); }

// The first route that fits both path and method wins, so a broad prefix added early hides later
// routes. The request's vars and template are written only once a route is chosen, or the template
// cleared for a not-found handler.
Router::Outcome Router::Match(Request& req, Handler* handler, const Route** matched) const {
  const std::string& path = req.path;
  bool mismatch = false;
  for (const auto& route : routes_) {
    const std::string& full = route->full_template_;
    if (route->sub_) {
      if (path.compare(0, full.size(), full) != 0) continue;
      Outcome sub = route->sub_->Match(req, handler, matched);
      if (sub == Outcome::NotFound) return sub;  // the sub-router's own answer, never wrapped
      if (sub == Outcome::Matched) {
        // The sub-router has already applied its own middleware, so this router's goes around it
        // and runs first.
        if (handler)
          for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) *handler = (*it)(*handler);
        return Outcome::Matched;
      }
      // A wrong method or no match in the sub-router does not end the search: a later route here
      // may still take the request.
      if (sub == Outcome::MethodMismatch) mismatch = true;
      continue;
    }
    // Made anew for each route, so values from a template that failed halfway never reach the
    // request.
    std::map<std::string, std::string> vars;
    bool path_matches = false;
    switch (route->kind_) {
      case Route::Kind::Exact:
        path_matches = path == full;
        break;
      case Route::Kind::Prefix:
        path_matches = path.compare(0, full.size(), full) == 0;
        break;
      case Route::Kind::Template: {
        // The path is already decoded, so an escaped "%2F" separates segments like a plain slash.
        std::vector<std::string> segs = SplitSegments(path);
        if (segs.size() != route->segments_.size()) break;
        path_matches = true;
        for (size_t i = 0; i < segs.size() && path_matches; ++i) {
          const std::string& want = route->segments_[i];
          if (IsVar(want)) {
            if (segs[i].empty()) path_matches = false;
            else vars[want.substr(1, want.size() - 2)] = segs[i];
          } else if (want != segs[i]) {
            path_matches = false;
          }
        }
        break;
      }
    }
    if (!path_matches) continue;
    if (!route->methods_.empty() &&
        std::find(route->methods_.begin(), route->methods_.end(), req.method) == route->methods_.end()) {
      // Remembered, not returned, because the same path may be registered again for another
      // method. It becomes a 405 only when no later route takes the request.
      mismatch = true;
      continue;
    }
    req.vars = std::move(vars);
    req.route_template = full;
    if (matched) *matched = route.get();
    if (!handler) return Outcome::Matched;
    *handler = route->handler_;
    // Wrapping from the last added to the first leaves the first outermost: A then B gives
    // A(B(handler)).
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) *handler = (*it)(*handler);
    return Outcome::Matched;
  }
  // Comes before the not-found handler, so a known path with a wrong method gets 405 even where
  // such a handler is set.
  if (mismatch) return Outcome::MethodMismatch;
  if (not_found_) {
    req.route_template.clear();
    if (handler) *handler = not_found_;
    return Outcome::NotFound;
  }
  return Outcome::NoMatch;
}

// "/a//b/../c/" becomes "/a/c/". A ".." at the root is dropped, so the result never climbs above
// "/". Cleaning a clean path changes nothing, which keeps Serve's redirect from looping.
std::string Router::CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  bool trailing = path.size() > 1 && path.back() == '/';
  std::vector<std::string> out;
  for (const std::string& seg : SplitSegments(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string cleaned;
  for (const std::string& seg : out) cleaned += "/" + seg;
  if (cleaned.empty()) cleaned = "/";
  if (trailing && cleaned != "/") cleaned += "/";
  return cleaned;
}

void Router::Serve(Request& req, Response& resp) const {
  // Routes match the decoded path, as clients expect of "%2D" and the like.
  std::optional<std::string> decoded = PathUnescape(req.path);
  if (!decoded) {
    PlainText(resp, 400, "400 Bad Request: invalid escape in the path\n");
    return;
  }
  // The request now holds the decoded path, so Probe's callers must ask before this: "%2541"
  // becomes "%41" here, and decoding it again would give "A".
  req.path = std::move(*decoded);
  std::string cleaned = CleanPath(req.path);
  if (cleaned != req.path) {
    resp.status = 301;
    // The cleaned path is decoded text and must be escaped again for the header; the query was
    // never decoded and goes back as it came.
    std::string location = PathEscape(cleaned);
    resp.SetHeader("location", req.query.empty() ? location : location + "?" + req.query);
    resp.body.clear();
    return;
  }
  Handler handler;
  switch (Match(req, &handler)) {
    case Outcome::Matched:
    // Match has set the handler to the not-found one here, so both outcomes are called alike.
    case Outcome::NotFound:
      handler(req, resp);
      return;
    case Outcome::MethodMismatch:
      resp.status = 405;
      resp.body.clear();
      return;
    case Outcome::NoMatch:
      PlainText(resp, 404, "404 page not found\n");
      return;
  }
}

std::optional<Router::Outcome> Router::Probe(const Request& req, const Route** matched) const {
  // Match reads only the method and path, and writes to this copy, leaving the caller's request
  // unchanged.
  Request probe;
  probe.method = req.method;
  std::optional<std::string> decoded = PathUnescape(req.path);
  if (!decoded || CleanPath(*decoded) != *decoded) return std::nullopt;
  probe.path = std::move(*decoded);
  return Match(probe, nullptr, matched);
}

// An empty result also differs from Matched, so bad escapes and redirects count as needing no
// body.
bool Router::AnswersWithoutBody(const Request& req) const { return Probe(req, nullptr) != Outcome::Matched; }

bool Router::WaitsOnStores(const Request& req) const {
  const Route* route = nullptr;
  // Match sets the route whenever it returns Matched, so the pointer is not null when it is read.
  return Probe(req, &route) == Outcome::Matched && route->waits_on_stores_;
}

Response Router::Answer(Request& req) const {
  Response resp;
  try {
    Serve(req, resp);
  } catch (const std::exception& e) {
    log::Root().WithField("error", e.what()).Error("HTTP handler failed");
    // Drops whatever status, headers and body the handler had set before it threw.
    resp = Response();
    PlainText(resp, 500, "500 Internal Server Error\n");
  }
  return resp;
}

}  // namespace fendal::net
