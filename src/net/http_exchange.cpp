/*
 * Carries one HTTP/2 request from its headers to the last byte of its answer, moving forward
 * through receiving, running and answering. Body bytes gather in the request under a reservation
 * with the host until the request is dispatched, or is refused with an answer of the front's own.
 * Both ways meet in Answer, which submits the headers; the body is then pulled piece by piece
 * through Provide. The state decides which events still count, so late data, a second end or a
 * late answer is dropped.
 */
#include "net/http_exchange.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "net/limits.h"

namespace fendal::net {

Request HttpExchange::RequestOf(std::string method, const std::string& path, std::string authority,
                                HeaderList headers) {
  Request req;
  req.method = std::move(method);
  // Only the first '?' splits: "/a?b=c?d" gives path "/a" and query "b=c?d".
  const size_t q = path.find('?');
  req.path = path.substr(0, q);
  req.query = q == std::string::npos ? std::string() : path.substr(q + 1);
  if (!authority.empty()) req.headers.emplace("host", std::move(authority));
  for (auto& [name, value] : headers) req.headers.emplace(std::move(name), std::move(value));
  req.protocol = "HTTP/2";
  return req;
}

// head_ is read from request_, so request_ must stay declared before it; it is kept apart because
// Dispatch moves the request away before Answer needs the method.
HttpExchange::HttpExchange(Host& host, int32_t stream_id, Request request, RequestCount counted)
    : host_(host), id_(stream_id), request_(std::move(request)), head_(request_.method == "HEAD"),
      counted_(std::move(counted)) {}

HttpExchange::~HttpExchange() {
  context_.Cancel();
  GiveBackBody();
}

void HttpExchange::OnHeaders() {
  if (request_.Header("content-type").rfind("application/grpc", 0) == 0 && host_.AnswersWithoutBody(request_))
    Dispatch();
}

void HttpExchange::OnData(const uint8_t* data, size_t len) {
  if (state_ != State::kReceiving) return;
  int refusal = 0;
  // A body of exactly kMaxHttpBody passes. The size is tested first, so a 413 reserves nothing.
  if (request_.body.size() + len > kMaxHttpBody) refusal = 413;
  else if (!host_.Reserve(len)) refusal = 503;
  if (!refusal) {
    body_reserved_ += len;
    request_.body.append(reinterpret_cast<const char*>(data), len);
    return;
  }
  // Answered at once; the client is told to stop sending once it has the answer.
  GiveBackBody();
  std::string().swap(request_.body);
  Respond(refusal, refusal == 413 ? "request body too large\n" : "503 Service Unavailable\n");
}

void HttpExchange::OnRequestEnd() {
  if (state_ == State::kReceiving) Dispatch();
}

void HttpExchange::Dispatch() {
  if (!counted_) counted_ = host_.CountRequest();
  context_ = Context::Background().WithCancel();
  request_.context = context_;
  // Set before Run, since OnAnswer drops an answer that finds any other state; put back when the
  // pool refuses, since Respond acts only while receiving.
  state_ = State::kRunning;
  if (host_.Run(id_, std::move(request_))) return;
  state_ = State::kReceiving;
  Respond(503, "503 Service Unavailable\n");
}

void HttpExchange::OnAnswer(Response response) {
  if (state_ != State::kRunning || closed_) return;
  GiveBackBody();
  response_ = std::move(response);
  Answer();
}

void HttpExchange::Respond(int status, std::string text) {
  if (state_ != State::kReceiving) return;
  if (!counted_) counted_ = host_.CountRequest();
  response_ = Response();
  PlainText(response_, status, std::move(text));
  Answer();
}

void HttpExchange::Answer() {
  state_ = State::kAnswering;
  Response& resp = response_;
  if (head_) {
    // The length is taken before the body is cleared: a HEAD answer announces, say, 12 bytes and
    // sends none.
    resp.SetHeader("content-length", std::to_string(resp.body.size()));
    resp.body.clear();
  }
  HeaderList headers = {{":status", std::to_string(resp.status)}};
  bool has_length = false;
  for (const auto& [name, value] : resp.headers) {
    // HTTP/2 forbids these connection-level headers.
    if (name == "connection" || name == "transfer-encoding" || name == "keep-alive") continue;
    if (name == "content-length") has_length = true;
    headers.emplace_back(name, value);
  }
  if (!has_length && !resp.body.empty()) headers.emplace_back("content-length", std::to_string(resp.body.size()));
  sent_ = 0;
  // Counted until its stream closes; nothing will be sent for one that
  // cannot be submitted.
  if (!host_.Submit(id_, headers, !resp.body.empty())) counted_ = RequestCount();
}

ssize_t HttpExchange::Provide(uint8_t* buf, size_t len, uint32_t* flags) {
  // With 40000 bytes and room for 16384 a call, this gives 16384, 16384 and 7232, the last one
  // flagged as the end.
  const size_t n = std::min(len, response_.body.size() - sent_);
  std::memcpy(buf, response_.body.data() + sent_, n);
  sent_ += n;
  if (sent_ == response_.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void HttpExchange::OnClosed() {
  closed_ = true;
  context_.Cancel();
  GiveBackBody();
}

void HttpExchange::GiveBackBody() {
  // Zeroed as it is returned, so that the answer, the close and the destructor together give it
  // back once.
  if (body_reserved_) host_.Unreserve(std::exchange(body_reserved_, 0));
}

}  // namespace fendal::net
