#include "net/front.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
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

// What the peeked start of a connection turned out to be.
enum class Kind { Http1, Http2, Grpc, Closed };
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
  // A connection whose first bytes are still awaited; only the accept
  // thread touches these.
  struct Pending {
    explicit Pending(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    size_t have = 0;
    bool preface_done = false;
  };
  std::set<std::shared_ptr<Pending>> pending;
  std::string peek_buffer = std::string(kPeekLimit, '\0');

  void Await(const std::shared_ptr<Pending>& p);
  void OnReadable(const std::shared_ptr<Pending>& p);
  void Dispatch(const std::shared_ptr<Pending>& p, Kind kind);
  void HandToGrpc(int fd);
};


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
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto p = std::make_shared<Pending>(std::move(socket));
    pending.insert(p);
    Await(p);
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

// Classification runs on the accept thread without blocking: each pending
// connection waits (SO_RCVLOWAT) until more than what was already peeked has
// arrived, so a slow or silent client costs only its descriptor.
void Front::State::Await(const std::shared_ptr<Pending>& p) {
  int lowat = static_cast<int>(p->have + 1);
  ::setsockopt(p->sock.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
  p->sock.async_wait(tcp::socket::wait_read, [this, p](const boost::system::error_code& ec) {
    if (ec) {  // closed by shutdown
      pending.erase(p);
      return;
    }
    OnReadable(p);
  });
}

void Front::State::OnReadable(const std::shared_ptr<Pending>& p) {
  int fd = p->sock.native_handle();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  ssize_t n;
  do {
    n = ::recv(fd, peek_buffer.data(), peek_buffer.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Await(p);
  if (n <= 0) return Dispatch(p, Kind::Closed);
  if (static_cast<size_t>(n) <= p->have) {
    // Nothing new (the peer half-closed with what it sent): decide now.
    return Dispatch(p, p->preface_done ? Kind::Http2 : Kind::Http1);
  }
  p->have = static_cast<size_t>(n);
  size_t cmp = std::min(p->have, kHttp2Preface.size());
  if (peek_buffer.compare(0, cmp, kHttp2Preface.substr(0, cmp)) != 0) return Dispatch(p, Kind::Http1);
  if (p->have < kHttp2Preface.size()) return Await(p);
  if (!p->preface_done) {
    // HTTP/2 clients (gRPC ones above all) may wait for the server's
    // SETTINGS before their first request. Send an empty one now; whoever
    // serves the connection treats it as its own (the HTTP/2 session) or
    // sends its own settings after it (the gRPC server), which is allowed.
    p->preface_done = true;
    if (::send(fd, kEmptySettings.data(), kEmptySettings.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(kEmptySettings.size()))
      return Dispatch(p, Kind::Closed);
  }
  Http2FirstPath first = FindHttp2FirstPath(peek_buffer.data(), p->have);
  if (first.complete)
    return Dispatch(p, first.found && IsGrpcPath(first.path) ? Kind::Grpc : Kind::Http2);
  if (p->have >= kPeekLimit) return Dispatch(p, Kind::Http2);
  Await(p);
}

void Front::State::Dispatch(const std::shared_ptr<Pending>& p, Kind kind) {
  pending.erase(p);
  int fd = p->sock.release();
  if (kind == Kind::Closed) {
    ::close(fd);
    return;
  }
  if (kind == Kind::Grpc) {
    HandToGrpc(fd);
    return;
  }
  // HTTP connections are served on a thread of their own: handlers block.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::shared_ptr<State> self = shared_from_this();
  try {
    std::thread([self, fd, kind] {
      if (kind == Kind::Http2) {
        ++self->http2_connections;
        Http2Connection conn(fd, self.get(), /*settings_sent=*/true);
        conn.Serve();
      } else {
        ++self->http1_connections;
        ServeHttp1(fd, self.get());
      }
      ::close(fd);
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);  // no thread to serve it
  }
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
      // Connections that have not shown what they are yet are idle: close them.
      for (const auto& p : s->pending) p->sock.close(ec);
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
