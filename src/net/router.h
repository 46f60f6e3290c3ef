#pragma once
// The HTTP router shared by every HTTP-side endpoint: exact paths, path
// prefixes, one-segment templates ("/debug/pprof/{cmd}"), method matching,
// sub-routers with middleware and their own not-found handler. A path that is
// not in clean form is redirected (301) to its cleaned form; an unmatched path
// gets 404 "404 page not found"; a matched path with another method gets 405.
// Routes are added before serving starts and never change afterwards, so
// Serve may be called from any number of threads at once.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"

namespace fendal::net {

// Header names are kept in lower case.
using Headers = std::multimap<std::string, std::string>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the path as sent, without the query
  std::string query;   // the text after "?", without it
  Headers headers;
  std::string body;
  // "HTTP/1.1" or "HTTP/2".
  std::string protocol;
  // Cancelled when the client goes away before its answer is written.
  Context context;
  // Filled in by the router: the one-segment template values ("cmd" -> "heap")
  // and the full template of the matched route ("/v1/health").
  std::map<std::string, std::string> vars;
  std::string route_template;

  // The first value of a header (name in lower case), or empty.
  std::string Header(std::string_view name) const;
  // The first value of a query parameter, or empty (percent-decoded).
  std::string QueryParam(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  void SetHeader(std::string name, std::string value);
};

// A plain-text answer, marked so that browsers do not sniff another type.
void PlainText(Response& resp, int status, std::string body);

// `text` with every byte that `keep` refuses written as %XX.
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char));

// A request path as a log line quotes it: cut to a bounded length, so that
// clients cannot fill the log with long paths.
inline constexpr size_t kMaxLoggedPath = 256;
std::string LoggedPath(std::string_view path);

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

class Router;

// One route; chain Methods() to restrict it.
class Route {
 public:
  // Only these methods match ("GET", ...). Without a call every method matches.
  Route& Methods(std::vector<std::string> methods);
  // The handler waits on the stores (the health check): the front runs it on
  // workers of its own, which nothing else waits behind.
  Route& WaitsOnStores();

 private:
  friend class Router;
  enum class Kind { Exact, Prefix, Template };
  Kind kind_ = Kind::Exact;
  std::vector<std::string> segments_;   // for templates
  std::vector<std::string> methods_;
  bool waits_on_stores_ = false;
  Handler handler_;
  std::unique_ptr<Router> sub_;         // for sub-routers
  std::string full_template_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // An exact path, or a template when it contains "{name}" segments, each
  // matching one non-empty path segment.
  Route& Handle(std::string path, Handler handler);
  // Every path that starts with `prefix` (a plain text prefix).
  Route& HandlePrefix(std::string prefix, Handler handler);
  // A sub-router for every path that starts with `prefix`; its routes are
  // given relative to the prefix ("/health" under "/v1").
  Router& PathPrefix(std::string prefix);
  // Wraps every handler of this router's matched routes (not the not-found
  // or wrong-method answers). The first added runs outermost.
  void Use(Middleware middleware);
  // Answer for paths under this (sub-)router that none of its routes match.
  void NotFound(Handler handler);

  // Answers one request: redirect, route, 405 or 404.
  void Serve(Request& req, Response& resp) const;
  // The same, with a failure of the handler answered 500 instead of thrown.
  Response Answer(Request& req) const;
  // True when the answer cannot depend on the request's body (a redirect, a
  // 404 or a 405): it may then be given before the body has arrived.
  bool AnswersWithoutBody(const Request& req) const;
  // True when the request goes to a route that waits on the stores.
  bool WaitsOnStores(const Request& req) const;

  // The cleaned form of a path: doubled slashes, "." and ".." removed, a
  // trailing slash kept; "/" for an empty path.
  static std::string CleanPath(std::string_view path);

 private:
  // NotFound: a sub-router's not-found handler was chosen (it is never wrapped).
  enum class Outcome { Matched, NotFound, MethodMismatch, NoMatch };
  // Without `handler`, only finds the outcome (and the route matched).
  Outcome Match(Request& req, Handler* handler, const Route** matched = nullptr) const;
  // How a request would be answered, without answering it; nullopt when its
  // path is answered before any route is asked (a bad escape, a redirect).
  std::optional<Outcome> Probe(const Request& req, const Route** matched) const;

  std::string prefix_;  // full prefix of a sub-router, "" at the root
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> middleware_;
  Handler not_found_;
};

}  // namespace fendal::net
