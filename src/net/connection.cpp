/*
 * Runs one client socket from its first byte to its close. Input goes to the current session,
 * whose output is gathered in out_ and written without blocking; the first session only recognises
 * the protocol and then swaps in the one that speaks it. Reads, writable events, sweeps, answers
 * and posted tasks each take the connection's lock, and what changes the session is followed by
 * Pump, which sends, then either starts the linger or arms the next read. The flags for reading,
 * writing and posted work keep at most one of each pending.
 */
#include "net/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <vector>

#include <boost/asio/post.hpp>

#include "log/logger.h"
#include "net/grpc_stream.h"
#include "net/http1.h"
#include "net/http2.h"

namespace fendal::net {

namespace {

// How much output is gathered before it is written.
constexpr size_t kOutputChunk = 64 * 1024;

// The first step of every connection: the HTTP/2 preface or anything else
// (HTTP/1.1). It needs at most the preface's 24 bytes, and decides at the
// first byte that differs.
class Sniffer : public Session {
 public:
  explicit Sniffer(Connection& conn) : conn_(conn) {}

  void OnInput(const char* data, size_t len) override {
    seen_.append(data, len);
    // Compares only as much as has arrived: "PRI" matches so far and waits for more, while "POST"
    // differs at its second byte and goes to HTTP/1.
    size_t n = std::min(seen_.size(), kHttp2Preface.size());
    if (seen_.compare(0, n, kHttp2Preface.substr(0, n)) != 0) {
      Hand(NewHttp1Session(conn_));
    } else if (seen_.size() >= kHttp2Preface.size()) {
      Hand(NewHttp2Session(conn_));
    }
  }
  void OnPeerClosed() override { done_ = true; }
  void CollectOutput(std::string&, size_t) override {}
  bool WantsInput() const override { return !done_; }
  bool Done() const override { return done_; }
  // Counts as idle, so a client that has not yet shown its protocol can be evicted.
  bool Idle() const override { return true; }
  Clock::time_point Deadline() const override { return conn_.AcceptedAt() + conn_.Core().limits.header_timeout; }
  void OnDeadline() override { done_ = true; }
  void OnShutdown() override { done_ = true; }
  void Abort() override {}
  void OnAnswer(uint64_t, Response) override {}

 private:
  // Switch parks this object in retired_ rather than destroying it, so the call can finish. The
  // new session is fed everything seen so far, the preface included, since those bytes are gone
  // from the socket.
  void Hand(std::unique_ptr<Session> next) {
    std::string seen = std::move(seen_);
    Session* s = next.get();
    conn_.Switch(std::move(next));
    s->OnInput(seen.data(), seen.size());
  }

  Connection& conn_;
  std::string seen_;
  bool done_ = false;
};

// An inert session: it is done from the start and has no deadline, so the next Pump begins the
// linger as soon as pending output is written.
class Closed : public Session {
 public:
  void OnInput(const char*, size_t) override {}
  void OnPeerClosed() override {}
  void CollectOutput(std::string&, size_t) override {}
  bool WantsInput() const override { return false; }
  bool Done() const override { return true; }
  bool Idle() const override { return true; }
  Clock::time_point Deadline() const override { return Clock::time_point::max(); }
  void OnDeadline() override {}
  void OnShutdown() override {}
  void Abort() override {}
  void OnAnswer(uint64_t, Response) override {}
};

}  // namespace

std::unique_ptr<Session> NewClosedSession() { return std::make_unique<Closed>(); }

Connection::Connection(FrontCore& core, IoThread& io, boost::asio::ip::tcp::socket socket)
    : core_(core), io_(io), socket_(std::move(socket)), fd_(socket_.native_handle()),
      session_(std::make_unique<Sniffer>(*this)), accepted_at_(Clock::now()) {
  core_.stats.open_connections.Add();
}

Connection::~Connection() {
  if (in_idle_list_) core_.idle.Remove(idle_it_);
  core_.stats.open_connections.Sub();
}

// Separate from the constructor because the idle list and the posted read need weak and shared
// pointers to this object, which exist only once a shared_ptr owns it.
void Connection::Start() {
  auto lock = Lock();
  UpdateIdle();
  ArmRead();
}

// The old session may be the caller, with its method still on the stack, so it is kept until
// ReadSome or Send clears retired_.
void Connection::Switch(std::unique_ptr<Session> next) {
  retired_.push_back(std::move(session_));
  session_ = std::move(next);
}

void Connection::ArmRead() {
  if (reading_ || closed_ || peer_closed_ || !session_->WantsInput()) return;
  reading_ = true;
  // Posted rather than waited for: bytes may already be waiting, and the
  // reactor only reports new ones.
  boost::asio::post(io_.io, [self = shared_from_this()] { self->ReadSome(); });
}

// Reads until the socket is empty, the session wants no more, or the burst limit is reached. While
// lingering, bytes are dropped and only the peer's close matters.
void Connection::ReadSome() {
  auto lock = Lock();
  reading_ = false;
  if (closed_) return;
  try {
    char buf[16384];
    size_t total = 0;
    while (!closed_ && (lingering_ || session_->WantsInput())) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (!lingering_) session_->OnInput(buf, static_cast<size_t>(n));
        retired_.clear();
        total += static_cast<size_t>(n);
        if (total >= kReadBurst) {  // others' turn; come back later
          reading_ = true;
          boost::asio::post(io_.io, [self = shared_from_this()] { self->ReadSome(); });
          break;
        }
        // A short read has most likely emptied the socket: the answers it
        // brought go out first, then the wait for more is set up without the
        // read that would find the socket empty (setting it up reports bytes
        // that came meanwhile at once).
        if (static_cast<size_t>(n) < sizeof buf) {
          // Send and not Pump: reading_ is still false here, so Pump would post another read.
          if (!lingering_ && !writing_) Send();
          if (closed_) return;
          if (lingering_ || session_->WantsInput())
            WaitFor(boost::asio::socket_base::wait_read, &Connection::reading_, &Connection::ReadSome);
          break;
        }
        continue;
      }
      if (n == 0) {
        // The peer has only finished sending; the session may still owe answers, so the connection
        // goes on until it is done.
        peer_closed_ = true;
        if (lingering_) {
          Close();
          return;
        }
        session_->OnPeerClosed();
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitFor(boost::asio::socket_base::wait_read, &Connection::reading_, &Connection::ReadSome);
        break;
      }
      Close();  // reset by the peer, or worse
      return;
    }
    if (!lingering_) Pump();
  } catch (const std::exception& e) {
    // A failure in one connection ends that connection only.
    log::Root().WithField("error", e.what()).Debug("Closing a connection after a failure");
    Close();
  }
}

// Sets the flag for as long as the wait lasts. On success `then` must clear it under the lock; on
// error it is cleared here. The captured pointer keeps the connection alive meanwhile.
void Connection::WaitFor(boost::asio::socket_base::wait_type what, bool Connection::*waiting, void (Connection::*then)()) {
  this->*waiting = true;
  socket_.async_wait(what, [self = shared_from_this(), waiting, then](const boost::system::error_code& ec) {
    if (ec) {  // the socket was closed
      auto lock = self->Lock();
      self.get()->*waiting = false;
      return;
    }
    (self.get()->*then)();
  });
}

void Connection::OnWritable() {
  auto lock = Lock();
  writing_ = false;
  if (closed_) return;
  try {
    Pump();
  } catch (const std::exception& e) {
    log::Root().WithField("error", e.what()).Debug("Closing a connection after a failure");
    Close();
  }
}

// Sending comes first because it may close the connection or empty out_. The linger starts only
// with nothing left to write, as it shuts the sending side.
void Connection::Pump() {
  if (closed_ || lingering_) return;
  Send();
  if (closed_) return;
  ReleaseSoon();
  if (session_->Done() && out_.empty() && !writing_) {
    BeginLinger();
    return;
  }
  UpdateIdle();
  ArmRead();
}

void Connection::Send() {
  while (true) {
    // At 64 KiB or more the session is asked for nothing further until the socket takes some, so a
    // slow reader does not make out_ grow without end.
    if (out_.size() < kOutputChunk) session_->CollectOutput(out_, kOutputChunk);
    retired_.clear();
    if (out_.empty() || writing_) break;
    ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_.erase(0, static_cast<size_t>(n));
      // Progress resets the stall clock, so the write timeout limits the time without a byte
      // taken, not the time for a whole answer.
      write_stalled_since_ = {};
      if (out_.empty()) session_->OnFlushed();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (write_stalled_since_ == Clock::time_point{}) write_stalled_since_ = Clock::now();
      WaitFor(boost::asio::socket_base::wait_write, &Connection::writing_, &Connection::OnWritable);
      break;
    }
    Close();  // the peer is gone
    return;
  }
}

void Connection::PumpSoon() {
  if (pump_posted_ || closed_) return;
  // Further calls before the task runs share its one Pump. The flag is cleared before that Pump,
  // so a call made during it posts another.
  pump_posted_ = true;
  boost::asio::post(io_.io, [self = shared_from_this()] {
    auto lock = self->Lock();
    self->pump_posted_ = false;
    try {
      self->Pump();
    } catch (const std::exception& e) {
      log::Root().WithField("error", e.what()).Debug("Closing a connection after a failure");
      self->Close();
    }
  });
}

void Connection::BeginLinger() {
  if (peer_closed_) {
    Close();
    return;
  }
  // Half-close, then drop what the peer still sends until it closes too or
  // the linger time passes: closing with unread input would reset the
  // connection and could destroy the answer before the peer has read it.
  ::shutdown(fd_, SHUT_WR);
  lingering_ = true;
  linger_until_ = Clock::now() + core_.limits.linger;
  // Nothing more can be sent after the half-close, so the session drops its remaining work.
  session_->Abort();
  UpdateIdle();
  if (!reading_) {
    reading_ = true;
    boost::asio::post(io_.io, [self = shared_from_this()] { self->ReadSome(); });
  }
}

void Connection::Close() {
  if (closed_) return;
  // Set before Abort, so that a nested Close returns at once. Closing the socket ends pending
  // waits with an error, which releases their references.
  closed_ = true;
  session_->Abort();
  boost::system::error_code ignored;
  socket_.close(ignored);
  UpdateIdle();
}

// idle_it_ is valid only while in_idle_list_ is true, so both change together here. A lingering
// connection counts as idle because its output is already written.
void Connection::UpdateIdle() {
  bool idle = !closed_ && (lingering_ || session_->Idle());
  if (idle == in_idle_list_) return;
  if (idle) {
    idle_it_ = core_.idle.Add(weak_from_this());
  } else {
    core_.idle.Remove(idle_it_);
  }
  in_idle_list_ = idle;
}

std::string Connection::Peer() const {
  boost::system::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

bool Connection::Reserve(size_t n, bool answer) {
  const FrontLimits& limits = core_.limits;
  const size_t held = reserved_.load() + n;
  // Up to its share a connection may use the last of the common budget; beyond it, the reserve
  // must stay free. With a share of 100 and 80 held, asking for 20 needs no reserve, asking for 30
  // does.
  const size_t keep = held > limits.connection_share ? limits.buffered_reserve : 0;
  if (held > limits.connection_bytes || !core_.buffered.TryTake(n, keep)) {
    core_.stats.refused_buffers.Add();
    return false;
  }
  reserved_ += n;
  if (answer) unread_ += n;
  return true;
}

// Must mirror an earlier Reserve with the same size and flag, or the counters drift and can wrap
// below zero.
void Connection::Unreserve(size_t n, bool answer) {
  core_.buffered.Give(n);
  reserved_ -= n;
  if (answer) unread_ -= n;
}

void Connection::HoldBack(std::weak_ptr<GrpcStream> stream) {
  // Those that ended meanwhile go before the list grows: it keeps no more
  // than twice the streams held back.
  if (held_back_.size() == held_back_.capacity())
    std::erase_if(held_back_, [](const std::weak_ptr<GrpcStream>& s) { return s.expired(); });
  held_back_.push_back(std::move(stream));
}

void Connection::ReleaseSoon() {
  if (held_back_.empty() || release_posted_ || closed_ || HoldsBack()) return;
  release_posted_ = true;
  boost::asio::post(io_.io, [self = shared_from_this()] {
    auto lock = self->Lock();
    self->release_posted_ = false;
    if (self->closed_) return;
    try {
      // In the order they came, while there is room: those that start may
      // fill it again.
      std::vector<std::weak_ptr<GrpcStream>> waiting;
      // Swapped out first, because a stream told of room may call HoldBack again and change the
      // list during the walk.
      waiting.swap(self->held_back_);
      size_t i = 0;
      for (; i < waiting.size() && !self->HoldsBack(); ++i)
        if (auto stream = waiting[i].lock()) stream->OnRoom();
      // Streams not reached go ahead of those that joined during the walk: if A, B, C waited and
      // room ended after A, which was held back again, the list is B, C, A.
      self->held_back_.insert(self->held_back_.begin(), std::make_move_iterator(waiting.begin() + i),
                              std::make_move_iterator(waiting.end()));
      self->Pump();
    } catch (const std::exception& e) {
      log::Root().WithField("error", e.what()).Debug("Closing a connection after a failure");
      self->Close();
    }
  });
}

// Checks one time limit after another: a lingering connection has only its linger time, then comes
// a stalled write, then the session's own deadline.
void Connection::Sweep(Clock::time_point now) {
  auto lock = Lock();
  if (closed_) return;
  try {
    if (lingering_) {
      if (now >= linger_until_) Close();
      return;
    }
    if (writing_ && write_stalled_since_ != Clock::time_point{} &&
        now - write_stalled_since_ >= core_.limits.write_timeout) {
      core_.stats.timed_out_connections.Add();
      Close();
      return;
    }
    bool changed = session_->Sweep(now);
    ReleaseSoon();  // room given back away from the lock
    if (now >= session_->Deadline()) {
      core_.stats.timed_out_connections.Add();
      // Unlike a stalled write, this does not close outright: the session decides how to end, and
      // Pump sends what it still has to say.
      session_->OnDeadline();
      changed = true;
    }
    if (changed) Pump();
  } catch (const std::exception& e) {
    log::Root().WithField("error", e.what()).Debug("Closing a connection after a failure");
    Close();
  }
}

bool Connection::Evict() {
  auto lock = Lock();
  // Checked again under the lock, since the connection may have turned busy after it was picked
  // from the list.
  if (closed_ || !in_idle_list_) return false;
  core_.stats.evicted_connections.Add();
  Close();
  return true;
}

void Connection::Shutdown() { Tell(&Session::OnShutdown); }

void Connection::EndCalls() { Tell(&Session::EndCalls); }

// Pump follows the step, so a session that it finishes moves on to the linger without waiting for
// another event.
void Connection::Tell(void (Session::*step)()) {
  auto lock = Lock();
  if (closed_) return;
  try {
    (session_.get()->*step)();
    Pump();
  } catch (const std::exception&) {
    Close();
  }
}

bool Connection::Flushed() {
  auto lock = Lock();
  // Covers only out_ and the socket wait, not output the session has yet to hand over. Lingering
  // implies that everything gathered was written.
  return closed_ || lingering_ || (out_.empty() && !writing_);
}

void Connection::CloseNow() {
  auto lock = Lock();
  Close();
}

void Connection::Deliver(uint64_t token, Response response) {
  auto lock = Lock();
  try {
    // The session receives the answer even after a close; only the pump is then skipped.
    session_->OnAnswer(token, std::move(response));
    if (!closed_) Pump();
  } catch (const std::exception&) {
    Close();
  }
}

}  // namespace fendal::net
