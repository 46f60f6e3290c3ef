#include "redis/reply.h"

#include <algorithm>
#include <memory>
#include <new>

#include "redis/socket.h"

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

namespace {

// The reader's values are made where they belong: the root on the heap (the
// reader hands it over whole, or frees it after a protocol error), every
// element in the array above it, which the reader fills in order. Room is
// made as elements come, so a count the server announces is never allocated
// ahead of its elements. Nothing may throw through the C reader: a failed
// allocation is its out-of-memory error.
Reply* Slot(const redisReadTask* task, Reply::Type type) noexcept {
  try {
    Reply* r = nullptr;
    if (!task->parent) {
      r = new Reply;
    } else {
      auto& elements = static_cast<Reply*>(task->parent->obj)->elements;
      r = &elements.emplace_back();
    }
    r->type = type;
    return r;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// A value that could not be filled: the reader gets no object for it (its
// out-of-memory error), so a root is freed here; an element stays, empty, in
// the root the reader frees.
void* Abandoned(const redisReadTask* task, Reply* r) {
  if (!task->parent) delete r;
  return nullptr;
}

void* MakeString(const redisReadTask* task, char* str, size_t len) {
  Reply::Type type = Reply::Type::kString;
  if (task->type == REDIS_REPLY_STATUS) type = Reply::Type::kStatus;
  else if (task->type == REDIS_REPLY_ERROR) type = Reply::Type::kError;
  Reply* r = Slot(task, type);
  if (!r) return nullptr;
  try {
    r->str.assign(str, len);
  } catch (const std::bad_alloc&) {
    return Abandoned(task, r);
  }
  return r;
}

void* MakeArray(const redisReadTask* task, int elements) {
  constexpr int kReservedAhead = 1024;
  Reply* r = Slot(task, Reply::Type::kArray);
  if (!r) return nullptr;
  try {
    r->elements.reserve(static_cast<size_t>(std::clamp(elements, 0, kReservedAhead)));
  } catch (const std::bad_alloc&) {
    return Abandoned(task, r);
  }
  return r;
}

void* MakeInteger(const redisReadTask* task, long long value) {
  Reply* r = Slot(task, Reply::Type::kInteger);
  if (r) r->integer = value;
  return r;
}

void* MakeNil(const redisReadTask* task) { return Slot(task, Reply::Type::kNil); }

void FreeRoot(void* reply) { delete static_cast<Reply*>(reply); }

redisReplyObjectFunctions kReplyFunctions = {MakeString, MakeArray, MakeInteger, MakeNil, FreeRoot};

}  // namespace

ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(&kReplyFunctions)) {}

void ReplyReader::Feed(const char* data, size_t len) {
  if (reader_) redisReaderFeed(reader_.get(), data, len);
}

Result<std::optional<Reply>> ReplyReader::Next() {
  if (!reader_) return Error::New("redis: out of memory");
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK)
    return Error::Wrap(ErrNetwork, std::string("redis: protocol error: ") + reader_->errstr);
  if (!raw) return std::optional<Reply>();
  std::unique_ptr<Reply> root(static_cast<Reply*>(raw));
  return std::optional<Reply>(std::move(*root));
}

}  // namespace fendal::redis
