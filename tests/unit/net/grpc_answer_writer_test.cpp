// The answer side of a gRPC stream: what the client reads for each shape of
// answer (a message and its status, a status alone, metadata both ways, a
// stream of messages), nothing after the status, the bytes held on the
// connection given back as the client reads and when the stream closes.
#include "net/grpc_answer_writer.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace fendal::net {
namespace {

struct FakeHost : GrpcAnswerWriter::Host {
  size_t reserved = 0, budget = std::numeric_limits<size_t>::max(), taken = 0;
  bool ReserveAnswer(size_t n) override {
    if (reserved + n > budget) return false;
    reserved += n;
    return true;
  }
  void UnreserveAnswer(size_t n) override { reserved -= n; }
  void Taken(size_t n) override { taken += n; }
};

struct FakeSink : StreamSink {
  struct Submitted {
    HeaderList headers;
    bool with_body = false;
  };
  std::vector<Submitted> responses;
  std::optional<HeaderList> trailers;
  int resumes = 0;
  void Consume(int32_t, size_t) override {}
  void SubmitResponse(int32_t, const HeaderList& headers, bool with_body) override {
    responses.push_back({headers, with_body});
  }
  void ResumeData(int32_t) override { ++resumes; }
  void SubmitTrailers(int32_t, const HeaderList& t) override { trailers = t; }
  void ConfirmEnd(int32_t) override {}
};

struct Fixture {
  Fixture() : writer(host, &sink, 1) {}
  // Reads the body as nghttp2 does, `window` bytes at a time, until the data
  // source defers or ends.
  // One read of at most `n` bytes of the body.
  std::string ProvideOnce(size_t n) {
    std::string buf(n, '\0');
    uint32_t flags = 0;
    ssize_t got = writer.Provide(reinterpret_cast<uint8_t*>(buf.data()), buf.size(), &flags);
    EXPECT_GE(got, 0);
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buf;
  }
  std::string Drain(size_t window = 1 << 20) {
    std::string body;
    for (;;) {
      std::string buf(window, '\0');
      uint32_t flags = 0;
      ssize_t n = writer.Provide(reinterpret_cast<uint8_t*>(buf.data()), buf.size(), &flags);
      if (n == NGHTTP2_ERR_DEFERRED) return body;
      body.append(buf, 0, static_cast<size_t>(n));
      if (flags & NGHTTP2_DATA_FLAG_EOF) {
        EXPECT_TRUE(flags & NGHTTP2_DATA_FLAG_NO_END_STREAM);  // the trailers end the stream
        ended = true;
        return body;
      }
    }
  }
  FakeHost host;
  FakeSink sink;
  GrpcAnswerWriter writer;
  bool ended = false;
};

std::string Framed(const std::string& bytes) {
  std::string framed(kGrpcPrefixBytes, '\0');
  framed += bytes;
  FillGrpcPrefix(framed);
  return framed;
}

std::optional<std::string> Field(const HeaderList& fields, const std::string& name) {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return std::nullopt;
}

TEST(GrpcAnswerWriter, EachShapeOfAnswerReadsAsGrpcSendsIt) {
  struct Case {
    const char* name;
    std::function<void(GrpcAnswerWriter&)> answer;
    bool trailers_only;
    std::string body;
    std::string status;
    std::vector<std::pair<std::string, std::string>> in_headers, in_trailers;
  } cases[] = {
      {"a message, then its status",
       [](GrpcAnswerWriter& w) {
         w.Append(Framed("reply"));
         w.Finish(grpc::Status::OK);
       },
       false, Framed("reply"), "0", {{"content-type", "application/grpc"}}, {}},
      {"a status alone",
       [](GrpcAnswerWriter& w) { w.Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such device")); },
       true, "", "5", {{":status", "200"}, {"grpc-message", "no such device"}}, {}},
      {"the server's metadata both ways, no message",
       [](GrpcAnswerWriter& w) {
         w.Finish(grpc::Status(grpc::StatusCode::INTERNAL, "failed"), {{"x-after", "t"}}, {{"x-before", "i"}});
       },
       false, "", "13", {{"x-before", "i"}}, {{"x-after", "t"}, {"grpc-message", "failed"}}},
      {"a stream of messages",
       [](GrpcAnswerWriter& w) {
         w.Open({{"x-before", "i"}});
         w.Append(Framed("one"));
         w.Append(Framed("two"));
         w.Finish(grpc::Status::OK, {{"x-after", "t"}});
       },
       false, Framed("one") + Framed("two"), "0", {{"x-before", "i"}}, {{"x-after", "t"}}},
      {"nothing after the status",
       [](GrpcAnswerWriter& w) {
         w.Open();
         w.Append(Framed("one"));
         w.Finish(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
         w.Append(Framed("late"));
         w.Finish(grpc::Status::OK);
       },
       false, Framed("one"), "4", {}, {}},
      {"a refusal before anything went", [](GrpcAnswerWriter& w) {
         w.Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many streams open; try again later"));
         w.Open();
         w.Append(Framed("late"));
       },
       true, "", "8", {}, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.answer(f.writer);
    ASSERT_EQ(f.sink.responses.size(), 1u) << c.name;
    const auto& response = f.sink.responses[0];
    EXPECT_EQ(response.with_body, !c.trailers_only) << c.name;
    EXPECT_EQ(Field(response.headers, "grpc-status").has_value(), c.trailers_only) << c.name;
    if (!c.trailers_only) {
      EXPECT_EQ(f.Drain(), c.body) << c.name;
      EXPECT_TRUE(f.ended) << c.name;
      ASSERT_TRUE(f.sink.trailers) << c.name;
    }
    const HeaderList& trailers = c.trailers_only ? response.headers : *f.sink.trailers;
    EXPECT_EQ(Field(trailers, "grpc-status"), c.status) << c.name;
    for (const auto& [name, value] : c.in_headers) EXPECT_EQ(Field(response.headers, name), value) << c.name;
    for (const auto& [name, value] : c.in_trailers) EXPECT_EQ(Field(trailers, name), value) << c.name;
    EXPECT_FALSE(f.writer.HasOutput()) << c.name;
    EXPECT_EQ(f.writer.state(), GrpcAnswerWriter::State::kDone) << c.name;
  }
}

TEST(GrpcAnswerWriter, AStreamResumesAsMessagesComeAndWaitsForTheClientsWindow) {
  Fixture f;
  EXPECT_FALSE(f.writer.HasOutput());
  f.writer.Open();
  EXPECT_EQ(f.Drain(), "");  // nothing yet: the data source defers
  EXPECT_FALSE(f.writer.HasOutput());
  f.writer.Append(Framed("first"));
  EXPECT_EQ(f.sink.resumes, 1);
  EXPECT_TRUE(f.writer.HasOutput());
  EXPECT_EQ(f.Drain(4), Framed("first"));  // a small window: in pieces, in order
  EXPECT_FALSE(f.ended);
  // A message behind one half read goes behind what is left of it.
  f.writer.Append(Framed("second"));
  EXPECT_EQ(f.ProvideOnce(3), Framed("second").substr(0, 3));
  f.writer.Append(Framed("third"));
  f.writer.Finish(grpc::Status::OK);
  EXPECT_TRUE(f.writer.HasOutput());  // the trailers wait for the window too
  EXPECT_EQ(f.Drain(), (Framed("second") + Framed("third")).substr(3));
  EXPECT_TRUE(f.ended);
  EXPECT_FALSE(f.writer.HasOutput());
  EXPECT_EQ(f.host.taken, Framed("first").size() + Framed("second").size() + Framed("third").size());
}

TEST(GrpcAnswerWriter, HeldBytesGoBackAsTheClientReadsAndWhenTheStreamCloses) {
  Fixture f;
  f.host.budget = 100;
  const std::string reply = Framed(std::string(40, 'r'));
  ASSERT_TRUE(f.writer.Hold(40));
  EXPECT_FALSE(f.writer.Hold(61));  // all or nothing
  EXPECT_EQ(f.host.reserved, 40u);
  f.writer.Append(reply);
  f.writer.Finish(grpc::Status::OK);
  EXPECT_EQ(f.ProvideOnce(20), reply.substr(0, 20));
  EXPECT_EQ(f.host.reserved, 20u);  // what left, the held bytes first
  EXPECT_EQ(f.Drain(), reply.substr(20));
  EXPECT_EQ(f.host.reserved, 0u);

  // A stream that closes with its answer unread lets go of it at once, and
  // is sent nothing more.
  Fixture g;
  g.host.budget = 1 << 20;
  g.writer.Open();
  ASSERT_TRUE(g.writer.Hold(1000));
  g.writer.Append(Framed(std::string(1000, 'x')));
  g.writer.Close();
  EXPECT_EQ(g.host.reserved, 0u);
  EXPECT_EQ(g.writer.Pending(), 0u);
  EXPECT_EQ(g.writer.Sink(), nullptr);
  EXPECT_TRUE(g.writer.Answered());
  g.writer.Append(Framed("late"));
  g.writer.Finish(grpc::Status::OK);
  EXPECT_EQ(g.sink.responses.size(), 1u);
  EXPECT_EQ(g.sink.resumes, 1);
  EXPECT_FALSE(g.sink.trailers);
}

TEST(GrpcAnswerWriter, AnHttpStatusEndsTheAnswer) {
  Fixture f;
  f.writer.RespondHttp(415);
  f.writer.Finish(grpc::Status::OK);
  ASSERT_EQ(f.sink.responses.size(), 1u);
  EXPECT_EQ(f.sink.responses[0].headers, (HeaderList{{":status", "415"}}));
  EXPECT_FALSE(f.sink.responses[0].with_body);
  EXPECT_TRUE(f.writer.Answered());
}

}  // namespace
}  // namespace fendal::net
