#include "mongo/deadline_stream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/before_blocking.h"

// libmongoc's default connection maker: exported, though its public headers
// do not declare it.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                  const mongoc_host_list_t* host, void* user_data,
                                                                  bson_error_t* error);

namespace fendal::mongo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longer than a handshake takes with a server that answers.
constexpr auto kHandshakeGrace = std::chrono::seconds(1);
// None of libmongoc's stream types, so nothing there takes it for one of its own.
constexpr int kDeadlineStreamType = 0x4644;
constexpr size_t kReadBuffer = 16 * 1024;
// What a write may hold without waiting for the server to read: the least
// send buffer Linux gives a connection.
constexpr size_t kWritesThatFit = 16 * 1024;

// Wraps the stream libmongoc made for a connection. Reads bypass that
// stream's buffer (empty, since nothing has read through it) and go to the
// socket or TLS stream beneath it, asking for at least one byte at a time,
// in slices: a slice that ends without bytes loses nothing, so the wait can
// go on, or end when the holder is done. (Asking the stream beneath for more
// would drop what it had read when its time ran out.)
//
// The connection's handshake (hello and authentication) is bounded by the
// location's connect time-out (libmongoc would give it the socket time-out,
// minutes by default), and by the holder only once it has taken longer than
// any server that answers takes: libmongoc takes a failed handshake for an
// unreachable server and makes every request wait for it, so a request that
// ends just then must not cut one short.
struct DeadlineStream {
  mongoc_stream_t vtable;  // first: libmongoc's pointer is this object's
  mongoc_stream_t* inner;  // owned
  mongoc_stream_t* base;   // the stream beneath inner's buffer
  ClientHolder* holder;
  char server[BSON_HOST_NAME_MAX + 7];  // host:port
  int32_t connect_ms;
  bool handshaking;  // until the first command that is not part of it
  Clock::time_point made;
  bool timed_out;
  size_t pos, len;  // of what buffer holds and nobody has read yet
  uint8_t buffer[kReadBuffer];
};

DeadlineStream* Self(mongoc_stream_t* s) { return reinterpret_cast<DeadlineStream*>(s); }

// Milliseconds left before the context's deadline, rounded up; -1 without one.
int64_t LeftMs(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return -1;
  auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
  return std::max<int64_t>(left, 0);
}

// The driver's time limit (negative: none) cut to what the context leaves.
int32_t Limit(int32_t timeout_msec, const Context& ctx) {
  const int64_t left = LeftMs(ctx);
  if (left < 0) return timeout_msec;
  if (timeout_msec < 0 || left < timeout_msec) return static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
  return timeout_msec;
}

// The name of the command a message carries (the first key of its body),
// from the leading bytes of an OP_MSG or OP_QUERY; empty for anything else.
std::string_view CommandName(const mongoc_iovec_t* iov, size_t iovcnt, char (&head)[256]) {
  size_t n = 0;
  for (size_t i = 0; i < iovcnt && n < sizeof head; ++i) {
    size_t k = std::min(iov[i].iov_len, sizeof head - n);
    std::memcpy(head + n, iov[i].iov_base, k);
    n += k;
  }
  auto int32_at = [&](size_t at) {
    int32_t v = 0;
    std::memcpy(&v, head + at, sizeof v);
    return v;
  };
  auto cstring_end = [&](size_t at) {
    const void* nul = at < n ? std::memchr(head + at, 0, n - at) : nullptr;
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - head) : n;
  };
  constexpr int32_t kOpMsg = 2013, kOpQuery = 2004;
  if (n < 16) return {};
  size_t at = 16 + 4;  // the header, the flags
  if (int32_at(12) == kOpMsg) {
    if (at >= n || head[at] != 0) return {};  // the body section comes first
    at += 1;
  } else if (int32_at(12) == kOpQuery) {
    at = cstring_end(at) + 1 + 8;  // the collection's name, skip and count
  } else {
    return {};
  }
  at += 4 + 1;  // the document's length, the first element's type
  const size_t end = cstring_end(at);
  if (end >= n) return {};
  return std::string_view(head + at, end - at);
}

// Whether the client's monitor has found the connection's server unreachable
// (it answered no check in time): then the reads waiting on it end, as the
// drivers interrupt the connections in use when a check times out.
bool ServerUnreachable(const DeadlineStream* d) {
  size_t n = 0;
  mongoc_server_description_t** servers = mongoc_client_get_server_descriptions(d->holder->client, &n);
  bool unreachable = false;
  for (size_t i = 0; i < n; ++i)
    if (std::strcmp(mongoc_server_description_host(servers[i])->host_and_port, d->server) == 0)
      unreachable = std::strcmp(mongoc_server_description_type(servers[i]), "Unknown") == 0;
  mongoc_server_descriptions_destroy_all(servers, n);
  return unreachable;
}

bool PartOfHandshake(std::string_view command) {
  for (std::string_view name : {"hello", "isMaster", "ismaster", "saslStart", "saslContinue", "authenticate", "getnonce"})
    if (command == name) return true;
  return false;
}

int32_t HandshakeLimit(const DeadlineStream* d, int32_t timeout_msec) {
  if (d->connect_ms <= 0) return timeout_msec;
  return timeout_msec < 0 ? d->connect_ms : std::min(timeout_msec, d->connect_ms);
}

// A failure after the handshake is reported as a time-out whatever its
// cause, since libmongoc takes any other for an unreachable server: the
// retry it runs at once would then wait for a server in libmongoc's own
// selection, which nothing ends early. The retry's new connection tells
// whether the server is there.
ssize_t Fail(DeadlineStream* d, int error) {
  d->timed_out = !d->handshaking;
  errno = error;
  return -1;
}

// Whether the holder's end ends the connection's waits now.
bool HolderDone(const DeadlineStream* d) {
  if (d->handshaking && Clock::now() - d->made < kHandshakeGrace) return false;
  return d->holder->ctx.Done();
}

ssize_t Readv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes, int32_t timeout_msec) {
  DeadlineStream* d = Self(s);
  d->timed_out = false;
  if (d->handshaking) timeout_msec = HandshakeLimit(d, timeout_msec);
  size_t want = 0;
  for (size_t i = 0; i < iovcnt; ++i) want += iov[i].iov_len;
  size_t got = 0, cur = 0, off = 0;
  // `n` more bytes are where the caller wants them.
  auto advance = [&](size_t n) {
    off += n;
    got += n;
    if (off == iov[cur].iov_len) {
      ++cur;
      off = 0;
    }
  };
  auto take = [&] {
    while (d->pos < d->len && cur < iovcnt) {
      size_t n = std::min(d->len - d->pos, iov[cur].iov_len - off);
      std::memcpy(static_cast<char*>(iov[cur].iov_base) + off, d->buffer + d->pos, n);
      d->pos += n;
      advance(n);
    }
  };
  take();
  const auto own_end = timeout_msec < 0 ? Clock::time_point::max() : Clock::now() + milliseconds(timeout_msec);
  bool tried = false;
  while (got < min_bytes || (got == 0 && want > 0)) {
    if (HolderDone(d)) return Fail(d, ETIMEDOUT);
    const auto now = Clock::now();
    if (tried && now >= own_end) return Fail(d, ETIMEDOUT);
    tried = true;
    int64_t slice = kCancellationCheckMs;
    if (own_end != Clock::time_point::max())
      slice = std::min<int64_t>(slice, std::chrono::ceil<milliseconds>(own_end - now).count());
    if (int64_t left = LeftMs(d->holder->ctx); left >= 0 && !d->handshaking) slice = std::min(slice, left);
    slice = std::max<int64_t>(slice, 0);
    // A large part still wanted (a reply's body) is read straight where it
    // goes, as much at a time as the socket holds; a small one through the
    // buffer, which keeps what comes after it for the next read. (Here the
    // buffer is empty and a part is still wanted: take() emptied the one or
    // filled the caller's.)
    mongoc_iovec_t into{};
    const bool direct = iov[cur].iov_len - off >= kReadBuffer;
    if (direct) {
      into.iov_base = static_cast<char*>(iov[cur].iov_base) + off;
      into.iov_len = iov[cur].iov_len - off;
    } else {
      into.iov_base = d->buffer;
      into.iov_len = kReadBuffer;
    }
    // The server's answer is a round trip away: a lent thread hands on what
    // it was lent now, with its command already on the way.
    BeforeBlocking();
    errno = 0;
    const ssize_t n = mongoc_stream_readv(d->base, &into, 1, 1, static_cast<int32_t>(slice));
    if (n > 0) {
      if (direct) {
        advance(static_cast<size_t>(n));
      } else {
        d->pos = 0;
        d->len = static_cast<size_t>(n);
        take();
      }
      continue;
    }
    // A slice that ran out; a closed or failed connection answers at once.
    const bool waited = Clock::now() - now >= milliseconds(slice / 2);
    if ((errno == ETIMEDOUT || errno == EAGAIN || errno == EWOULDBLOCK) && waited) {
      if (!d->handshaking && ServerUnreachable(d)) return Fail(d, ETIMEDOUT);
      continue;
    }
    const bool unknown = errno == 0 || errno == ETIMEDOUT || errno == EAGAIN || errno == EWOULDBLOCK;
    return Fail(d, unknown ? ECONNRESET : errno);
  }
  return static_cast<ssize_t>(got);
}

ssize_t Writev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  DeadlineStream* d = Self(s);
  d->timed_out = false;
  if (d->handshaking) {
    char head[256];
    d->handshaking = PartOfHandshake(CommandName(iov, iovcnt, head));
  }
  if (HolderDone(d)) return Fail(d, ETIMEDOUT);
  timeout_msec = d->handshaking ? HandshakeLimit(d, timeout_msec) : Limit(timeout_msec, d->holder->ctx);
  // A command fits the socket's buffer unless it is large; a large one may
  // wait for the server to read.
  size_t bytes = 0;
  for (size_t i = 0; i < iovcnt; ++i) bytes += iov[i].iov_len;
  if (bytes > kWritesThatFit) BeforeBlocking();
  const ssize_t n = mongoc_stream_writev(d->base, iov, iovcnt, timeout_msec);
  if (n < 0) return Fail(d, errno);
  return n;
}

void Destroy(mongoc_stream_t* s) {
  DeadlineStream* d = Self(s);
  mongoc_stream_destroy(d->inner);
  delete d;
}

void Failed(mongoc_stream_t* s) {
  DeadlineStream* d = Self(s);
  mongoc_stream_failed(d->inner);
  delete d;
}

int Close(mongoc_stream_t* s) { return mongoc_stream_close(Self(s)->inner); }
int Flush(mongoc_stream_t* s) { return mongoc_stream_flush(Self(s)->inner); }
int SetSockOpt(mongoc_stream_t* s, int level, int name, void* value, mongoc_socklen_t len) {
  return mongoc_stream_setsockopt(Self(s)->inner, level, name, value, len);
}
mongoc_stream_t* BaseStream(mongoc_stream_t* s) { return Self(s)->inner; }
bool CheckClosed(mongoc_stream_t* s) { return mongoc_stream_check_closed(Self(s)->inner); }
bool TimedOut(mongoc_stream_t* s) { return Self(s)->timed_out; }
bool ShouldRetry(mongoc_stream_t* s) { return mongoc_stream_should_retry(Self(s)->inner); }

mongoc_stream_t* Initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                          bson_error_t* error) {
  auto* holder = static_cast<ClientHolder*>(user_data);
  BeforeBlocking();  // a name look-up, a connect
  // The connect takes the location's connect time-out, whatever the holder
  // has left, for the handshake's reason.
  mongoc_stream_t* inner = mongoc_client_default_stream_initiator(uri, host, holder->client, error);
  if (!inner) return nullptr;
  auto* d = new DeadlineStream{};
  d->vtable.type = kDeadlineStreamType;
  d->vtable.destroy = Destroy;
  d->vtable.failed = Failed;
  d->vtable.close = Close;
  d->vtable.flush = Flush;
  d->vtable.writev = Writev;
  d->vtable.readv = Readv;
  d->vtable.setsockopt = SetSockOpt;
  d->vtable.get_base_stream = BaseStream;
  d->vtable.check_closed = CheckClosed;
  d->vtable.timed_out = TimedOut;
  d->vtable.should_retry = ShouldRetry;
  d->inner = inner;
  // libmongoc's connection is a buffer over TLS over the socket, or over the
  // socket alone: only the buffer is stepped over, never TLS.
  mongoc_stream_t* beneath = mongoc_stream_get_base_stream(inner);
  if (beneath && mongoc_uri_get_tls(uri) && !mongoc_stream_get_base_stream(beneath)) beneath = nullptr;
  d->base = beneath ? beneath : inner;
  d->holder = holder;
  bson_strncpy(d->server, host->host_and_port, sizeof d->server);
  d->connect_ms = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_DEFAULT_CONNECTTIMEOUTMS);
  d->handshaking = true;
  d->made = Clock::now();
  return &d->vtable;
}

}  // namespace

void BindConnections(ClientHolder* holder) { mongoc_client_set_stream_initiator(holder->client, Initiate, holder); }

}  // namespace fendal::mongo
