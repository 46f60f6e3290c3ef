#pragma once
// One accepted TCP connection: its socket, its output, its time limits, and
// the session that speaks its protocol (first the sniffing step, then
// HTTP/1.1 or HTTP/2).
//
// Threads: the connection's I/O thread (whichever thread runs its event loop
// at the time) reads, writes and checks time limits;
// handler threads hand back HTTP answers, gRPC's threads the events of the
// calls it serves, and the front's call threads and stream handlers the
// answers and messages of the calls the front serves itself. Whoever touches the connection holds its lock (Lock()), and after a
// change calls Pump(), which writes what the session has to say, re-arms
// reading and closes the connection when the session is done (or PumpSoon(),
// which leaves that to the I/O thread). gRPC calls are only started, never
// waited for, under the lock, and a completion that arrives while the lock's
// holder starts an operation, or finds the lock taken, goes to the I/O thread
// (see CallChannel), so the lock is never taken twice.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "net/front_core.h"
#include "net/grpc_stream_host.h"
#include "net/router.h"

namespace fendal::net {

class Session {
 public:
  virtual ~Session() = default;
  // Bytes from the peer.
  virtual void OnInput(const char* data, size_t len) = 0;
  // The peer closed its side.
  virtual void OnPeerClosed() = 0;
  // Appends output to `out` while it holds fewer than `limit` bytes.
  virtual void CollectOutput(std::string& out, size_t limit) = 0;
  // Everything collected so far has been written.
  virtual void OnFlushed() {}
  virtual bool WantsInput() const = 0;
  // Nothing more will be said: close once the output is written.
  virtual bool Done() const = 0;
  // Nothing in progress: the connection may be closed to make room.
  virtual bool Idle() const = 0;
  // When the session's current time limit passes (Clock::time_point::max()
  // for none), and what then happens.
  virtual Clock::time_point Deadline() const = 0;
  virtual void OnDeadline() = 0;
  // At every check of the time limits: those of the session's own streams;
  // true when it has something to send.
  virtual bool Sweep(Clock::time_point) { return false; }
  // Graceful shutdown has begun.
  virtual void OnShutdown() = 0;
  // The process is about to end: every gRPC call still in progress ends as
  // on a dropped connection, so that its client may try it again.
  virtual void EndCalls() {}
  // The connection is closing: cancel what is in progress.
  virtual void Abort() = 0;
  // The answer of an HTTP request that ran on the handler pool.
  virtual void OnAnswer(uint64_t token, Response response) = 0;
};

// A session with nothing to say, for a connection that must close.
std::unique_ptr<Session> NewClosedSession();

class Connection : public std::enable_shared_from_this<Connection>, public GrpcStreamHost {
 public:
  Connection(FrontCore& core, IoThread& io, boost::asio::ip::tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading (posted to the I/O thread).
  void Start();

  std::unique_lock<std::mutex> Lock() override { return std::unique_lock<std::mutex>(mu_); }
  // The lock if no one holds it.
  std::unique_lock<std::mutex> TryLock() { return std::unique_lock<std::mutex>(mu_, std::try_to_lock); }

  // --- With the lock held ---------------------------------------------------
  void Pump() override;
  // Pump() on the I/O thread's next turn, so that output made meanwhile
  // (on any thread) goes out together.
  void PumpSoon();
  // Pump() now, unless PumpSoon() has one on its way.
  void Flush() {
    if (!pump_posted_) Pump();
  }
  // Replaces the session; the old one stays alive until the current event is
  // handled, so a session may replace itself.
  void Switch(std::unique_ptr<Session> next);
  // Output ahead of whatever the session collects next.
  void Write(std::string_view bytes) { out_.append(bytes); }
  void Close();
  bool Closed() const { return closed_; }
  Clock::time_point AcceptedAt() const { return accepted_at_; }
  // The client's address and port, for log lines.
  std::string Peer() const;
  // Bytes held on this connection (within its limit and the process's); all
  // or nothing. Beyond its share it leaves the process's reserve to the
  // others. `answer`: of an answer not yet read.
  bool Reserve(size_t n, bool answer = false) override;
  void Unreserve(size_t n, bool answer = false) override;
  // Whether its client leaves more answers unread than its share: its calls
  // that are ready to start wait (HoldBack) until it reads.
  bool HoldsBack() const override { return unread_.load(std::memory_order_relaxed) > core_.limits.connection_share; }
  // The stream starts (GrpcStream::OnRoom) once the connection has room.
  void HoldBack(std::weak_ptr<GrpcStream> stream) override;

  FrontCore& Core() override { return core_; }
  IoThread& Io() override { return io_; }
  Connection& Conn() override { return *this; }

  // --- Taking the lock themselves -------------------------------------------
  // Checks the time limits.
  void Sweep(Clock::time_point now);
  // Closes the connection if it is still idle; true when it did.
  bool Evict();
  void Shutdown();
  // Session::EndCalls, then writes what that says.
  void EndCalls();
  // Everything said so far has gone to the socket (or the connection is closed).
  bool Flushed();
  // Closes the connection whatever it is doing.
  void CloseNow();
  // Hands an HTTP answer to the session.
  void Deliver(uint64_t token, Response response);

 private:
  void ReadSome();      // I/O thread
  void OnWritable();    // I/O thread
  // Writes what the session has to say, as far as the socket takes it.
  void Send();
  void ArmRead();
  // Waits until the socket can be read or written, then calls `then`;
  // `waiting` is set meanwhile.
  void WaitFor(boost::asio::socket_base::wait_type what, bool Connection::*waiting, void (Connection::*then)());
  void UpdateIdle();
  void BeginLinger();
  // Starts the calls held back, on the loop's next turn, once there is room.
  void ReleaseSoon();
  // Runs a step of the session, then writes what it says.
  void Tell(void (Session::*step)());

  FrontCore& core_;
  IoThread& io_;
  std::mutex mu_;
  boost::asio::ip::tcp::socket socket_;
  int fd_;
  std::unique_ptr<Session> session_;
  std::vector<std::unique_ptr<Session>> retired_;
  std::string out_;
  bool reading_ = false;       // a read is posted or waiting
  bool writing_ = false;       // waiting until the socket takes more
  bool pump_posted_ = false;
  bool peer_closed_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  Clock::time_point accepted_at_;
  Clock::time_point linger_until_;
  Clock::time_point write_stalled_since_{};
  std::atomic<size_t> reserved_{0};  // also given back by calls that outlive the lock
  std::atomic<size_t> unread_{0};    // of those, answers
  std::vector<std::weak_ptr<GrpcStream>> held_back_;
  bool release_posted_ = false;
  bool in_idle_list_ = false;
  IdleConnections::Place idle_it_;
};

}  // namespace fendal::net
