#pragma once
// The byte stream under a Redis connection: TCP, TCP with TLS, or a unix
// socket, always non-blocking, every wait bounded by a deadline and ended at
// once by the context's cancellation.
#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "redis/options.h"
#include "util/context.h"
#include "util/error.h"
#include "util/handle.h"

namespace fendal::redis {

using Clock = std::chrono::steady_clock;

// Failures of the transport wrap ErrNetwork; those that ran out of time wrap
// ErrTimeout (which wraps ErrNetwork).
extern const Error ErrNetwork;
extern const Error ErrTimeout;
inline bool IsTimeout(const Error& err) { return err.Wraps(ErrTimeout); }
inline bool IsNetworkError(const Error& err) { return err.Wraps(ErrNetwork); }

// The deadline of an operation that may take `limit` from now (0: none;
// saturated at the clock's end).
Clock::time_point DeadlineAfter(Duration limit);

// What TLS connections share: TLS 1.2 or later, peers verified against the
// system's trust store (which the standard SSL_CERT_FILE and SSL_CERT_DIR
// variables may point elsewhere).
class TlsConfig {
 public:
  static Result<std::shared_ptr<TlsConfig>> New();
  SSL_CTX* Get() const { return ctx_.get(); }

 private:
  Handle<SSL_CTX, SSL_CTX_free> ctx_;
};

class Socket {
 public:
  // Connects to "host:port" (TCP) or a socket path (unix).
  static Result<std::unique_ptr<Socket>> Dial(Options::Network network, const std::string& addr, const Context& ctx,
                                              Clock::time_point deadline);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The TLS handshake: the certificate must chain to a trusted root and name
  // `server_name` (a DNS name, sent as SNI, or an IP address).
  Error StartTLS(const TlsConfig& tls, const std::string& server_name, const Context& ctx,
                 Clock::time_point deadline);

  Error Write(std::string_view data, const Context& ctx, Clock::time_point deadline);
  // Reads at least one byte (at most `cap`); `wait_first`: nothing is
  // expected yet, so a connection without TLS waits before it reads.
  Result<size_t> Read(char* buf, size_t cap, const Context& ctx, Clock::time_point deadline,
                      bool wait_first = false);
  // Reads what has arrived, without waiting: 0 when nothing has. With TLS,
  // reading until 0 also takes what the TLS layer holds, which a poll of the
  // descriptor would not show.
  Result<size_t> ReadNow(char* buf, size_t cap);
  // For a poll of its own (readable: ReadNow has something, or fails).
  int Fd() const { return fd_; }

  // An idle connection has nothing to read: data or an end of stream means the
  // peer closed it or it is out of step.
  bool IdleHealthy();

  // Ends the connection under a read or write that another thread may be
  // waiting in (which then fails); the descriptor stays open until the
  // socket is destroyed.
  void Shutdown();

  // The bytes handed to the network so far (with TLS, those of its records):
  // a request of which none went out cannot have reached the server.
  uint64_t BytesWritten() const { return bytes_written_; }

 private:
  Socket(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  Error Fail(std::string_view op, int errnum) const;
  Error Wait(short events, const Context& ctx, Clock::time_point deadline, std::string_view op) const;
  Error TlsFailure(std::string_view op, int ret, short* wait_for) const;
  ssize_t Send(const char* data, size_t len);

  static BIO_METHOD* BioMethod();
  static int BioWrite(BIO* b, const char* data, int len);
  static int BioRead(BIO* b, char* data, int len);

  int fd_;
  mutable int wake_fd_ = -1;  // an eventfd the context's cancellation writes, made by the first wait
  std::string addr_;          // for error texts
  Handle<SSL, SSL_free> ssl_;
  uint64_t bytes_written_ = 0;
};

}  // namespace fendal::redis
