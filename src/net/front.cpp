#include "net/front.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <grpcpp/server.h>

#include "log/logger.h"
#include "net/connection.h"
#include "net/direct_unary_call.h"
#include "net/front_core.h"
#include "util/before_blocking.h"
#include "util/thread_name.h"

namespace fendal::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Connections accepted per wake-up before the accepting thread turns to its
// other connections.
constexpr int kAcceptBurst = 64;

// Idle call threads kept however long they wait; the others leave after
// kCallThreadIdleTime.
constexpr size_t kKeptIdleCallThreads = 8;
constexpr auto kCallThreadIdleTime = std::chrono::seconds(10);

// The front's threads take turns at running a loop and serving a call; each
// shows which it does now (top -H, a debugger). Renamed only when that
// changes, as a loop goes to another thread: renaming costs a system call.
enum class Turn { Call, Loop };

void TakeTurn(Turn turn) {
  thread_local Turn current = Turn::Call;  // the name the call threads start with
  if (current == turn) return;
  current = turn;
  NameThisThread(turn == Turn::Loop ? "front-loop" : "front-call");
}

// The HTTP handlers' threads, named apart from the loop that starts them
// (a thread starts with its maker's name); past a few, those a burst made
// leave as the call threads do.
Executor::Options HttpWorkerOptions(const char* name) {
  Executor::Options options;
  options.queue_limit = kHttpQueue;
  options.name = name;
  options.kept_idle = 2;
  options.idle_time = kCallThreadIdleTime;
  return options;
}

Executor::Options CallThreadOptions() {
  Executor::Options options;
  options.name = "front-call";
  options.kept_idle = kKeptIdleCallThreads;
  options.idle_time = kCallThreadIdleTime;
  options.on_failure = [](const std::exception& e) {
    log::Root().WithField("error", e.what()).Error("Front gRPC event failure");
  };
  return options;
}

// The cap in force: the constant, or less when the descriptor limit is low.
size_t ConnectionCap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  size_t limit = static_cast<size_t>(rl.rlim_cur);
  size_t reserved = std::max(kReservedDescriptors, limit / 8);
  if (limit <= reserved + 1) return 1;
  return std::min(kMaxConnections, limit - reserved);
}

using Started = std::vector<std::shared_ptr<DirectUnaryCall>>;

void RunIo(FrontCore& core, IoThread& io);

// Runs calls that one event started: the first on this thread, the others on
// threads of their own.
void RunStarted(Executor& threads, const Started& started) {
  for (size_t i = 1; i < started.size(); ++i) started[i]->RunOn(threads);
  started[0]->Run();
}

// Gives each call to an idle thread. Those that find none go to one new
// thread that hands them out, so that the loop waits for one thread to be
// made rather than for one per call; with every thread busy, they wait in
// line for one.
void HandOut(Executor& threads, const Started& started) {
  size_t given = 0;
  while (given < started.size() && threads.TryRunIdle([c = started[given]] { c->Run(); })) ++given;
  if (given == started.size()) return;
  auto rest = std::make_shared<Started>(started.begin() + static_cast<std::ptrdiff_t>(given), started.end());
  if (!threads.TryRun([&threads, rest] { RunStarted(threads, *rest); }))
    for (auto& c : *rest) c->RunOn(threads);
}

// Asks another thread to take the loop on from the loan `lent`, once per
// loan: the first to move the loan on (that thread, or the lender giving the
// loop back) runs the loop.
void HandOn(FrontCore& core, IoThread& io, uint64_t lent, bool by_watch) {
  if (io.asked.exchange(lent, std::memory_order_acq_rel) == lent) return;
  try {
    (void)core.call_threads.Submit([&core, &io, lent, by_watch] {
      uint64_t expected = lent;
      if (!io.loan.compare_exchange_strong(expected, lent + 1, std::memory_order_acq_rel)) return;
      core.handed_on_loops.fetch_add(1, std::memory_order_relaxed);
      if (by_watch) core.watched_loops.fetch_add(1, std::memory_order_relaxed);
      RunIo(core, io);
    });  // false once the front stops, and the loop with it
  } catch (const std::exception& e) {
    // The loop stays with its handler, which gives it back when it returns.
    log::Root().WithField("error", e.what()).Error("Front event loop failure");
  }
}

struct LoanOf {
  FrontCore* core;
  IoThread* io;
  uint64_t lent;
};

// Serves the calls one event started while no other call of the loop runs
// (one caller at a time): the first on this thread, with the loop lent to it,
// the others on threads of their own. The loop goes on elsewhere only when
// the handler is about to wait (BeforeBlocking) or holds it a while
// (LoanWatch): a call answered at once, or after a quick round trip, costs no
// second thread, and the loop's other connections wait at most that long.
// False when another thread took the loop on meanwhile.
bool Lend(FrontCore& core, IoThread& io, const Started& started) {
  LoanOf loan{&core, &io, io.loan.fetch_add(1, std::memory_order_acq_rel) + 1};
  core.loan_watch.Made();
  core.lent_loops.fetch_add(1, std::memory_order_relaxed);
  try {
    ThreadLoan lent(
        [](void* p) {
          auto* l = static_cast<LoanOf*>(p);
          HandOn(*l->core, *l->io, l->lent, false);
          TakeTurn(Turn::Call);  // the handler waits; the loop goes on elsewhere
        },
        &loan);
    RunStarted(core.call_threads, started);
  } catch (const std::exception& e) {
    log::Root().WithField("error", e.what()).Error("Front gRPC event failure");
  }
  uint64_t expected = loan.lent;
  return io.loan.compare_exchange_strong(expected, loan.lent + 1, std::memory_order_acq_rel);
}

// Runs the event loop of `io` on this thread until the loop stops or goes to
// another thread. The store calls an event starts may block, so the loop
// lends itself to them only while they do not (Lend); while other calls of
// the loop are running, the loop stays where it is and hands the calls out
// (HandOut).
void RunIo(FrontCore& core, IoThread& io) {
  TakeTurn(Turn::Loop);
  while (true) {
    try {
      if (io.io.run_one() == 0) {  // stopped
        TakeTurn(Turn::Call);
        return;
      }
    } catch (const std::exception& e) {
      // A handler's failure must not end the process; the loop goes on.
      log::Root().WithField("error", e.what()).Error("Front event loop failure");
    }
    if (io.started.empty()) continue;
    Started started;
    started.swap(io.started);
    if (io.running.load(std::memory_order_relaxed) <= started.size()) {
      // Handed on: this thread is back to serving calls. (When the watch
      // handed the loop on, the handler kept the loop's name until now.)
      if (!Lend(core, io, started)) {
        TakeTurn(Turn::Call);
        return;
      }
      TakeTurn(Turn::Loop);  // the handler gave the loop back before another thread took it
      continue;
    }
    try {
      HandOut(core.call_threads, started);
    } catch (const std::exception& e) {
      // Whatever failed, the loop keeps a thread.
      log::Root().WithField("error", e.what()).Error("Front event loop failure");
    }
  }
}

// The watch's look at every loop's loan: one that a whole period did not end
// is handed on. True while loans are being made or are out.
bool LookAtLoans(FrontCore& core) {
  bool busy = false;
  for (auto& io : core.io_threads) {
    const uint64_t loan = io->loan.load(std::memory_order_acquire);
    if (loan & 1) {
      busy = true;
      if (loan == io->watched) HandOn(core, *io, loan, true);
    } else if (loan != io->watched) {
      busy = true;
    }
    io->watched = loan;
  }
  return busy;
}

}  // namespace

FrontCore::FrontCore(const Router* r, std::vector<std::string> prefixes, FrontLimits l)
    : router(r), grpc_prefixes(std::move(prefixes)), limits(l), pool(kHttpWorkers, HttpWorkerOptions("front-http")),
      store_pool(kHttpStoreWorkers, HttpWorkerOptions("front-http-wait")),
      call_threads(kMaxIoThreads + kMaxMongoCalls + kMaxRedisCalls + kMaxMetricsStoreCalls + kMaxNoopCalls +
                       kMaxTransferCalls,
                   CallThreadOptions()),
      loan_watch(kLoanWatchPeriod, [this] { return LookAtLoans(*this); }),
      calls(std::make_shared<CallSlots>(std::array<size_t, kCallClasses>{kMaxMongoCalls, kMaxRedisCalls,
                                                                         kMaxMetricsStoreCalls, kMaxNoopCalls,
                                                                         kMaxTransferCalls, kMaxStreamingCalls,
                                                                         kMaxReflectionCalls},
                                        l.queued_calls)),
      buffered(l.buffered_bytes) {}

bool FrontCore::IsGrpcPath(std::string_view path) const {
  for (const auto& prefix : grpc_prefixes)
    if (path.substr(0, prefix.size()) == prefix) return true;
  return false;
}

bool FrontCore::RunHandler(bool waits_on_stores, std::function<void()> job) {
  return (waits_on_stores ? store_pool : pool).Submit([job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      // A handler's failure ends its request, never the process.
      log::Root().WithField("error", e.what()).Error("HTTP handler failed");
    }
  });
}

void FrontCore::BeginRequest(bool http1) {
  std::lock_guard<std::mutex> lock(requests_mu);
  ++active_requests;
  if (http1) ++http1_requests;
}

void FrontCore::EndRequest(bool http1) {
  std::lock_guard<std::mutex> lock(requests_mu);
  --active_requests;
  if (http1) --http1_requests;
  requests_cv.notify_all();
}

// The listening socket and the accept loop, on the first I/O thread.
struct Front::Listener {
  explicit Listener(FrontCore& c) : core(c), acceptor(c.io_threads[0]->io) {}
  ~Listener() {
    if (spare_fd >= 0) ::close(spare_fd);
  }

  void Arm();
  void AcceptSome();
  void Take(int fd);
  bool EvictOne();
  void Pause();

  FrontCore& core;
  tcp::acceptor acceptor;
  std::unique_ptr<asio::steady_timer> pause;
  int spare_fd = -1;  // given up to accept and refuse when descriptors run out
  size_t next = 0;
  bool closed = false;
};

void Front::Listener::Arm() {
  if (closed) return;
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec || closed) return;
    AcceptSome();
  });
}

void Front::Listener::Pause() {
  pause = std::make_unique<asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
  pause->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Arm();
  });
}

void Front::Listener::AcceptSome() {
  int listen_fd = acceptor.native_handle();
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
        if (errno == EAGAIN) return Arm();
        continue;
      case EMFILE:
      case ENFILE:
        // Out of descriptors: make room by closing an idle connection, or
        // else take the waiting connection with the spare descriptor and
        // refuse it, so the backlog does not keep the loop spinning.
        if (EvictOne()) continue;
        if (spare_fd >= 0) {
          ::close(spare_fd);
          spare_fd = -1;
          int refused = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (refused >= 0) {
            ::close(refused);
            core.refused_connections.fetch_add(1, std::memory_order_relaxed);
          }
          spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        return Pause();
      case ENOBUFS:
      case ENOMEM:
        return Pause();
      default:
        if (!closed && !core.stopping.load())
          log::Root().WithError(Error::New(std::strerror(errno))).Error("Failed serving http2 connections");
        return;
    }
  }
  // Others' turn; come back at once.
  asio::post(acceptor.get_executor(), [this] {
    if (!closed) AcceptSome();
  });
}

bool Front::Listener::EvictOne() {
  while (true) {
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard<std::mutex> lock(core.idle_mu);
      for (auto& weak : core.idle) {
        victim = weak.lock();
        if (victim) break;
      }
    }
    if (!victim) return false;
    if (victim->Evict()) return true;
  }
}

void Front::Listener::Take(int fd) {
  if (core.open_connections.load(std::memory_order_relaxed) >= core.max_connections && !EvictOne()) {
    ::close(fd);  // refused: everyone is busy
    core.refused_connections.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  IoThread& io = *core.io_threads[next++ % core.io_threads.size()];
  std::shared_ptr<Connection> conn;
  try {
    conn = std::make_shared<Connection>(core, io, tcp::socket(io.io, tcp::v4(), fd));
  } catch (const std::exception&) {
    ::close(fd);
    core.refused_connections.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(io.mu);
    io.connections.push_back(conn);
  }
  conn->Start();
}

// ---------------------------------------------------------------------------

Front::Front(std::shared_ptr<FrontCore> core, std::unique_ptr<Listener> listener)
    : core_(std::move(core)), listener_(std::move(listener)) {}

Result<std::unique_ptr<Front>> Front::Listen(uint16_t port, const Router* router, FrontOptions options) {
  auto core = std::make_shared<FrontCore>(router, std::move(options.grpc_prefixes), options.limits);
  core->max_connections = ConnectionCap();
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxIoThreads);
  for (size_t i = 0; i < threads; ++i) {
    auto io = std::make_unique<IoThread>();
    io->index = i;
    core->io_threads.push_back(std::move(io));
  }
  auto listener = std::make_unique<Listener>(*core);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("0.0.0.0"), port);
  listener->acceptor.open(endpoint.protocol(), ec);
  if (!ec) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->acceptor.bind(endpoint, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) listener->acceptor.non_blocking(true, ec);
  if (ec) {
    char text[96];
    std::snprintf(text, sizeof text, "listen tcp 0.0.0.0:%u: ", unsigned(port));
    return Error::New(text + ec.message());
  }
  listener->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  uint16_t bound = listener->acceptor.local_endpoint().port();
  char line[80];
  std::snprintf(line, sizeof line, "Listening for gRPC via http2 on port %u", unsigned(bound));
  log::Root().Info(line);
  return std::unique_ptr<Front>(new Front(std::move(core), std::move(listener)));
}

uint16_t Front::Port() const {
  boost::system::error_code ec;
  auto endpoint = listener_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Front::SetGrpcServer(grpc::Server* server) {
  if (!server || started_) return;
  for (auto& io : core_->io_threads) io->channel = CallChannel::New(server);
}

void Front::SetDirectCalls(const service::DirectCalls* calls) {
  if (!started_) core_->direct = calls;
}

Error Front::Start() {
  if (started_) return Error::New("front already started");
  if (listener_->closed) return Error::New("front closed");
  started_ = true;
  FrontCore* core = core_.get();
  for (auto& io_ptr : core->io_threads) {
    IoThread* io = io_ptr.get();
    io->work.emplace(io->io.get_executor());
    if (!core->call_threads.TryRun([core, io] { RunIo(*core, *io); })) {
      // The loops started so far stop with the front.
      io->work.reset();
      return Error::New("front: no thread for an event loop");
    }
    // The time limits of this loop's connections.
    auto sweep = std::make_shared<std::function<void()>>();
    *sweep = [core, io, weak = std::weak_ptr<std::function<void()>>(sweep)] {
      auto now = Clock::now();
      std::vector<std::shared_ptr<Connection>> live;
      {
        std::lock_guard<std::mutex> lock(io->mu);
        for (auto it = io->connections.begin(); it != io->connections.end();) {
          auto conn = it->lock();
          if (!conn) {
            it = io->connections.erase(it);
            continue;
          }
          live.push_back(std::move(conn));
          ++it;
        }
      }
      for (auto& conn : live) conn->Sweep(now);
      live.clear();
      io->sweep.expires_after(core->limits.sweep_interval);
      io->sweep.async_wait([weak](const boost::system::error_code& ec) {
        if (auto f = weak.lock(); f && !ec) (*f)();
      });
    };
    sweep_tasks_.push_back(sweep);
    asio::post(io->io, [sweep] { (*sweep)(); });
  }
  Listener* l = listener_.get();
  asio::post(core->io_threads[0]->io, [l] { l->Arm(); });
  return {};
}

void Front::Close() {
  Listener* l = listener_.get();
  auto close = [l] {
    if (l->closed) return;
    l->closed = true;
    boost::system::error_code ec;
    l->acceptor.close(ec);
    if (l->pause) l->pause->cancel();
  };
  if (!started_) {
    close();
    return;
  }
  // The acceptor belongs to the first I/O thread.
  std::promise<void> done;
  asio::post(core_->io_threads[0]->io, [&] {
    close();
    done.set_value();
  });
  done.get_future().wait();
}

namespace {

std::vector<std::shared_ptr<Connection>> FrontConnections(FrontCore& core) {
  std::vector<std::shared_ptr<Connection>> out;
  for (auto& io : core.io_threads) {
    std::lock_guard<std::mutex> lock(io->mu);
    for (auto& weak : io->connections)
      if (auto conn = weak.lock()) out.push_back(std::move(conn));
  }
  return out;
}

}  // namespace

bool Front::Shutdown(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  core_->stopping.store(true);
  Close();
  for (auto& conn : FrontConnections(*core_)) conn->Shutdown();
  bool finished;
  {
    std::unique_lock<std::mutex> lock(core_->requests_mu);
    finished = core_->requests_cv.wait_until(lock, deadline, [&] { return core_->http1_requests == 0; });
  }
  // The gRPC calls still in progress end with the process; their clients
  // hear so before it does, within the same limit.
  std::vector<std::shared_ptr<Connection>> connections = FrontConnections(*core_);
  for (auto& conn : connections) conn->EndCalls();
  for (auto& conn : connections)
    while (!conn->Flushed() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return finished;
}

void Front::CloseAll() {
  for (auto& conn : FrontConnections(*core_)) conn->CloseNow();
}

Front::~Front() {
  core_->stopping.store(true);
  Close();
  CloseAll();
  // Calls cancelled by the closing connections finish on gRPC's threads, or
  // hand their last events to the I/O threads; wait for them (briefly: the
  // server may be gone already).
  auto until = Clock::now() + std::chrono::seconds(5);
  while (started_ && core_->live_calls.load() > 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  core_->pool.Stop();
  core_->store_pool.Stop();
  // The loops stop; what their events hand them from now on waits for the
  // poll below.
  for (auto& io : core_->io_threads) {
    io->work.reset();
    io->io.stop();
  }
  // Waits for the handlers in progress and for the threads of the loops.
  core_->call_threads.Stop();
  core_->loan_watch.Stop();
  CloseAll();  // answers handed back meanwhile
  for (auto& io : core_->io_threads)
    if (io->channel) io->channel->Shutdown();
  for (auto& io : core_->io_threads) io->channel.reset();
  // What is still queued (a granted call slot, a read of a closed
  // connection) runs now, against closed connections, so that nothing is
  // left to run while the loops are taken apart; a call it starts finds no
  // thread and is refused.
  for (auto& io : core_->io_threads) {
    io->sweep.cancel();
    io->io.restart();
    io->io.poll();
    for (auto& c : std::exchange(io->started, {})) c->RunOn(core_->call_threads);
  }
  sweep_tasks_.clear();
  listener_.reset();
  for (auto& io : core_->io_threads) {
    std::lock_guard<std::mutex> lock(io->mu);
    io->connections.clear();
  }
}

Front::Stats Front::GetStats() const {
  Stats st;
  const FrontCore& c = *core_;
  st.open_connections = c.open_connections.load();
  st.http1_connections = c.http1_connections.load();
  st.http2_connections = c.http2_connections.load();
  st.grpc_calls = c.grpc_calls.load();
  st.direct_calls = c.direct_calls.load();
  st.lent_loops = c.lent_loops.load();
  st.handed_on_loops = c.handed_on_loops.load();
  st.watched_loops = c.watched_loops.load();
  st.refused_connections = c.refused_connections.load();
  st.evicted_connections = c.evicted_connections.load();
  st.timed_out_connections = c.timed_out_connections.load();
  st.calmed_connections = c.calmed_connections.load();
  st.live_calls = c.live_calls.load();
  st.buffered_bytes = c.buffered.Used();
  st.max_connections = c.max_connections;
  st.refused_streams = c.refused_streams.load();
  st.refused_buffers = c.refused_buffers.load();
  st.held_back_calls = c.held_back_calls.load();
  for (size_t i = 0; i < kCallClasses; ++i) {
    const CallSlots::Counts counts = c.calls->CountsOf(static_cast<CallClass>(i));
    st.calls[i] = {counts.in_use, counts.waiting, counts.refused, counts.timed_out};
  }
  st.threads = c.call_threads.Threads();
  st.idle_threads = c.call_threads.IdleThreads();
  std::lock_guard<std::mutex> lock(core_->requests_mu);
  st.active_requests = c.active_requests;
  return st;
}

}  // namespace fendal::net
