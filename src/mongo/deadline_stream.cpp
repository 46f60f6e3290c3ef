#include "mongo/deadline_stream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "mongo/handles.h"

// libmongoc's default connection maker: exported, though its public headers
// do not declare it.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                  const mongoc_host_list_t* host, void* user_data,
                                                                  bson_error_t* error);

namespace fendal::mongo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// None of libmongoc's stream types, so nothing there takes it for one of its own.
constexpr int kDeadlineStreamType = 0x4644;
constexpr size_t kReadBuffer = 16 * 1024;

// Wraps the stream libmongoc made for a connection. Reads bypass that
// stream's buffer (empty, since nothing has read through it) and go to the
// socket or TLS stream beneath it a byte count of one at a time, in slices:
// a slice that ends without bytes loses nothing, so the wait can go on, or
// end when the holder is done. (Asking the stream beneath for more than one
// byte would drop what it had read when its time ran out.)
struct DeadlineStream {
  mongoc_stream_t vtable;  // first: libmongoc's pointer is this object's
  mongoc_stream_t* inner;  // owned
  mongoc_stream_t* base;   // the stream beneath inner's buffer
  ClientHolder* holder;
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

ssize_t Fail(DeadlineStream* d, bool timed_out) {
  d->timed_out = timed_out;
  if (timed_out) errno = ETIMEDOUT;
  return -1;
}

ssize_t Readv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes, int32_t timeout_msec) {
  DeadlineStream* d = Self(s);
  d->timed_out = false;
  size_t want = 0;
  for (size_t i = 0; i < iovcnt; ++i) want += iov[i].iov_len;
  size_t got = 0, cur = 0, off = 0;
  auto take = [&] {
    while (d->pos < d->len && cur < iovcnt) {
      size_t n = std::min(d->len - d->pos, iov[cur].iov_len - off);
      std::memcpy(static_cast<char*>(iov[cur].iov_base) + off, d->buffer + d->pos, n);
      d->pos += n;
      off += n;
      got += n;
      if (off == iov[cur].iov_len) {
        ++cur;
        off = 0;
      }
    }
  };
  take();
  const auto own_end = timeout_msec < 0 ? Clock::time_point::max() : Clock::now() + milliseconds(timeout_msec);
  bool tried = false;
  while (got < min_bytes || (got == 0 && want > 0)) {
    if (d->holder->ctx.Err()) return Fail(d, true);
    const auto now = Clock::now();
    if (tried && now >= own_end) return Fail(d, true);
    tried = true;
    int64_t slice = kCancellationCheckMs;
    if (own_end != Clock::time_point::max())
      slice = std::min<int64_t>(slice, std::chrono::ceil<milliseconds>(own_end - now).count());
    if (int64_t left = LeftMs(d->holder->ctx); left >= 0) slice = std::min(slice, left);
    slice = std::max<int64_t>(slice, 0);
    mongoc_iovec_t into{};
    into.iov_base = d->buffer;
    into.iov_len = kReadBuffer;
    errno = 0;
    const ssize_t n = mongoc_stream_readv(d->base, &into, 1, 1, static_cast<int32_t>(slice));
    if (n > 0) {
      d->pos = 0;
      d->len = static_cast<size_t>(n);
      take();
      continue;
    }
    // A slice that ran out; a closed or failed connection answers at once.
    const bool waited = Clock::now() - now >= milliseconds(slice / 2);
    if ((errno == ETIMEDOUT || errno == EAGAIN || errno == EWOULDBLOCK) && waited) continue;
    if (errno == 0 || errno == ETIMEDOUT || errno == EAGAIN || errno == EWOULDBLOCK) errno = ECONNRESET;
    return Fail(d, false);
  }
  return static_cast<ssize_t>(got);
}

ssize_t Writev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  DeadlineStream* d = Self(s);
  d->timed_out = false;
  if (d->holder->ctx.Err()) return Fail(d, true);
  const ssize_t n = mongoc_stream_writev(d->base, iov, iovcnt, Limit(timeout_msec, d->holder->ctx));
  if (n < 0) d->timed_out = mongoc_stream_timed_out(d->base);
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
  if (holder->ctx.Err()) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "no time left to connect to %s",
                   host->host_and_port);
    return nullptr;
  }
  // The connect and the TLS handshake take the location's connect time-out
  // from the location: a copy gives them no more than the time left.
  Uri limited;
  const int32_t connect =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_DEFAULT_CONNECTTIMEOUTMS);
  if (int32_t left = Limit(connect > 0 ? connect : -1, holder->ctx); left >= 0 && left != connect) {
    limited = Uri(mongoc_uri_copy(uri));
    mongoc_uri_set_option_as_int32(limited.get(), MONGOC_URI_CONNECTTIMEOUTMS, std::max(left, 1));
  }
  mongoc_stream_t* inner =
      mongoc_client_default_stream_initiator(limited ? limited.get() : uri, host, holder->client, error);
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
  return &d->vtable;
}

}  // namespace

void BindConnections(ClientHolder* holder) { mongoc_client_set_stream_initiator(holder->client, Initiate, holder); }

}  // namespace fendal::mongo
