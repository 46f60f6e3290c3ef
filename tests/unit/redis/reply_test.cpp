// The replies the RESP reader makes from a connection's bytes: every shape,
// whether its bytes come at once or one by one, and the reader's failures.
#include "redis/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/socket.h"

namespace fendal::redis {
namespace {

using Type = Reply::Type;

Reply Text(Type type, std::string s) {
  Reply r;
  r.type = type;
  r.str = std::move(s);
  return r;
}
Reply Integer(long long v) {
  Reply r;
  r.type = Type::kInteger;
  r.integer = v;
  return r;
}
Reply Nil() { return Reply{}; }
Reply Array(std::vector<Reply> elements) {
  Reply r;
  r.type = Type::kArray;
  r.elements = std::move(elements);
  return r;
}

void ExpectSame(const Reply& got, const Reply& want, const std::string& where) {
  ASSERT_EQ(static_cast<int>(got.type), static_cast<int>(want.type)) << where;
  EXPECT_EQ(got.str, want.str) << where;
  EXPECT_EQ(got.integer, want.type == Type::kInteger ? want.integer : got.integer) << where;
  ASSERT_EQ(got.elements.size(), want.elements.size()) << where;
  for (size_t i = 0; i < want.elements.size(); ++i)
    ExpectSame(got.elements[i], want.elements[i], where + "[" + std::to_string(i) + "]");
}

// The replies of `bytes`, fed whole or one byte at a time.
std::vector<Reply> ReadAll(const std::string& bytes, bool bytewise) {
  ReplyReader reader;
  std::vector<Reply> out;
  auto drain = [&] {
    for (;;) {
      auto next = reader.Next();
      EXPECT_TRUE(next.ok()) << next.error().Text();
      if (!next.ok() || !*next) return;
      out.push_back(std::move(**next));
    }
  };
  if (bytewise) {
    for (char c : bytes) {
      reader.Feed(&c, 1);
      drain();
    }
  } else {
    reader.Feed(bytes.data(), bytes.size());
    drain();
  }
  return out;
}

TEST(ReplyReader, EveryShapeWholeOrInPieces) {
  // An array longer than the room the reader makes ahead, with nested arrays
  // after that point.
  std::string long_bytes = "*1500\r\n";
  std::vector<Reply> long_elements;
  for (int i = 0; i < 1498; ++i) {
    long_bytes += "$" + std::to_string(std::to_string(i).size()) + "\r\n" + std::to_string(i) + "\r\n";
    long_elements.push_back(Text(Type::kString, std::to_string(i)));
  }
  long_bytes += "*2\r\n:7\r\n*1\r\n$1\r\nz\r\n*0\r\n";
  long_elements.push_back(Array({Integer(7), Array({Text(Type::kString, "z")})}));
  long_elements.push_back(Array({}));

  const struct {
    const char* name;
    std::string bytes;
    Reply want;
  } cases[] = {
      {"status", "+OK\r\n", Text(Type::kStatus, "OK")},
      {"error", "-ERR wrong number of arguments\r\n", Text(Type::kError, "ERR wrong number of arguments")},
      {"integer", ":-42\r\n", Integer(-42)},
      {"bulk text with NUL and CRLF", std::string("$6\r\na\0b\r\nc\r\n", 12), Text(Type::kString, std::string("a\0b\r\nc", 6))},
      {"empty text", "$0\r\n\r\n", Text(Type::kString, "")},
      {"nil text", "$-1\r\n", Nil()},
      {"nil array", "*-1\r\n", Nil()},
      {"empty array", "*0\r\n", Array({})},
      {"transaction",
       "*3\r\n$1\r\na\r\n*3\r\n:1\r\n$-1\r\n-WRONGTYPE x\r\n+QUEUED\r\n",
       Array({Text(Type::kString, "a"), Array({Integer(1), Nil(), Text(Type::kError, "WRONGTYPE x")}),
              Text(Type::kStatus, "QUEUED")})},
      {"long array", long_bytes, Array(long_elements)},
  };
  for (const auto& c : cases)
    for (bool bytewise : {false, true}) {
      const std::string where = std::string(c.name) + (bytewise ? ", byte by byte" : ", whole");
      // Each reply twice in a row: the second starts where the first ended.
      const std::vector<Reply> got = ReadAll(c.bytes + c.bytes, bytewise);
      ASSERT_EQ(got.size(), 2u) << where;
      ExpectSame(got[0], c.want, where);
      ExpectSame(got[1], c.want, where + ", second");
    }
}

TEST(ReplyReader, ProtocolErrorsAndAnnouncedCounts) {
  ReplyReader broken;
  broken.Feed("?what\r\n", 7);
  auto failed = broken.Next();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(IsNetworkError(failed.error()));
  EXPECT_EQ(failed.error().Text().rfind("redis: protocol error: ", 0), 0u) << failed.error().Text();
  // Out of step for good, whatever comes after.
  broken.Feed("+OK\r\n", 5);
  EXPECT_FALSE(broken.Next().ok());

  // A count announced far beyond what arrives is waited for, not made room for.
  ReplyReader waiting;
  const std::string announced = "*2147483647\r\n:1\r\n$2\r\nab\r\n";
  waiting.Feed(announced.data(), announced.size());
  auto next = waiting.Next();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_FALSE(next->has_value());

  // An error part way through an array frees what was read of it.
  ReplyReader partial;
  const std::string bad = "*3\r\n$1\r\na\r\n*2\r\n:1\r\n!x\r\n";
  partial.Feed(bad.data(), bad.size());
  EXPECT_FALSE(partial.Next().ok());
}

}  // namespace
}  // namespace fendal::redis
