// An HTTP request on an HTTP/2 stream: what its handler gets, how it is
// answered, and that whatever it held (its body's bytes, its count as a
// request in progress, its handler's context) is given back on every path.
#include "net/http_exchange.h"

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "net/front_core.h"

namespace fendal::net {
namespace {

class FakeHost : public HttpExchange::Host {
 public:
  bool Reserve(size_t n) override {
    if (reserved + n > room) return false;
    reserved += n;
    return true;
  }
  void Unreserve(size_t n) override {
    ASSERT_LE(n, reserved);
    reserved -= n;
  }
  RequestCount CountRequest() override { return RequestCount(core, false); }
  bool AnswersWithoutBody(const Request& request) override { return request.path == "/nowhere"; }
  bool Run(int32_t, Request request) override {
    if (!pool_takes) return false;
    ran.push_back(std::move(request));
    return true;
  }
  bool Submit(int32_t, const HeaderList& headers, bool with_body) override {
    submitted = headers;
    body_follows = with_body;
    return submit_works;
  }

  // The answer's status and body, as the session would send them.
  std::string Sent(HttpExchange& exchange) {
    std::string status, body;
    for (const auto& [name, value] : submitted)
      if (name == ":status") status = value;
    if (body_follows) {
      uint8_t buf[7];
      for (uint32_t flags = 0; !(flags & NGHTTP2_DATA_FLAG_EOF);) {
        const ssize_t n = exchange.Provide(buf, sizeof buf, &flags);
        body.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
      }
    }
    return status + " " + body;
  }
  uint64_t Counted() { return core.requests.Active(); }

  FrontCore core{nullptr, {}, FrontLimits{}, 1};
  size_t room = 1 << 30;
  size_t reserved = 0;
  bool pool_takes = true;
  bool submit_works = true;
  std::vector<Request> ran;
  HeaderList submitted;
  bool body_follows = false;
};

void Send(HttpExchange& exchange, const std::string& bytes) {
  exchange.OnData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

Request Post(std::string path = "/v1/x") {
  return HttpExchange::RequestOf("POST", path + "?a=1", "example", {{"content-type", "text/plain"}});
}

TEST(HttpExchange, TheHandlerGetsTheWholeRequestAndItsAnswerGoesOut) {
  FakeHost host;
  HttpExchange exchange(host, 3, Post());
  Send(exchange, "hello ");
  Send(exchange, "world");
  EXPECT_EQ(host.reserved, 11u);
  EXPECT_EQ(host.Counted(), 0u);
  exchange.OnRequestEnd();
  ASSERT_EQ(host.ran.size(), 1u);
  const Request& got = host.ran[0];
  EXPECT_EQ(got.path, "/v1/x");
  EXPECT_EQ(got.query, "a=1");
  EXPECT_EQ(got.Header("host"), "example");
  EXPECT_EQ(got.protocol, "HTTP/2");
  EXPECT_EQ(got.body, "hello world");
  EXPECT_TRUE(exchange.Running());
  EXPECT_EQ(host.Counted(), 1u);

  Response answer;
  answer.status = 201;
  answer.body = "a body longer than one read";
  answer.SetHeader("connection", "close");
  answer.SetHeader("x-kept", "yes");
  exchange.OnAnswer(answer);
  EXPECT_EQ(host.reserved, 0u);  // the body's bytes go back once answered
  EXPECT_EQ(host.Sent(exchange), "201 a body longer than one read");
  const HeaderList expected = {{":status", "201"}, {"x-kept", "yes"}, {"content-length", "27"}};
  EXPECT_EQ(host.submitted, expected);
  EXPECT_EQ(host.Counted(), 1u);  // until its stream closes
}

TEST(HttpExchange, AHeadAnswerCarriesTheLengthWithoutTheBody) {
  FakeHost host;
  HttpExchange exchange(host, 1, HttpExchange::RequestOf("HEAD", "/", "", {}));
  exchange.OnRequestEnd();
  Response answer;
  answer.body = "twelve bytes";
  exchange.OnAnswer(answer);
  EXPECT_FALSE(host.body_follows);
  const HeaderList expected = {{":status", "200"}, {"content-length", "12"}};
  EXPECT_EQ(host.submitted, expected);
}

// The front answers itself, at once, whatever the handler would have said.
TEST(HttpExchange, TheFrontAnswersWhatNoHandlerCanTake) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&, HttpExchange&)> act;
    const char* sent;
  } cases[] = {
      {"a body past the limit",
       [](FakeHost&, HttpExchange& e) {
         Send(e, std::string(kMaxHttpBody, 'x'));
         Send(e, "y");
       },
       "413 request body too large\n"},
      {"a body the connection has no room for",
       [](FakeHost& h, HttpExchange& e) {
         h.room = 100;
         Send(e, std::string(60, 'x'));
         Send(e, std::string(60, 'x'));
       },
       "503 503 Service Unavailable\n"},
      {"a pool that takes no more",
       [](FakeHost& h, HttpExchange& e) {
         h.pool_takes = false;
         Send(e, "body");
         e.OnRequestEnd();
       },
       "503 503 Service Unavailable\n"},
  };
  for (const Case& c : cases) {
    FakeHost host;
    HttpExchange exchange(host, 5, Post());
    c.act(host, exchange);
    EXPECT_EQ(host.Sent(exchange), c.sent) << c.name;
    EXPECT_TRUE(host.ran.empty()) << c.name;
    EXPECT_EQ(host.Counted(), 1u) << c.name;
    // What comes after the answer is dropped: no handler, no bytes held.
    const size_t held = host.reserved;
    host.submitted.clear();
    Send(exchange, "more");
    exchange.OnRequestEnd();
    EXPECT_TRUE(host.ran.empty()) << c.name;
    EXPECT_EQ(host.reserved, held) << c.name;
    EXPECT_TRUE(host.submitted.empty()) << c.name;
  }
}

// A gRPC client on a path the router does not know is answered before its
// body, which it may never end; other requests wait for theirs.
TEST(HttpExchange, AGrpcClientOnAnUnknownPathIsAnsweredAtOnce) {
  struct Case {
    const char* path;
    const char* content_type;
    bool at_once;
  } cases[] = {
      {"/nowhere", "application/grpc+proto", true},
      {"/nowhere", "text/plain", false},
      {"/v1/x", "application/grpc", false},
  };
  for (const Case& c : cases) {
    FakeHost host;
    HttpExchange exchange(host, 1, HttpExchange::RequestOf("POST", c.path, "", {{"content-type", c.content_type}}));
    exchange.OnHeaders();
    EXPECT_EQ(host.ran.size(), c.at_once ? 1u : 0u) << c.path << " " << c.content_type;
  }
}

// However the exchange ends, nothing it held stays held: its stream closing
// gives back the body and cancels the handler's context, and the request
// stays counted only while its handler still runs.
TEST(HttpExchange, WhatItHeldIsGivenBackOnEveryPath) {
  enum class Path { kNeverEnded, kAnsweredThenClosed, kClosedWhileRunning, kRefused, kNotSubmitted };
  struct Case {
    const char* name;
    Path path;
    uint64_t counted_after_close;  // before the exchange ends
  } cases[] = {
      {"its request never ended", Path::kNeverEnded, 0},
      {"answered, then closed", Path::kAnsweredThenClosed, 1},
      {"closed while its handler runs", Path::kClosedWhileRunning, 1},
      {"refused by the front", Path::kRefused, 1},
      {"its answer could not be submitted", Path::kNotSubmitted, 0},
  };
  for (const Case& c : cases) {
    FakeHost host;
    std::optional<Context> handler_context;
    {
      HttpExchange exchange(host, 7, Post());
      Send(exchange, "body");
      switch (c.path) {
        case Path::kNeverEnded: break;
        case Path::kAnsweredThenClosed:
          exchange.OnRequestEnd();
          exchange.OnAnswer(Response());
          break;
        case Path::kClosedWhileRunning: exchange.OnRequestEnd(); break;
        case Path::kRefused: exchange.Respond(431, "too large\n"); break;
        case Path::kNotSubmitted:
          host.submit_works = false;
          exchange.OnRequestEnd();
          exchange.OnAnswer(Response());
          break;
      }
      if (!host.ran.empty()) handler_context = host.ran[0].context;
      exchange.OnClosed();
      EXPECT_EQ(host.reserved, 0u) << c.name;
      if (handler_context) {
        EXPECT_TRUE(handler_context->Err().Is(ErrCanceled)) << c.name;
      }
      EXPECT_EQ(host.Counted(), c.counted_after_close) << c.name;
      // An answer that comes once its stream closed is not sent.
      host.submitted.clear();
      if (c.path == Path::kClosedWhileRunning) {
        exchange.OnAnswer(Response());
        EXPECT_TRUE(host.submitted.empty()) << c.name;
      }
    }
    EXPECT_EQ(host.Counted(), 0u) << c.name;
    EXPECT_EQ(host.reserved, 0u) << c.name;
  }
}

}  // namespace
}  // namespace fendal::net
