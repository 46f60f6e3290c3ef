#pragma once
// The answer side of a gRPC call's HTTP/2 stream: its headers, its messages
// as framed bytes that the client's flow control drains (Provide), and its
// status, as trailers after the messages or alone ("trailers-only") when
// nothing went before it. Nothing is added once the status is known. The
// bytes a caller holds against its connection (Hold) are given back as the
// client takes them, and all of them once the stream closes.
#include <grpcpp/support/status.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/grpc_wire.h"

namespace fendal::net {

// What a gRPC call needs of the HTTP/2 session that carries its stream.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Acknowledges received bytes (flow control).
  virtual void Consume(int32_t stream_id, size_t n) = 0;
  // The response's headers; with a body, its DATA is read from Provide().
  virtual void SubmitResponse(int32_t stream_id, const HeaderList& headers, bool with_body) = 0;
  virtual void ResumeData(int32_t stream_id) = 0;
  // Only from within Provide(), after the last DATA.
  virtual void SubmitTrailers(int32_t stream_id, const HeaderList& trailers) = 0;
  // A round trip to the client after the end of the stream's request: the
  // stream is told (GrpcStream::OnEndConfirmed) once the client has answered,
  // after every frame it sent before, a reset that came with the end among
  // them.
  virtual void ConfirmEnd(int32_t stream_id) = 0;
};

// The status of an answer that finds no room among those its connection
// holds unread (Hold gave false).
grpc::Status NoRoomForAnswer();

class GrpcAnswerWriter {
 public:
  // What the writer needs of its stream.
  class Host {
   public:
    // Bytes held on the connection until the client reads them; all or
    // nothing. They count towards the connection's share of unread answers.
    virtual bool ReserveAnswer(size_t n) = 0;
    virtual void UnreserveAnswer(size_t n) = 0;
    // `n` bytes of the messages went to the client.
    virtual void Taken(size_t n) = 0;

   protected:
    ~Host() = default;
  };

  enum class State {
    kSilent,  // nothing submitted yet
    kOpen,    // headers submitted: messages go out as they come
    kEnding,  // the status is known and follows the messages as trailers
    kDone,    // the status is submitted (trailers, trailers-only or an HTTP status)
    kClosed,  // the stream is gone, and with it whatever was not sent
  };

  GrpcAnswerWriter(Host& host, StreamSink* sink, int32_t stream_id) : host_(host), sink_(sink), id_(stream_id) {}
  ~GrpcAnswerWriter();
  GrpcAnswerWriter(const GrpcAnswerWriter&) = delete;
  GrpcAnswerWriter& operator=(const GrpcAnswerWriter&) = delete;

  // Submits the headers, with the server's initial metadata, unless some went already.
  void Open(const HeaderList& initial_metadata = {});
  // Holds `n` bytes of what is about to be appended on the connection until
  // the client reads them; false when it has no room.
  bool Hold(size_t n);
  // Framed messages (their prefixes filled in), behind what waits. Once the
  // headers are out, the body resumes.
  void Append(std::string framed);
  // The final status and the server's trailing metadata: trailers after the
  // messages. When no headers went yet, headers of their own (with
  // `initial_metadata`) go first if messages wait or that metadata is not
  // empty; otherwise the status goes alone.
  void Finish(grpc::Status status, HeaderList trailing_metadata = {}, const HeaderList& initial_metadata = {});
  // The front's own answer without a gRPC status.
  void RespondHttp(int status);
  // The nghttp2 data source of the body.
  ssize_t Provide(uint8_t* buf, size_t len, uint32_t* flags);
  // The stream has closed: nothing more is sent, and what waited is let go.
  void Close();

  State state() const { return state_; }
  // The status is known (or nobody is left to be told one).
  bool Answered() const { return state_ >= State::kEnding; }
  bool Closed() const { return state_ == State::kClosed; }
  // Null once the stream has closed.
  StreamSink* Sink() const { return sink_; }
  // Bytes waiting for the client's flow-control window.
  size_t Pending() const { return out_.size() - out_pos_; }
  // The body has bytes or trailers waiting for the client's window.
  bool HasOutput() const { return (state_ == State::kOpen && Pending() > 0) || state_ == State::kEnding; }

 private:
  void SubmitHeaders(const HeaderList& initial_metadata);
  void Release(size_t n);

  Host& host_;
  StreamSink* sink_;
  const int32_t id_;
  State state_ = State::kSilent;
  std::string out_;
  size_t out_pos_ = 0;
  size_t reserved_ = 0;  // of out_, held on the connection
  grpc::Status status_;
  HeaderList trailing_metadata_;
};

}  // namespace fendal::net
