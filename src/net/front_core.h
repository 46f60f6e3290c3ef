#pragma once
// What every connection of the front shares: the router, the limits, the
// budgets, the handler pools, the event loops (each with its channel to the
// gRPC server), the list of connections that may be closed
// to make room, and the counters.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/budgets.h"
#include "net/call_channel.h"
#include "net/limits.h"
#include "net/loan_watch.h"
#include "net/router.h"
#include "util/executor.h"

namespace fendal::service {
class DirectCalls;
}

namespace fendal::net {

class Connection;
class DirectUnaryCall;

// One event loop: it runs the connections given to it, which make their
// gRPC calls on its channel. One thread at a time runs it (front.cpp, RunIo).
struct IoThread {
  size_t index = 0;
  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::unique_ptr<CallChannel> channel;
  boost::asio::steady_timer sweep{io};
  // The calls served by the front itself that the event being handled
  // started, for the thread running the loop to hand out once the event is
  // done; touched by that thread only.
  std::vector<std::shared_ptr<DirectUnaryCall>> started;
  // Of the calls the loop started, those whose handlers have not returned.
  std::atomic<size_t> running{0};
  // The loop's loans to the handlers of the calls it read, counted: odd while
  // the thread that ran the loop serves such a call in its stead, even while
  // the loop runs (RunIo in front.cpp). The thread that moves it from odd to
  // even runs the loop from then on.
  std::atomic<uint64_t> loan{0};
  // The last loan for which another thread was asked to take the loop on.
  std::atomic<uint64_t> asked{0};
  // The loan the watch saw at its last look; touched by the watch only.
  uint64_t watched = 0;

  std::mutex mu;  // guards connections
  std::list<std::weak_ptr<Connection>> connections;
};

struct FrontCore {
  FrontCore(const Router* router, std::vector<std::string> grpc_prefixes, FrontLimits limits);

  bool IsGrpcPath(std::string_view path) const;

  const Router* router;
  const std::vector<std::string> grpc_prefixes;
  const FrontLimits limits;
  size_t max_connections = kMaxConnections;

  // The HTTP handlers' threads, and those of the handlers that wait on the
  // stores.
  Executor pool;
  Executor store_pool;
  // Runs `job` on the ones of its kind (Router::WaitsOnStores); false when
  // their queue is full or they have stopped.
  bool RunHandler(bool waits_on_stores, std::function<void()> job);
  // The calls the front serves itself, and the threads that run the event
  // loops and their handlers: one for each loop and for each call the budget
  // lets through (streams that wait hold none).
  const service::DirectCalls* direct = nullptr;
  Executor call_threads;
  // Hands on the loops that handlers hold too long; stopped by the front
  // before the loops go.
  LoanWatch loan_watch;
  // Shared: a handler may keep a slot past the front's life.
  std::shared_ptr<CallSlots> calls;
  ByteBudget buffered;

  std::atomic<bool> stopping{false};

  // Connections that may be closed to make room for a new one, oldest first.
  std::mutex idle_mu;
  std::list<std::weak_ptr<Connection>> idle;

  // HTTP requests being answered. Graceful shutdown waits for those over
  // HTTP/1.1 only: what HTTP/2 connections carry (all gRPC traffic, and the
  // HTTP requests on h2c) ends with the process.
  std::mutex requests_mu;
  std::condition_variable requests_cv;
  uint64_t active_requests = 0;
  uint64_t http1_requests = 0;
  void BeginRequest(bool http1);
  void EndRequest(bool http1);

  std::atomic<uint64_t> open_connections{0};
  std::atomic<uint64_t> live_calls{0};
  std::atomic<uint64_t> http1_connections{0}, http2_connections{0}, grpc_calls{0}, direct_calls{0};
  std::atomic<uint64_t> lent_loops{0}, handed_on_loops{0}, watched_loops{0};
  std::atomic<uint64_t> refused_connections{0}, evicted_connections{0}, timed_out_connections{0};
  std::atomic<uint64_t> calmed_connections{0}, refused_streams{0}, refused_buffers{0};
  // gRPC calls waiting for their connection's client to read.
  std::atomic<uint64_t> held_back_calls{0};

  // Last, so it goes first: connections still queued in an event loop are
  // destroyed while everything above is there.
  std::vector<std::unique_ptr<IoThread>> io_threads;
};

}  // namespace fendal::net
