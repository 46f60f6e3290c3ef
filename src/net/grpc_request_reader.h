#pragma once
// The request side of a gRPC call's HTTP/2 stream: its DATA cut into messages
// (prefixes read, compressed ones inflated). Flow control holds the client
// back: bytes are acknowledged only while no complete message waits to be
// taken, and those that arrive meanwhile are held unacknowledged until the
// call takes the message. Each message reserves its declared length (and
// an inflated one what it grows to) before any of it is kept; one past the
// receive limit is refused on its prefix alone.
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "net/grpc_wire.h"

namespace fendal::net {

class GrpcRequestReader {
 public:
  struct Message {
    grpc::ByteBuffer buffer;
    size_t reserved = 0;  // given back by whoever takes the message
  };
  // What the reader needs of its stream.
  class Host {
   public:
    // Received bytes acknowledged to the client (flow control).
    virtual void Acknowledge(size_t n) = 0;
    virtual bool Reserve(size_t n) = 0;
    virtual void Unreserve(size_t n) = 0;
    // The request cannot go on; the host drops the reader's input (Drop).
    virtual void Refuse(grpc::Status status) = 0;
    // A message is complete.
    virtual void OnMessage() = 0;

   protected:
    ~Host() = default;
  };

  // The host calls Drop before the reader goes, while it can still take
  // what Drop gives back.
  GrpcRequestReader(Host& host, size_t max_message) : host_(host), max_message_(max_message) {}
  GrpcRequestReader(const GrpcRequestReader&) = delete;
  GrpcRequestReader& operator=(const GrpcRequestReader&) = delete;

  // The request's "grpc-encoding" (its name, for one the front does not know).
  void SetEncoding(GrpcEncoding encoding, std::string name);

  void OnData(const uint8_t* data, size_t len);
  // The client ended its side; false when it did so inside a message (refused).
  bool OnRemoteClose();
  // Takes the first complete message off (HasMessage); TakeHeld then makes
  // room for the next.
  Message Pop();
  void TakeHeld();
  // Nothing more is read: what is held is acknowledged, what is reserved given back.
  void Drop();

  bool HasMessage() const { return !ready_.empty(); }
  size_t Waiting() const { return ready_.size(); }
  // Messages complete so far.
  size_t Messages() const { return messages_; }
  bool RemoteClosed() const { return remote_closed_; }
  bool Dropped() const { return dropped_; }
  // Bytes received but not yet acknowledged.
  size_t Unconsumed() const { return held_.size() - held_pos_; }
  // Nothing received is part of a message still incomplete.
  bool BetweenMessages() const { return !in_message_ && prefix_len_ == 0 && Unconsumed() == 0; }
  // The client ended its side, and every message it sent is complete.
  bool AllIn() const { return remote_closed_ && BetweenMessages(); }

 private:
  // Takes bytes into messages while no complete message waits; gives how many.
  size_t Take(const uint8_t* data, size_t len);
  bool Truncated() const;
  bool BeginMessage();
  void EndMessage();

  Host& host_;
  const size_t max_message_;
  GrpcEncoding encoding_ = GrpcEncoding::Identity;
  std::string unknown_encoding_;  // its name, for GrpcEncoding::Unknown
  std::string held_;              // received, not yet acknowledged
  size_t held_pos_ = 0;
  unsigned char prefix_[kGrpcPrefixBytes] = {};
  size_t prefix_len_ = 0;
  bool in_message_ = false;
  bool compressed_ = false;
  size_t need_ = 0;  // bytes still missing from the current message
  std::vector<grpc::Slice> parts_;
  size_t message_reserved_ = 0;
  std::deque<Message> ready_;  // complete, not yet taken
  size_t messages_ = 0;
  bool remote_closed_ = false;
  bool dropped_ = false;
};

}  // namespace fendal::net
