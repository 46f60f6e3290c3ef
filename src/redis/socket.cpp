/*
 * Connects non-blocking TCP or Unix sockets, optionally runs TLS over them, and moves bytes under
 * a deadline and a cancellable context. Connecting, the handshake, Write and Read share one
 * pattern: try the call, let Wait poll when it would block, then go on. OpenSSL reaches the
 * descriptor through a custom BIO that calls back into the Socket, so plain and encrypted output
 * both pass through Send and its byte count. StartTLS has to come before the first Write or Read
 * that should be encrypted, since those pick their path by whether ssl_ is set.
 */
#include "redis/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "util/before_blocking.h"

namespace fendal::redis {

const Error ErrNetwork = Error::New("network error");
// Wraps ErrNetwork, so it must be defined after it: objects in one file are initialised in order
// of definition.
const Error ErrTimeout = Error::Wrap(ErrNetwork, "i/o timeout");

namespace {

// The longest single poll: a deadline centuries away is no time-out poll takes.
constexpr auto kLongestPoll = std::chrono::hours(1);
// How long a thread lent to a request waits for a reply before it hands on
// what it was lent: a round trip to a server close by and not busy.
constexpr auto kLentGrace = std::chrono::microseconds(100);

Error NetworkError(std::string text) { return Error::Wrap(ErrNetwork, std::move(text)); }

std::string ErrnoText(int errnum) {
  // Null for a number the C library does not know, hence the numeric fallback.
  const char* d = strerrordesc_np(errnum);
  return d ? d : "error " + std::to_string(errnum);
}

// Splits "host:port" and "[v6]:port".
bool SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  // The last colon divides the two, so "[::1]:6379" gives "[::1]" and "6379", and the brackets are
  // then taken off.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return true;
}

bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// OpenSSL flushes the BIO during the handshake and takes anything but success as a failure.
// Nothing is buffered here, so a flush has succeeded at once; other commands answer 0.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int BioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(b, 1);
  return 1;
}

void SetOptions(int fd, bool tcp) {
  if (!tcp) return;
  int on = 1;
  // Without this a small request could be held back until the server acknowledged an earlier one.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Finds a peer that vanished without closing (a subscription may sit idle
  // for hours).
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // In seconds: the first probe goes out after 300 idle seconds, the next ones 15 apart. With a
  // probe count of 9, a vanished peer is noticed after about 300 + 9 * 15 = 435 seconds.
  int idle = 300, interval = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

}  // namespace

Clock::time_point DeadlineAfter(Duration limit) {
  // Zero or less means no limit, expressed as the latest time point so that callers need no
  // special case.
  if (limit <= Duration(0)) return Clock::time_point::max();
  const auto now = Clock::now();
  // A limit of centuries must not wrap around.
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + limit;
}

Result<std::shared_ptr<TlsConfig>> TlsConfig::New() {
  auto config = std::make_shared<TlsConfig>();
  config->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = config->ctx_.get();
  if (!ctx || !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) || !SSL_CTX_set_default_verify_paths(ctx))
    return Error::New("tls: cannot set up the client context");
  // Makes the handshake fail on a certificate chain that does not verify. The name in the
  // certificate is a separate check, set for each connection in StartTLS.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return config;
}

// A BIO over the non-blocking socket that never raises SIGPIPE (OpenSSL's own
// socket BIO writes with write(2), which does when the peer has gone) and
// counts what it sends.
int Socket::BioWrite(BIO* b, const char* data, int len) {
  // A retry flag left from an earlier call would make SSL_get_error report a real failure as a
  // mere need to wait.
  BIO_clear_retry_flags(b);
  const ssize_t n = static_cast<Socket*>(BIO_get_data(b))->Send(data, static_cast<size_t>(len));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int Socket::BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(static_cast<Socket*>(BIO_get_data(b))->fd_, data, len, 0);
  // The retry flag is what becomes SSL_ERROR_WANT_READ. A result of 0, the peer's end of stream,
  // sets none and so is not retried.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

BIO_METHOD* Socket::BioMethod() {
  // Built once, on first use, and shared by all sockets; what differs between them is the Socket
  // pointer that StartTLS stores in each BIO.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "redis socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// Counts only what the kernel accepted. Under TLS these are encrypted bytes, handshake included,
// not the caller's payload. Callers read errno right after a negative result, so nothing here may
// disturb it.
ssize_t Socket::Send(const char* data, size_t len) {
  const ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
  if (n > 0) bytes_written_ += static_cast<uint64_t>(n);
  return n;
}

Socket::~Socket() {
  // Released first, while the Socket its BIO points to and the descriptor are still intact.
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Error Socket::Fail(std::string_view op, int errnum) const {
  return NetworkError(std::string(op) + " " + addr_ + ": " + ErrnoText(errnum));
}

// Returns no error once poll reports something on the socket, which may also be a hang-up or an
// error condition; the caller's next call on the socket finds out which.
Error Socket::Wait(short events, const Context& ctx, Clock::time_point deadline, std::string_view op) const {
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  if (Error err = ctx.Err()) return err;
  // A thread lent to this request (the front's, with its event loop) first
  // waits a moment of its own: most replies come sooner than another thread
  // would wake to take the loop on.
  if (HoldingLoan()) {
    pollfd p{fd_, events, 0};
    const timespec grace{0, std::chrono::nanoseconds(kLentGrace).count()};
    // Only a positive result ends the wait here. A time-out or an interrupted call goes on to
    // BeforeBlocking and the full wait.
    if (::ppoll(&p, 1, &grace, nullptr) > 0) return {};
    BeforeBlocking();
  }
  // The context's cancellation wakes the poll through the socket's own event
  // descriptor. A wake-up left over from an earlier wait is only read away.
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int wake_fd = wake_fd_;
  auto wake = [wake_fd] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  };
  std::optional<OnCancel<decltype(wake)>> woken;
  // Registered before the loop looks at the context, so a cancellation that falls between the
  // first check and the registration is still seen before polling.
  if (wake_fd >= 0) woken.emplace(ctx, wake);
  for (;;) {
    // Looked at before the clock, so an ended context is reported as such and not as a socket
    // time-out.
    if (Error err = ctx.Err()) return err;
    const auto now = Clock::now();
    if (now >= deadline) return Error::Wrap(ErrTimeout, std::string(op) + " " + addr_ + ": i/o timeout");
    const auto slice = std::min<Clock::duration>(deadline - now, kLongestPoll);
    pollfd p[2] = {{fd_, events, 0}, {wake_fd, POLLIN, 0}};
    // Rounded up: with 0.4 ms left, rounding down would give poll 0 and the loop would spin until
    // the deadline.
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int r = ::poll(p, wake_fd >= 0 ? 2 : 1, ms);
    if (r < 0) {
      if (errno != EINTR) return Fail(op, errno);
      continue;
    }
    // Tested before the result count, which covers both descriptors. Reading resets the counter;
    // otherwise each later poll would return at once. Going round again loses nothing, as poll
    // reports a still-ready socket again.
    if (wake_fd >= 0 && (p[1].revents & POLLIN)) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
      continue;
    }
    if (r > 0) return {};
  }
}

// All candidates share the one deadline, so a slow address uses up time of those after it. If none
// connects, the last failure is the one returned.
Result<std::unique_ptr<Socket>> Socket::Dial(Options::Network network, const std::string& addr, const Context& ctx,
                                             Clock::time_point deadline) {
  const bool tcp = network == Options::Network::kTcp;
  const std::string label = std::string(tcp ? "tcp " : "unix ") + addr;
  if (Error err = ctx.Err()) return err;
  BeforeBlocking();  // a name look-up, a connect

  // The candidate addresses, tried in turn ("localhost" may give ::1 first).
  std::vector<std::pair<sockaddr_storage, socklen_t>> candidates;
  if (tcp) {
    std::string host, port;
    if (!SplitHostPort(addr, &host, &port)) return NetworkError("dial " + label + ": missing port in address");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
      return NetworkError("dial " + label + ": " + gai_strerror(rc));
    Handle<addrinfo, freeaddrinfo> list(found);
    for (addrinfo* a = found; a; a = a->ai_next) {
      // Copied, because the list is freed at the end of this block and the candidates are used
      // after it.
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      candidates.emplace_back(s, a->ai_addrlen);
    }
  } else {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // Leaves room for the terminating zero, which the zeroed structure supplies: with a 108-byte
    // sun_path, 107 characters fit and 108 are refused.
    if (addr.size() >= sizeof un.sun_path) return NetworkError("dial " + label + ": socket path too long");
    std::memcpy(un.sun_path, addr.data(), addr.size());
    sockaddr_storage s{};
    std::memcpy(&s, &un, sizeof un);
    candidates.emplace_back(s, static_cast<socklen_t>(sizeof un));
  }

  Error last;
  for (auto& [sa, len] : candidates) {
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = NetworkError("dial " + label + ": " + ErrnoText(errno));
      continue;
    }
    // Owns the descriptor from here on, so moving on to the next candidate closes it.
    std::unique_ptr<Socket> sock(new Socket(fd, label));
    SetOptions(fd, tcp);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return sock;
    if (errno != EINPROGRESS && errno != EAGAIN) {
      last = sock->Fail("dial", errno);
      continue;
    }
    if (Error err = sock->Wait(POLLOUT, ctx, deadline, "dial")) {
      if (!IsNetworkError(err)) return err;  // the context ended
      last = err;
      continue;
    }
    int soerr = 0;
    socklen_t soerr_len = sizeof soerr;
    // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len);
    if (soerr == 0) return sock;
    last = sock->Fail("dial", soerr);
  }
  return last ? last : NetworkError("dial " + label + ": no address");
}

// Sorts a failed OpenSSL call into two cases: a non-zero `wait_for` means poll for that event and
// repeat the call, zero means the returned error is final. SSL_get_error also looks at the
// thread's error queue, which is why callers clear it before each OpenSSL call.
Error Socket::TlsFailure(std::string_view op, int ret, short* wait_for) const {
  const int e = SSL_get_error(ssl_.get(), ret);
  if (e == SSL_ERROR_WANT_READ) {
    *wait_for = POLLIN;
    return {};
  }
  if (e == SSL_ERROR_WANT_WRITE) {
    *wait_for = POLLOUT;
    return {};
  }
  *wait_for = 0;
  if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0))
    return NetworkError("EOF");
  if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return Fail(op, errno);
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return NetworkError(std::string(op) + " " + addr_ + ": tls: " + buf);
}

Error Socket::StartTLS(const TlsConfig& tls, const std::string& server_name, const Context& ctx,
                       Clock::time_point deadline) {
  ssl_.reset(SSL_new(tls.Get()));
  BIO* bio = ssl_ ? BIO_new(BioMethod()) : nullptr;
  if (!bio) return NetworkError("tls: cannot set up the connection");
  // Must be set before the handshake, since the BIO's callbacks find their Socket through it.
  BIO_set_data(bio, this);
  // One BIO serves both directions and now belongs to the SSL object, which frees it.
  SSL_set_bio(ssl_.get(), bio, bio);
  // A pattern such as "f*.example.com" is not accepted for a name; "*.example.com" still is.
  SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool ip = IsIPAddress(server_name);
  // Server names are sent for DNS names only; an address is checked against
  // the certificate's IP entries.
  if (ip ? !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), server_name.c_str())
         : !SSL_set_tlsext_host_name(ssl_.get(), server_name.c_str()) || !SSL_set1_host(ssl_.get(), server_name.c_str()))
    return NetworkError("tls: cannot set the server name");
  for (;;) {
    ERR_clear_error();
    const int ret = SSL_connect(ssl_.get());
    if (ret == 1) return {};
    const long verify = SSL_get_verify_result(ssl_.get());
    short wait_for = 0;
    Error err = TlsFailure("tls handshake", ret, &wait_for);
    if (wait_for == 0) {
      // OpenSSL reports a rejected certificate as a general handshake failure; the verify result
      // holds the actual reason.
      if (verify != X509_V_OK)
        return NetworkError(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
      return err;
    }
    if (Error w = Wait(wait_for, ctx, deadline, "tls handshake")) return w;
  }
}

// Returns success only when everything was handed over; after an error, part of `data` may already
// have been sent. Empty data succeeds without a call.
Error Socket::Write(std::string_view data, const Context& ctx, Clock::time_point deadline) {
  while (!data.empty()) {
    short wait_for = POLLOUT;
    if (ssl_) {
      ERR_clear_error();
      // The length is an int, so larger data goes in pieces of at most 1 GiB. `data` stays
      // unchanged until a piece succeeds, because OpenSSL wants a repeated write to have the same
      // arguments.
      const int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (n > 0) {
        data.remove_prefix(n);
        continue;
      }
      if (Error err = TlsFailure("write", n, &wait_for); wait_for == 0) return err;
    } else {
      const ssize_t n = Send(data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Fail("write", errno);
    }
    // Under TLS this can be a wait for input even though the caller is writing.
    if (Error err = Wait(wait_for, ctx, deadline, "write")) return err;
  }
  return {};
}

// Returns at least one byte or an error; the peer's close is the error "EOF". `cap` must be above
// zero, as a recv of no bytes returns 0 and would pass for a close. `wait_first` saves a plain
// socket a recv that is likely to find nothing.
Result<size_t> Socket::Read(char* buf, size_t cap, const Context& ctx, Clock::time_point deadline,
                            bool wait_first) {
  // TLS may hold a record already read from the socket, which a poll would not show.
  if (wait_first && !ssl_)
    if (Error err = Wait(POLLIN, ctx, deadline, "read")) return err;
  for (;;) {
    short wait_for = POLLIN;
    if (ssl_) {
      ERR_clear_error();
      const int n = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(cap, 1 << 30)));
      if (n > 0) return static_cast<size_t>(n);
      if (Error err = TlsFailure("read", n, &wait_for); wait_for == 0) return err;
    } else {
      const ssize_t n = ::recv(fd_, buf, cap, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return NetworkError("EOF");
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Fail("read", errno);
    }
    if (Error err = Wait(wait_for, ctx, deadline, "read")) return err;
  }
}

// The variant that never waits: 0 means nothing can be read yet, while a close is still an error.
Result<size_t> Socket::ReadNow(char* buf, size_t cap) {
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      const int n = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(cap, 1 << 30)));
      if (n > 0) return static_cast<size_t>(n);
      short wait_for = POLLIN;
      if (Error err = TlsFailure("read", n, &wait_for); wait_for == 0) return err;
      return size_t{0};
    }
    const ssize_t n = ::recv(fd_, buf, cap, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return NetworkError("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return Fail("read", errno);
  }
}

// Ends both directions but keeps the descriptor open until the destructor, so a thread polling it
// wakes up and the number cannot be reused under it.
void Socket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool Socket::IdleHealthy() {
  if (ssl_) {
    // Reads pending TLS records (session tickets) without taking data.
    char c;
    ERR_clear_error();
    const int n = SSL_peek(ssl_.get(), &c, 1);
    // Wanting more input is the one good answer: the connection is open and silent. Readable data
    // counts against it, since with no request out it would be taken for the reply to the next
    // one.
    return n <= 0 && SSL_get_error(ssl_.get(), n) == SSL_ERROR_WANT_READ;
  }
  pollfd p{fd_, POLLIN, 0};
  // A zero time-out returns at once. Pending data, a close or an error condition makes the result
  // positive, and a failed poll makes it negative, so only silence passes.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace fendal::redis
