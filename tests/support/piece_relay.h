#pragma once
// A relay on loopback between a client and a server, to shape what the
// server answers: the client's bytes go on as they come, the server's go back
// in pieces of a set size, one send each with a pause between them, and stop
// for good after a set count of bytes on a connection (a server that stalls
// in the middle of an answer).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace fendal::testing {

class PieceRelay {
 public:
  PieceRelay(int server_port, size_t piece, size_t hold_after = std::numeric_limits<size_t>::max())
      : server_port_(server_port), piece_(piece), hold_after_(hold_after) {
    listen_fd_ = ListenLoopback(&port_);
    accept_ = std::thread([this] { Accept(); });
  }
  ~PieceRelay() {
    stop_ = true;
    accept_.join();  // no connection comes after it
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  PieceRelay(const PieceRelay&) = delete;
  PieceRelay& operator=(const PieceRelay&) = delete;

  int Port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) < 0 || stop_) return;
      if (!(p.revents & POLLIN)) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      fds_.push_back(client);
      const int server = DialLoopback(server_port_);
      if (server < 0) {
        ::shutdown(client, SHUT_RDWR);
        continue;
      }
      fds_.push_back(server);
      threads_.emplace_back([this, client, server] { Pump(client, server, std::numeric_limits<size_t>::max(), 0); });
      threads_.emplace_back([this, client, server] { Pump(server, client, hold_after_, piece_); });
    }
  }

  // From `from` to `to`, in pieces of `piece` bytes (0: as read), until
  // `limit` bytes have passed; then it holds until the relay ends.
  void Pump(int from, int to, size_t limit, size_t piece) {
    std::vector<char> buf(64 * 1024);
    size_t passed = 0;
    for (;;) {
      const ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) break;
      for (size_t at = 0; at < static_cast<size_t>(n);) {
        size_t len = std::min(static_cast<size_t>(n) - at, piece ? piece : buf.size());
        len = std::min(len, limit - passed);
        if (len == 0) {
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return;
        }
        if (::send(to, buf.data() + at, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) return;
        at += len;
        passed += len;
        if (piece) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  const int server_port_;
  const size_t piece_, hold_after_;
  int listen_fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  // Only the accepting thread adds to them, and only until it has ended.
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

}  // namespace fendal::testing
