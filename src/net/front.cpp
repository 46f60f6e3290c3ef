#include "net/front.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>

#include "log/logger.h"
#include "net/http1.h"
#include "net/http2.h"

namespace fendal::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How much of a connection's start the front will look at to find the first
// request's path. Larger first header blocks are served as HTTP.
constexpr size_t kPeekLimit = 64 * 1024;
// A SETTINGS frame without parameters: the HTTP/2 layers' defaults.
constexpr std::string_view kEmptySettings{"\0\0\0\x04\0\0\0\0\0", 9};

}  // namespace

struct Front::State : ConnectionHost, std::enable_shared_from_this<Front::State> {
  const Router* router = nullptr;
  FrontOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread accept_thread;
  std::atomic<grpc::Server*> grpc{nullptr};
  int wake_fd = -1;  // readable once shutdown has begun; never drained

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;
  bool closed = false;
  uint64_t active = 0;

  std::atomic<uint64_t> grpc_connections{0}, http1_connections{0}, http2_connections{0};

  ~State() override {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  const Router& GetRouter() const override { return *router; }
  int WakeFd() const override { return wake_fd; }
  bool Stopping() override {
    std::lock_guard<std::mutex> lock(mu);
    return stopping;
  }
  void BeginRequest() override {
    std::lock_guard<std::mutex> lock(mu);
    ++active;
  }
  void EndRequest() override {
    std::lock_guard<std::mutex> lock(mu);
    --active;
    cv.notify_all();
  }
  bool IsGrpcPath(std::string_view path) const override {
    for (const auto& prefix : options.grpc_prefixes)
      if (path.substr(0, prefix.size()) == prefix) return true;
    return false;
  }

  void DoAccept();
  void ServeConnection(int fd);
  void HandToGrpc(int fd);
};

namespace {

// What the peeked start of a connection turned out to be.
enum class Kind { Http1, Http2, Grpc, Closed };

// Waits until `fd` has more than `have` bytes to read (or the peer is gone),
// watching the wake-up descriptor too. Returns false on wake-up or timeout.
bool WaitForMore(int fd, int wake_fd, size_t have, int timeout_ms) {
  int lowat = static_cast<int>(have + 1);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int n;
  do {
    n = ::poll(fds, 2, timeout_ms);
  } while (n < 0 && errno == EINTR);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  if (n <= 0) return false;
  if (fds[1].revents) return false;
  return true;
}

}  // namespace

void Front::State::DoAccept() {
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || Stopping()) return;
      // Running out of descriptors or memory passes; keep accepting.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(10));
        timer->async_wait([this, timer](const boost::system::error_code&) { DoAccept(); });
        return;
      }
      log::Root().WithError(Error::New(ec.message())).Error("Failed serving http2 connections");
      return;
    }
    int fd = socket.release();
    std::shared_ptr<State> self = shared_from_this();
    try {
      std::thread([self, fd] { self->ServeConnection(fd); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);  // no thread to serve it
    }
    DoAccept();
  });
}

void Front::State::HandToGrpc(int fd) {
  grpc::Server* server = grpc.load();
  if (!server || Stopping()) {
    ::close(fd);
    return;
  }
  // The gRPC transport expects a non-blocking, low-latency socket.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ++grpc_connections;
  grpc::AddInsecureChannelFromFd(server, fd);
}

void Front::State::ServeConnection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string peeked(kPeekLimit, '\0');
  Kind kind = Kind::Closed;
  size_t have = 0;
  bool preface_done = false;
  while (true) {
    if (!WaitForMore(fd, wake_fd, have, -1)) break;
    ssize_t n;
    do {
      n = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    if (static_cast<size_t>(n) <= have) {
      // Nothing new (the peer half-closed with what it sent): decide now.
      kind = preface_done ? Kind::Http2 : Kind::Http1;
      break;
    }
    have = static_cast<size_t>(n);
    size_t cmp = std::min(have, kHttp2Preface.size());
    if (peeked.compare(0, cmp, kHttp2Preface.substr(0, cmp)) != 0) {
      kind = Kind::Http1;
      break;
    }
    if (have < kHttp2Preface.size()) continue;
    if (!preface_done) {
      // HTTP/2 clients (gRPC ones above all) may wait for the server's
      // SETTINGS before their first request. Send an empty one now; whoever
      // serves the connection treats it as its own (the HTTP/2 session) or
      // sends its own settings after it (the gRPC server), which is allowed.
      preface_done = true;
      if (::send(fd, kEmptySettings.data(), kEmptySettings.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kEmptySettings.size()))
        break;
    }
    Http2FirstPath first = FindHttp2FirstPath(peeked.data(), have);
    if (first.complete) {
      kind = first.found && IsGrpcPath(first.path) ? Kind::Grpc : Kind::Http2;
      break;
    }
    if (have >= kPeekLimit) {
      kind = Kind::Http2;
      break;
    }
  }
  peeked.clear();
  peeked.shrink_to_fit();

  switch (kind) {
    case Kind::Grpc:
      HandToGrpc(fd);
      return;
    case Kind::Http2: {
      ++http2_connections;
      Http2Connection conn(fd, this, /*settings_sent=*/true);
      conn.Serve();
      break;
    }
    case Kind::Http1: {
      ++http1_connections;
      ServeHttp1(fd, this);
      break;
    }
    case Kind::Closed:
      break;
  }
  ::close(fd);
}

// ---------------------------------------------------------------------------

Front::Front(std::shared_ptr<State> state) : state_(std::move(state)) {}

Front::~Front() {
  Close();
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
}

Result<std::unique_ptr<Front>> Front::Listen(uint16_t port, const Router* router, FrontOptions options) {
  auto state = std::make_shared<State>();
  state->router = router;
  state->options = std::move(options);
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake_fd < 0) return Error::New(std::string("eventfd: ") + std::strerror(errno));
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("0.0.0.0"), port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    char text[96];
    std::snprintf(text, sizeof text, "listen tcp 0.0.0.0:%u: ", unsigned(port));
    return Error::New(text + ec.message());
  }
  state->port = state->acceptor.local_endpoint().port();
  char line[80];
  std::snprintf(line, sizeof line, "Listening for gRPC via http2 on port %u", unsigned(state->port));
  log::Root().Info(line);
  return std::unique_ptr<Front>(new Front(std::move(state)));
}

uint16_t Front::Port() const { return state_->port; }

void Front::SetGrpcServer(grpc::Server* server) { state_->grpc.store(server); }

Error Front::Start() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->started) return Error::New("front already started");
    if (state_->closed) return Error::New("front closed");
    state_->started = true;
  }
  State* s = state_.get();
  s->DoAccept();
  s->accept_thread = std::thread([s] { s->io.run(); });
  return {};
}

bool Front::Shutdown(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  uint64_t one = 1;
  (void)!::write(state_->wake_fd, &one, sizeof one);  // wakes every idle connection
  Close();
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->active == 0; });
}

void Front::Close() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
  }
  State* s = state_.get();
  if (s->accept_thread.joinable()) {
    asio::post(s->io, [s] {
      boost::system::error_code ec;
      s->acceptor.close(ec);
    });
    s->accept_thread.join();
  }
  // Also when the accept loop had already ended on an error.
  boost::system::error_code ec;
  s->acceptor.close(ec);
}

Front::Stats Front::GetStats() const {
  Stats st;
  st.grpc_connections = state_->grpc_connections.load();
  st.http1_connections = state_->http1_connections.load();
  st.http2_connections = state_->http2_connections.load();
  std::lock_guard<std::mutex> lock(state_->mu);
  st.active_requests = state_->active;
  return st;
}

}  // namespace fendal::net
