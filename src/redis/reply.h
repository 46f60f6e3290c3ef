#pragma once
// One reply of the server, and the reader that makes replies from the bytes
// of a connection (hiredis's RESP parser, building our replies in place).
#include <hiredis/read.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/handle.h"

namespace fendal::redis {

struct Reply {
  enum class Type { kString, kArray, kInteger, kNil, kStatus, kError };
  Type type = Type::kNil;
  std::string str;  // a bulk string, a status ("OK") or an error text
  long long integer = 0;
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
  // The members of an array reply that are texts, in order (HGETALL,
  // SMEMBERS, ZRANGEBYSCORE).
  std::vector<std::string> Strings() const;
};

// The replies of one connection, in the order their bytes come.
class ReplyReader {
 public:
  ReplyReader();

  // The next bytes received.
  void Feed(const char* data, size_t len);
  // The next whole reply; nullopt while some of its bytes are still to come.
  // A protocol error leaves the reader out of step for good.
  Result<std::optional<Reply>> Next();

 private:
  Handle<redisReader, redisReaderFree> reader_;
};

// Every error the server answers with ("ERR ...", "WRONGTYPE ...",
// "READONLY ...") wraps this one, so callers can tell a refused command from
// a failed connection; its own text is the server's.
extern const Error ErrServer;
Error ServerError(std::string text);
inline bool IsServerError(const Error& err) { return err.Cause().Is(ErrServer); }

// A server error whose text starts with `prefix` ("READONLY ").
bool HasServerPrefix(const Error& err, std::string_view prefix);

}  // namespace fendal::redis
