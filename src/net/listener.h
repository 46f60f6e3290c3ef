#pragma once
// The front's listening socket and its accept loop, on the first event loop.
// It accepts in bursts (kAcceptBurst, then the loop's other connections get
// their turn), hands the connections to the loops in turn, and keeps to the
// connection cap (kMaxConnections, or less when the descriptor limit is
// low): past it, or when descriptors run out, it closes the oldest idle
// connection to make room, or else refuses the new one (taking it with a
// descriptor kept spare for that, so the backlog does not keep the loop
// spinning) and pauses a while.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/error.h"

namespace fendal::net {

struct FrontCore;

class Listener {
 public:
  // Listens on "0.0.0.0:<port>" (0: the system chooses); nothing is
  // accepted before Arm().
  static Result<std::unique_ptr<Listener>> Open(uint16_t port, FrontCore& core);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const;
  // The connection cap in force.
  size_t MaxConnections() const { return max_connections_; }

  // On the first loop (or before it runs): accepts from now on.
  void Arm();
  // The same: stops accepting and closes the socket, for good.
  void Close();
  bool Closed() const { return closed_; }

 private:
  explicit Listener(FrontCore& core);
  void AcceptSome();
  void Take(int fd);
  // Closes the oldest idle connection; false when there is none.
  bool EvictOne();
  void Pause();

  FrontCore& core_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const size_t max_connections_;
  std::unique_ptr<boost::asio::steady_timer> pause_;
  int spare_fd_ = -1;  // given up to accept and refuse when descriptors run out
  size_t next_ = 0;    // the loop that gets the next connection
  bool closed_ = false;
};

}  // namespace fendal::net
