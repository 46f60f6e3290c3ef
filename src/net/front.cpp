#include "net/front.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <grpcpp/server.h>

#include "log/logger.h"
#include "net/connection.h"
#include "net/front_core.h"
#include "net/listener.h"

namespace fendal::net {

namespace asio = boost::asio;

Front::Front(std::shared_ptr<FrontCore> core, std::unique_ptr<Listener> listener)
    : core_(std::move(core)), listener_(std::move(listener)) {}

Result<std::unique_ptr<Front>> Front::Listen(uint16_t port, const Router* router, FrontOptions options) {
  size_t loops = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxIoThreads);
  auto core = std::make_shared<FrontCore>(router, std::move(options.grpc_prefixes), options.limits, loops);
  Result<std::unique_ptr<Listener>> listener = Listener::Open(port, *core);
  if (!listener.ok()) return listener.error();
  char line[80];
  std::snprintf(line, sizeof line, "Listening for gRPC via http2 on port %u", unsigned((*listener)->Port()));
  log::Root().Info(line);
  return std::unique_ptr<Front>(new Front(std::move(core), std::move(listener).value()));
}

uint16_t Front::Port() const { return listener_->Port(); }

void Front::SetGrpcServer(grpc::Server* server) {
  if (!server || started_) return;
  for (size_t i = 0; i < core_->loops.Count(); ++i) core_->loops.Loop(i).channel = CallChannel::New(server);
}

void Front::SetDirectCalls(const service::DirectCalls* calls) {
  if (!started_) core_->direct = calls;
}

Error Front::Start() {
  if (started_) return Error::New("front already started");
  if (listener_->Closed()) return Error::New("front closed");
  started_ = true;
  FrontCore* core = core_.get();
  for (size_t i = 0; i < core->loops.Count(); ++i) {
    IoThread* io = &core->loops.Loop(i);
    if (!core->loops.StartLoop(*io)) return Error::New("front: no thread for an event loop");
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
  asio::post(core->loops.Loop(0).io, [l] { l->Arm(); });
  return {};
}

void Front::Close() {
  Listener* l = listener_.get();
  if (!started_) {
    l->Close();
    return;
  }
  // The acceptor belongs to the first loop.
  std::promise<void> done;
  asio::post(core_->loops.Loop(0).io, [&] {
    l->Close();
    done.set_value();
  });
  done.get_future().wait();
}

namespace {

std::vector<std::shared_ptr<Connection>> FrontConnections(FrontCore& core) {
  std::vector<std::shared_ptr<Connection>> out;
  for (size_t i = 0; i < core.loops.Count(); ++i) {
    IoThread& io = core.loops.Loop(i);
    std::lock_guard<std::mutex> lock(io.mu);
    for (auto& weak : io.connections)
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
  bool finished = core_->requests.WaitForHttp1(deadline);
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
  while (started_ && core_->stats.live_calls.Get() > 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  core_->StopHandlers();
  // The loops stop; what their events hand them from now on waits for the
  // drain below. Waits for the handlers in progress and for the threads of
  // the loops.
  LoopScheduler& loops = core_->loops;
  loops.Stop();
  CloseAll();  // answers handed back meanwhile
  for (size_t i = 0; i < loops.Count(); ++i)
    if (loops.Loop(i).channel) loops.Loop(i).channel->Shutdown();
  for (size_t i = 0; i < loops.Count(); ++i) {
    loops.Loop(i).channel.reset();
    loops.Loop(i).sweep.cancel();
  }
  // What is still queued (a granted call slot, a read of a closed
  // connection) runs now, against closed connections, so that nothing is
  // left to run while the loops are taken apart; a call it starts finds no
  // thread and is refused.
  loops.Drain();
  sweep_tasks_.clear();
  listener_.reset();
  for (size_t i = 0; i < loops.Count(); ++i) {
    std::lock_guard<std::mutex> lock(loops.Loop(i).mu);
    loops.Loop(i).connections.clear();
  }
}

Front::Stats Front::GetStats() const {
  Stats st = core_->Stats();
  st.max_connections = listener_->MaxConnections();
  return st;
}

}  // namespace fendal::net
