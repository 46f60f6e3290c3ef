/*
 * Takes TCP connections from one listening socket and spreads them over the event loops. Open
 * prepares the socket, Arm waits until it is readable, and AcceptSome drains the backlog, passing
 * each descriptor to Take. An empty backlog leads back to Arm, a full burst to a posted
 * AcceptSome, and a shortage of descriptors or memory to Pause, whose timer arms again. These
 * handlers run on the acceptor's loop and share closed_, which they check before going on.
 */
#include "net/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/post.hpp>

#include "log/logger.h"
#include "net/connection.h"
#include "net/front_core.h"

namespace fendal::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Connections accepted per wake-up before the accepting thread turns to its
// other connections.
constexpr int kAcceptBurst = 64;

// The cap in force: the constant, or less when the descriptor limit is low.
size_t ConnectionCap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  size_t limit = static_cast<size_t>(rl.rlim_cur);
  // With a limit of 8000 an eighth is 1000; if that is the larger reserve, at most 7000
  // connections remain.
  size_t reserved = std::max(kReservedDescriptors, limit / 8);
  // The subtraction below is unsigned and would wrap to a huge cap if the reserve exceeded the
  // limit.
  if (limit <= reserved + 1) return 1;
  return std::min(kMaxConnections, limit - reserved);
}

}  // namespace

Listener::Listener(FrontCore& core)
    : core_(core), acceptor_(core.loops.Loop(0).io), max_connections_(ConnectionCap()) {}

Listener::~Listener() {
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

Result<std::unique_ptr<Listener>> Listener::Open(uint16_t port, FrontCore& core) {
  std::unique_ptr<Listener> l(new Listener(core));
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("0.0.0.0"), port);
  l->acceptor_.open(endpoint.protocol(), ec);
  if (!ec) l->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l->acceptor_.bind(endpoint, ec);
  if (!ec) l->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // AcceptSome calls accept4 until it gets EAGAIN; on a blocking socket that last call would hang
  // the loop.
  if (!ec) l->acceptor_.non_blocking(true, ec);
  if (ec) {
    char text[96];
    std::snprintf(text, sizeof text, "listen tcp 0.0.0.0:%u: ", unsigned(port));
    return Error::New(text + ec.message());
  }
  l->spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return l;
}

uint16_t Listener::Port() const {
  boost::system::error_code ec;
  auto endpoint = acceptor_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Listener::Close() {
  if (closed_) return;
  // Set first: a wait or timer that already completed reports no error, so its handler relies on
  // this flag.
  closed_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  if (pause_) pause_->cancel();
}

void Listener::Arm() {
  if (closed_) return;
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec || closed_) return;
    AcceptSome();
  });
}

void Listener::Pause() {
  // Kept in a member because destroying the timer would cancel its wait.
  pause_ = std::make_unique<asio::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(50));
  pause_->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Arm();
  });
}

void Listener::AcceptSome() {
  int listen_fd = acceptor_.native_handle();
  for (int i = 0; i < kAcceptBurst; ++i) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Take(fd);
      continue;
    }
    switch (errno) {
      case EAGAIN:
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
        // Only EAGAIN means the backlog is empty; the other errors use up one try of the burst.
        if (errno == EAGAIN) return Arm();
        continue;
      case EMFILE:
      case ENFILE:
        // Out of descriptors: make room by closing an idle connection, or
        // else take the waiting connection with the spare descriptor and
        // refuse it, so the backlog does not keep the loop spinning.
        if (EvictOne()) continue;
        if (spare_fd_ >= 0) {
          ::close(spare_fd_);
          spare_fd_ = -1;
          int refused = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (refused >= 0) {
            ::close(refused);
            core_.stats.refused_connections.Add();
          }
          spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        // Waiting connections keep the socket readable, so arming at once would fire again
        // immediately.
        return Pause();
      case ENOBUFS:
      case ENOMEM:
        return Pause();
      default:
        if (!closed_ && !core_.stopping.load())
          log::Root().WithError(Error::New(std::strerror(errno))).Error("Failed serving http2 connections");
        return;
    }
  }
  // Others' turn; come back at once.
  asio::post(acceptor_.get_executor(), [this] {
    // Close may have run since the post. A backlog of 150 goes in turns of 64, 64 and 22.
    if (!closed_) AcceptSome();
  });
}

bool Listener::EvictOne() {
  while (true) {
    std::shared_ptr<Connection> victim = core_.idle.Oldest();
    if (!victim) return false;
    // A false answer means this one stayed, so the next candidate is tried.
    if (victim->Evict()) return true;
  }
}

void Listener::Take(int fd) {
  // With a cap of 1000, a count of 999 passes freely; 1000 needs an eviction first.
  if (core_.stats.open_connections.Get() >= max_connections_ && !EvictOne()) {
    ::close(fd);  // refused: everyone is busy
    core_.stats.refused_connections.Add();
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  IoThread& io = core_.loops.Loop(next_++ % core_.loops.Count());
  std::shared_ptr<Connection> conn;
  // An exception leaving here would skip the re-arming in AcceptSome and end accepting.
  try {
    conn = std::make_shared<Connection>(core_, io, tcp::socket(io.io, tcp::v4(), fd));
  } catch (const std::exception&) {
    ::close(fd);
    core_.stats.refused_connections.Add();
    return;
  }
  {
    // The list holds weak pointers, so conn keeps the connection alive until Start has run,
    // outside the lock.
    std::lock_guard<std::mutex> lock(io.mu);
    io.connections.push_back(conn);
  }
  conn->Start();
}

}  // namespace fendal::net
