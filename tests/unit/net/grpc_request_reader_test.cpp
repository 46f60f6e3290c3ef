// The request reader of a gRPC stream: messages cut from DATA as it comes,
// flow control that holds the client back while a message waits, the
// refusals of the wire, and every reserved byte given back.
#include "net/grpc_request_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace fendal::net {
namespace {

// Refuses as the stream does: the reader's input is dropped.
struct FakeHost : GrpcRequestReader::Host {
  GrpcRequestReader* reader = nullptr;
  size_t acknowledged = 0, reserved = 0, budget = std::numeric_limits<size_t>::max();
  std::optional<grpc::Status> refused;
  int messages = 0;
  void Acknowledge(size_t n) override { acknowledged += n; }
  bool Reserve(size_t n) override {
    if (reserved + n > budget) return false;
    reserved += n;
    return true;
  }
  void Unreserve(size_t n) override { reserved -= n; }
  void Refuse(grpc::Status status) override {
    if (!refused) refused = status;
    reader->Drop();
  }
  void OnMessage() override { ++messages; }
};

struct Fixture {
  explicit Fixture(size_t max_message = 1000) : reader(host, max_message) { host.reader = &reader; }
  void Send(const std::string& bytes) { reader.OnData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
  std::string PopText() {
    GrpcRequestReader::Message m = reader.Pop();
    host.Unreserve(m.reserved);
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(m.buffer.Dump(&slices).ok());
    std::string out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
  }
  FakeHost host;
  GrpcRequestReader reader;
};

std::string Frame(const std::string& bytes, uint8_t flags = 0) {
  std::string out(kGrpcPrefixBytes, '\0');
  WriteGrpcPrefix(out.data(), bytes.size());
  out[0] = static_cast<char>(flags);
  return out + bytes;
}

std::string Deflate(const std::string& bytes) {
  uLongf n = compressBound(bytes.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(bytes.data()),
                      bytes.size(), Z_DEFAULT_COMPRESSION),
            Z_OK);
  out.resize(n);
  return out;
}

TEST(GrpcRequestReader, WaitingMessageHoldsTheClientBack) {
  Fixture f;
  const std::string first = Frame("hello"), second = Frame("world!"), third = Frame("");
  // Cut anywhere, the prefix too.
  f.Send(first.substr(0, 3));
  f.Send(first.substr(3));
  ASSERT_TRUE(f.reader.HasMessage());
  EXPECT_EQ(f.host.acknowledged, first.size());
  EXPECT_EQ(f.host.reserved, 5u);  // the declared length, before any of it was kept
  // While it waits, what follows is held, unacknowledged.
  f.Send(second + third);
  EXPECT_EQ(f.host.acknowledged, first.size());
  EXPECT_EQ(f.reader.Unconsumed(), second.size() + third.size());
  EXPECT_EQ(f.reader.Waiting(), 1u);
  EXPECT_EQ(f.PopText(), "hello");
  f.reader.TakeHeld();
  EXPECT_EQ(f.host.acknowledged, first.size() + second.size());
  EXPECT_EQ(f.PopText(), "world!");
  f.reader.TakeHeld();
  EXPECT_EQ(f.PopText(), "");
  EXPECT_TRUE(f.reader.OnRemoteClose());
  EXPECT_TRUE(f.reader.AllIn());
  EXPECT_EQ(f.reader.Messages(), 3u);
  EXPECT_EQ(f.host.messages, 3);
  EXPECT_EQ(f.host.acknowledged, first.size() + second.size() + third.size());
  EXPECT_EQ(f.host.reserved, 0u);
  EXPECT_FALSE(f.host.refused);
}

TEST(GrpcRequestReader, DropAcknowledgesAndGivesBackEverything) {
  Fixture f;
  const std::string bytes = Frame("abc") + Frame("defg") + Frame("hijkl").substr(0, 7);
  f.Send(bytes);
  f.reader.Drop();
  EXPECT_EQ(f.host.acknowledged, bytes.size());
  EXPECT_EQ(f.host.reserved, 0u);
  EXPECT_FALSE(f.reader.HasMessage());
  f.Send("more");  // after a drop, acknowledged as it comes
  EXPECT_EQ(f.host.acknowledged, bytes.size() + 4);
}

TEST(GrpcRequestReader, InflatesCompressedMessages) {
  const std::string text(3000, 'z');
  Fixture small(5000);
  small.reader.SetEncoding(GrpcEncoding::Deflate, "deflate");
  small.Send(Frame(Deflate(text), 1) + Frame("plain"));
  EXPECT_EQ(small.PopText(), text);
  small.reader.TakeHeld();
  EXPECT_EQ(small.PopText(), "plain");
  EXPECT_EQ(small.host.reserved, 0u);
  Fixture f(1000);  // the text inflates past this limit
  f.reader.SetEncoding(GrpcEncoding::Deflate, "deflate");
  f.Send(Frame(Deflate(text), 1));
  ASSERT_TRUE(f.host.refused);
  EXPECT_EQ(f.host.refused->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(f.host.refused->error_message(), "Compressed message does not inflate within the receive limit");
  EXPECT_EQ(f.host.reserved, 0u);
}

TEST(GrpcRequestReader, Refusals) {
  // When the client ends its side: not at all, before the reader took in what
  // it held (a message was waiting), or after.
  enum Close { kOpen, kBeforeTake, kAfterTake };
  struct Case {
    const char* name;
    GrpcEncoding encoding;
    std::string encoding_name;
    std::string bytes;
    size_t budget;
    Close close;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"flags", GrpcEncoding::Identity, "", Frame("a", 2), 1 << 20, kOpen, grpc::StatusCode::INTERNAL,
       "invalid message flags"},
      {"compressed without encoding", GrpcEncoding::Identity, "", Frame("a", 1), 1 << 20, kOpen,
       grpc::StatusCode::INTERNAL, "compressed message without grpc-encoding"},
      {"unknown encoding", GrpcEncoding::Unknown, "snappy", Frame("a", 1), 1 << 20, kOpen,
       grpc::StatusCode::UNIMPLEMENTED, "Compression algorithm 'snappy' is not supported"},
      {"past the limit", GrpcEncoding::Identity, "", Frame(std::string(1001, 'x')).substr(0, 5), 1 << 20, kOpen,
       grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (1001 vs. 1000)"},
      {"no room", GrpcEncoding::Identity, "", Frame("abcdef"), 5, kOpen, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "Too many large messages in progress; try again later"},
      {"corrupt", GrpcEncoding::Gzip, "gzip", Frame("not gzip", 1), 1 << 20, kOpen, grpc::StatusCode::INTERNAL,
       "Compressed message does not inflate"},
      {"ends inside a message", GrpcEncoding::Identity, "", Frame("abcdef").substr(0, 8), 1 << 20, kBeforeTake,
       grpc::StatusCode::INTERNAL, "the request ended inside a message"},
      {"ends inside a prefix", GrpcEncoding::Identity, "", std::string("\0\0", 2), 1 << 20, kAfterTake,
       grpc::StatusCode::INTERNAL, "the request ended inside a message"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.host.budget = c.budget;
    f.reader.SetEncoding(c.encoding, c.encoding_name);
    // Past a message that waits: the refusal comes as the reader takes in
    // what it held (an unknown encoding, too, matters only to a compressed
    // message).
    f.Send(Frame("ok") + c.bytes);
    EXPECT_FALSE(f.host.refused) << c.name;
    if (c.close == kBeforeTake) {
      EXPECT_TRUE(f.reader.OnRemoteClose()) << c.name;
    }
    EXPECT_EQ(f.PopText(), "ok") << c.name;
    f.reader.TakeHeld();
    if (c.close == kAfterTake) {
      EXPECT_FALSE(f.reader.OnRemoteClose()) << c.name;
    }
    ASSERT_TRUE(f.host.refused) << c.name;
    EXPECT_EQ(f.host.refused->error_code(), c.code) << c.name;
    EXPECT_EQ(f.host.refused->error_message(), c.message) << c.name;
    EXPECT_EQ(f.host.acknowledged, 7 + c.bytes.size()) << c.name;
    EXPECT_EQ(f.host.reserved, 0u) << c.name;
  }
}

}  // namespace
}  // namespace fendal::net
