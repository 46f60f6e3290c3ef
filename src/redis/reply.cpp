#include "redis/reply.h"

#include <hiredis/hiredis.h>

namespace fendal::redis {

const Error ErrServer = Error::New("redis server error");

Error ServerError(std::string text) { return Error::Wrap(ErrServer, std::move(text)); }

bool HasServerPrefix(const Error& err, std::string_view prefix) {
  return IsServerError(err) && std::string_view(err.Text()).substr(0, prefix.size()) == prefix;
}

std::vector<std::string> Reply::Strings() const {
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const Reply& e : elements)
    if (e.type == Type::kString || e.type == Type::kStatus) out.push_back(e.str);
  return out;
}

Reply Reply::From(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING: out.type = Type::kString; break;
    case REDIS_REPLY_ARRAY: out.type = Type::kArray; break;
    case REDIS_REPLY_INTEGER: out.type = Type::kInteger; break;
    case REDIS_REPLY_STATUS: out.type = Type::kStatus; break;
    case REDIS_REPLY_ERROR: out.type = Type::kError; break;
    default: out.type = Type::kNil; break;
  }
  if (r.type == REDIS_REPLY_STRING || r.type == REDIS_REPLY_STATUS || r.type == REDIS_REPLY_ERROR)
    out.str.assign(r.str, r.len);
  out.integer = r.integer;
  if (r.type == REDIS_REPLY_ARRAY) {
    out.elements.reserve(r.elements);
    for (size_t i = 0; i < r.elements; ++i) out.elements.push_back(From(*r.element[i]));
  }
  return out;
}

}  // namespace fendal::redis
