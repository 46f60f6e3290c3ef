#pragma once
// One HTTP request carried by an HTTP/2 stream (h2c), and its answer: the
// request as its body arrives, held against the connection; its handler, run
// on the front's pool so that a slow one holds up neither the connection's
// other streams nor its flow control; and its answer, whose body the session
// reads as DATA (Provide). The HTTP/2 session drives it; what it needs of the
// session is its Host.
//
// The request is counted as in progress (RequestCount) from when it is
// handed to its handler, or answered by the front, until the exchange ends;
// ending it (however its stream ends, or its connection) also cancels its
// handler's context and gives back the body it held.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/grpc_wire.h"
#include "net/request_count.h"
#include "net/router.h"
#include "util/context.h"

namespace fendal::net {

class HttpExchange {
 public:
  // What the exchange needs of the session that carries its stream.
  class Host {
   public:
    // Bytes of the request's body held on the connection; all or nothing.
    virtual bool Reserve(size_t n) = 0;
    virtual void Unreserve(size_t n) = 0;
    // The request counted as in progress.
    virtual RequestCount CountRequest() = 0;
    // Whether the request's answer cannot depend on its body (a 404).
    virtual bool AnswersWithoutBody(const Request& request) = 0;
    // Runs the request's handler on the pool; its answer comes to OnAnswer.
    // False when the pool takes no more.
    virtual bool Run(int32_t stream_id, Request request) = 0;
    // Submits the answer's headers; with a body, its DATA is read from
    // Provide. False when nothing can be sent (the host resets the stream).
    virtual bool Submit(int32_t stream_id, const HeaderList& headers, bool with_body) = 0;

   protected:
    ~Host() = default;
  };

  // The request as its headers give it: ":path" split into path and query,
  // ":authority" as "host".
  static Request RequestOf(std::string method, const std::string& path, std::string authority, HeaderList headers);

  // A request whose headers are complete. `counted`: the request is counted
  // already (it came by an HTTP/1.1 upgrade).
  HttpExchange(Host& host, int32_t stream_id, Request request, RequestCount counted = {});
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // --- From the session -------------------------------------------------------
  // The headers are here: a gRPC client on a path the router does not know
  // keeps its stream open until it is answered, so it is answered at once.
  void OnHeaders();
  // Bytes of the body (the session has acknowledged them already).
  void OnData(const uint8_t* data, size_t len);
  // The client ended its side: the request goes to its handler.
  void OnRequestEnd();
  // Hands the request to its handler now, whatever the body.
  void Dispatch();
  // The handler's answer; none is sent once the stream has closed.
  void OnAnswer(Response response);
  // The front's own answer, before the request reached a handler.
  void Respond(int status, std::string text);
  // The nghttp2 data source of the answer's body.
  ssize_t Provide(uint8_t* buf, size_t len, uint32_t* flags);
  // The stream has closed: the handler's context is cancelled and the body
  // given back; the request stays counted while its handler runs.
  void OnClosed();

  // Its handler has the request.
  bool Running() const { return state_ == State::kRunning; }
  // Its handler has or had the request, or it was answered.
  bool Taken() const { return state_ != State::kReceiving; }
  // Its answer's body has bytes waiting for the client's window.
  bool HasOutput() const { return state_ == State::kAnswering && sent_ < response_.body.size(); }

 private:
  enum class State {
    kReceiving,  // its request is arriving
    kRunning,    // its handler has it
    kAnswering,  // its answer is submitted, or could not be
  };

  // Answers the request, counted already.
  void Answer();
  void GiveBackBody();

  Host& host_;
  const int32_t id_;
  State state_ = State::kReceiving;
  Request request_;  // handed to the handler on dispatch
  const bool head_;
  Context context_;  // the handler's
  size_t body_reserved_ = 0;
  Response response_;
  size_t sent_ = 0;
  RequestCount counted_;
  bool closed_ = false;
};

}  // namespace fendal::net
