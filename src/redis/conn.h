#pragma once
// One connection to a Redis server: commands go out in RESP (always as argv,
// each element sent as it is), replies come back through the RESP reader.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis/options.h"
#include "redis/reply.h"
#include "redis/socket.h"
#include "util/context.h"
#include "util/handle.h"

namespace fendal::redis {

// Appends one command in RESP form.
void AppendCommand(std::string* out, std::span<const std::string_view> argv);
inline void AppendCommand(std::string* out, std::initializer_list<std::string_view> argv) {
  AppendCommand(out, std::span<const std::string_view>(argv.begin(), argv.size()));
}

class Conn {
 public:
  explicit Conn(std::unique_ptr<Socket> socket);

  // Writes `request` and reads `count` replies (a server error is a reply
  // here, not a failure). Any failure leaves the connection Broken().
  Error RoundTrip(const Context& ctx, std::string_view request, size_t count, std::vector<Reply>* replies,
                  Duration read_timeout, Duration write_timeout);
  Error Send(const Context& ctx, std::string_view request, Clock::time_point deadline);
  Result<Reply> Receive(const Context& ctx, Clock::time_point deadline);
  // Every whole reply that has arrived, without waiting.
  Error ReceiveNow(std::vector<Reply>* replies);
  int Fd() const { return socket_->Fd(); }

  // A connection that failed mid-exchange is out of step and must be closed.
  bool Broken() const { return broken_; }
  bool IdleHealthy() { return !broken_ && socket_->IdleHealthy(); }
  // Unchanged across a failed exchange: nothing of its request went out.
  uint64_t BytesWritten() const { return socket_->BytesWritten(); }
  // Makes a wait of another thread on the connection fail (Socket::Shutdown).
  void Cut() { socket_->Shutdown(); }

  Clock::time_point created_at;
  Clock::time_point used_at;
  // The pool's generation when the connection was made; older ones are
  // dropped (a sentinel named a new master).
  uint64_t generation = 0;
  // To a master found through a sentinel: the number of master switches the
  // sentinel had announced when the connection was made.
  uint64_t master_switches = 0;

 private:
  std::unique_ptr<Socket> socket_;
  ReplyReader reader_;
  bool broken_ = false;
  bool sent_ = false;  // a request went out that nothing was read after
};

// Makes a new connection, ready for commands (authenticated, database
// selected, named).
using Dialer = std::function<Result<std::unique_ptr<Conn>>(const Context& ctx)>;

// Dials `addr` with the options' transport, TLS and credentials.
Result<std::unique_ptr<Conn>> DialConn(const Context& ctx, const Options& options, const std::string& addr,
                                       const TlsConfig* tls);

}  // namespace fendal::redis
