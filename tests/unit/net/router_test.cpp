/*
 * Sends hand-built requests through a Router in memory and checks status, body and headers, with
 * no socket involved. The fixture registers exact, template and prefix routes plus a /v1
 * sub-router, and each handler writes its own name and matched route into the body, so a body
 * tells which route answered. Middleware on the sub-router appends to timed_ before it calls the
 * handler; the tests read that list to see whether a request got as far as a /v1 route or was
 * answered by the router itself.
 */
#include "net/router.h"

#include <gtest/gtest.h>

namespace fendal::net {
namespace {

// Splits the target at its first '?' as a server would. Without one, q is npos and substr takes
// the whole target as path. The path is passed on still percent-encoded, since decoding is part of
// what is tested.
Response Call(const Router& router, std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  Response resp;
  router.Serve(req, resp);
  return resp;
}

// A handler whose body names it, the route it matched and the route's variables.
Handler Replying(std::string text) {
  // text is captured by copy because the handler lives on in the router after this call has
  // returned.
  return [text](Request& req, Response& resp) {
    resp.body = text + "|" + req.route_template;
    for (const auto& [k, v] : req.vars) resp.body += "|" + k + "=" + v;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/debug/pprof/", Replying("index"));
    router_.Handle("/debug/pprof/profile", Replying("profile"));
    // This template also fits /debug/pprof/profile, so the table holds two candidates for that
    // path.
    router_.Handle("/debug/pprof/{cmd}", Replying("named"));
    router_.HandlePrefix("/fendal.store.v1.Store", Replying("grpc"));
    // Kept as a reference: the routes and middleware added below must land in the sub-router that
    // router_ serves from.
    Router& v1 = router_.PathPrefix("/v1");
    v1.Use([this](Handler next) {
      return [this, next](Request& req, Response& resp) {
        timed_.push_back(req.route_template);
        next(req, resp);
      };
    });
    // The only route marked as waiting on the stores; /metrics has the same method list without
    // the mark, for contrast.
    v1.Handle("/health", Replying("health")).Methods({"GET"}).WaitsOnStores();
    v1.Handle("/metrics", Replying("metrics")).Methods({"GET"});
    v1.NotFound([](Request&, Response& resp) {
      resp.status = 404;
      resp.body = "v1-not-found";
    });
  }
  Router router_;
  std::vector<std::string> timed_;
};

TEST_F(RouterTest, RoutesByKind) {
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/debug/pprof/", "index|/debug/pprof/"},
      {"/debug/pprof/profile?seconds=1", "profile|/debug/pprof/profile"},  // exact beats the later template
      {"/debug/pprof/heap", "named|/debug/pprof/{cmd}|cmd=heap"},
      {"/fendal.store.v1.Store/Noop", "grpc|/fendal.store.v1.Store"},
      {"/v1/health", "health|/v1/health"},
      {"/v1/metrics", "metrics|/v1/metrics"},
  };
  for (const auto& c : cases) {
    Response r = Call(router_, "GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Only the two /v1 requests pass the middleware, and what it records is the route's template, in
  // call order.
  EXPECT_EQ(timed_, (std::vector<std::string>{"/v1/health", "/v1/metrics"}));
}

TEST_F(RouterTest, UnknownPathsOutsideV1GetThePlain404) {
  // Near misses: "/debug/pprof" lacks the registered trailing slash, "/debug/pprof/a/b" has two
  // segments where {cmd} takes one, and "/health" exists only under /v1.
  for (std::string target : {"/", "/nothing", "/debug/pprof", "/debug/pprof/a/b", "/health",
                             "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"}) {
    Response r = Call(router_, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_EQ(r.headers.find("content-type")->second, "text/plain; charset=utf-8");
  }
}

TEST_F(RouterTest, UnknownPathsUnderV1UseTheSubRoutersAnswerUntimed) {
  // "/v1x" is here because the prefix is compared as text, not by whole segments, so the
  // sub-router answers it too.
  for (std::string target : {"/v1", "/v1/", "/v1/nothing", "/v1/health/x", "/v1x"}) {
    Response r = Call(router_, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "v1-not-found") << target;
  }
  EXPECT_TRUE(timed_.empty());
}

TEST_F(RouterTest, WrongMethodIs405WithEmptyBodyAndUntimed) {
  // HEAD is refused as well: a list naming GET does not admit it.
  for (std::string method : {"POST", "PUT", "DELETE", "HEAD"}) {
    Response r = Call(router_, method, "/v1/health");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "") << method;
  }
  EXPECT_TRUE(timed_.empty());
  // Routes without a method list take any method.
  EXPECT_EQ(Call(router_, "POST", "/debug/pprof/profile").status, 200);
}

TEST_F(RouterTest, UncleanPathsRedirectToTheCleanedPath) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"//v1/health", "/v1/health"},
      {"/v1//health", "/v1/health"},
      {"/v1/./health", "/v1/health"},
      {"/v1/x/../health", "/v1/health"},
      {"/../v1/health", "/v1/health"},
      {"/debug//pprof/", "/debug/pprof/"},  // trailing slash kept
      {"/debug/pprof/profile/.?seconds=5", "/debug/pprof/profile?seconds=5"},  // query kept
      {"/a/..", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    Response r = Call(router_, "GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    // An ASSERT, because the next line dereferences the iterator found for this header.
    ASSERT_EQ(r.headers.count("location"), 1u) << c.target;
    EXPECT_EQ(r.headers.find("location")->second, c.location) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
  }
  EXPECT_TRUE(timed_.empty());
}

TEST_F(RouterTest, PathsMatchDecoded) {
  EXPECT_EQ(Call(router_, "GET", "/v1/%68ealth").body, "health|/v1/health");
  EXPECT_EQ(Call(router_, "GET", "/debug/pprof/h%65ap").body, "named|/debug/pprof/{cmd}|cmd=heap");
  // A decoded "." segment is cleaned away; the Location is escaped again.
  Response moved = Call(router_, "GET", "/v1/%2e/x%20y");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.find("location")->second, "/v1/x%20y");
  // Escapes with non-hex digits, with one digit and with none: a path that cannot be decoded is
  // answered 400 before any routing.
  for (std::string bad : {"/v1/%zz", "/v1/%4", "/%"}) {
    Response r = Call(router_, "GET", bad);
    EXPECT_EQ(r.status, 400) << bad;
  }
}

// Only a request that reaches a route waiting on the stores goes to the
// workers of such routes; the router's own answers do not, nor does a path
// that is answered before any route.
TEST_F(RouterTest, RequestsForRoutesThatWaitOnTheStores) {
  struct Case {
    const char* method;
    const char* path;
    bool waits;
  } cases[] = {
      {"GET", "/v1/health", true},       {"POST", "/v1/health", false},  // 405
      {"GET", "/v1//health", false},     // redirected
      {"GET", "/v1/%68ealth", true},     // decoded
      {"GET", "/v1/metrics", false},     {"GET", "/v1/nothing", false},
      {"GET", "/debug/pprof/profile", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    // Asks about the request without serving it, so the answer has to come from the method and the
    // raw path alone.
    EXPECT_EQ(router_.WaitsOnStores(req), c.waits) << c.method << " " << c.path;
  }
}

TEST(LoggedPath, LongPathsAreCut) {
  EXPECT_EQ(LoggedPath("/v1/nothing"), "/v1/nothing");
  std::string exact(kMaxLoggedPath, 'a');
  EXPECT_EQ(LoggedPath(exact), exact);
  // One slash and 1 << 20 letters make 1048577 bytes. The slash counts towards the kMaxLoggedPath
  // bytes kept, and the suffix comes on top of them.
  std::string cut = LoggedPath("/" + std::string(1 << 20, 'x'));
  EXPECT_EQ(cut, "/" + std::string(kMaxLoggedPath - 1, 'x') + "...(1048577 bytes)");
}

TEST(RouterCleanPath, Table) {
  struct Case {
    // A ".." at the root stays at the root, and a missing leading slash is added. A final ".."
    // leaves no trailing slash ("/a/b/.." gives "/a"), while "/a/b/../" keeps the one it was
    // written with.
    std::string in, out;
  } cases[] = {{"/", "/"}, {"a/b", "/a/b"}, {"/a/b/", "/a/b/"}, {"/a///b", "/a/b"}, {"/./", "/"},
               {"/a/../../b", "/b"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"}};
  for (const auto& c : cases) EXPECT_EQ(Router::CleanPath(c.in), c.out) << c.in;
}

TEST(RequestQuery, FirstValueDecoded) {
  Request req;
  req.query = "seconds=5&x=a%20b+c&seconds=9&empty";
  EXPECT_EQ(req.QueryParam("seconds"), "5");
  EXPECT_EQ(req.QueryParam("x"), "a b c");
  EXPECT_EQ(req.QueryParam("empty"), "");
  // A missing parameter and one without a value both give "", so callers cannot tell them apart by
  // this result.
  EXPECT_EQ(req.QueryParam("missing"), "");
  // A query is more lenient than a path: the %zz that earns a path a 400 is handed back here
  // unchanged.
  req.query = "bad=%zz&slash=a%2Fb&cut=%4";
  EXPECT_EQ(req.QueryParam("bad"), "%zz");  // a malformed escape stays as written
  EXPECT_EQ(req.QueryParam("slash"), "a/b");
  EXPECT_EQ(req.QueryParam("cut"), "%4");
}

}  // namespace
}  // namespace fendal::net
