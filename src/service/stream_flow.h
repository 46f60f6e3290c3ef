#pragma once
// The back-pressure of a server stream, the same whatever carries it (the
// front's HTTP/2 stream, net/direct_stream.h; gRPC's own server,
// service/grpc_stream_calls.h): the bytes sent that the client has not taken
// yet, whether the call is over for the client or finished by its handler,
// and the handler's room and cancel callbacks. The transport's messages not
// yet handed on (`Outbox`, with a Clear()) are kept under the same lock, so
// that a message, the status and the end of the call are seen in one order.
//
// A call is over for the client once the transport says so (Over), and also
// once the handler's context has ended (the client left, or its deadline
// passed) before the transport saw it: a handler that asks OnCancel then is
// told at once, not when the transport next looks.
//
// The callbacks never run under the flow's lock: those handed back (Over,
// Taken) are the transport's to run where it may.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

#include "service/stream_call.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::service {

template <class Outbox>
class StreamFlow {
 public:
  using Callback = std::function<void()>;
  struct State {
    bool over = false;      // for the client: nothing more goes out
    bool finished = false;  // by the handler
  };
  // What the handler asked to be told of, once the call is over.
  struct Ended {
    Callback ended, room;
    void Run() {
      if (ended) ended();
      if (room) room();
    }
  };

  // `ctx`: the handler's, which outlives the flow.
  explicit StreamFlow(const Context& ctx) : ctx_(ctx) {}

  // --- For the handler (StreamCall's methods) ---------------------------------

  // Counts a message of `bytes` in and runs `put(outbox)`: ErrCanceled once
  // the call is over or finished, RESOURCE_EXHAUSTED while the client has
  // left more than kMaxStreamHeldBytes unread.
  template <class Put>
  Error Send(size_t bytes, Put&& put) {
    std::lock_guard lock(mu_);
    if (state_.over || state_.finished) return ErrCanceled;
    if (held_ > kMaxStreamHeldBytes) return StreamHeldTooLong();
    held_ += bytes;
    put(outbox_);
    Notify();
    return {};
  }

  bool Full() const {
    std::lock_guard lock(mu_);
    return held_ > kStreamShareBytes;
  }

  void WhenRoom(Callback room) {
    {
      std::lock_guard lock(mu_);
      if (held_ > kStreamShareBytes && !state_.over && !state_.finished) {
        room_ = std::move(room);
        return;
      }
    }
    room();
  }

  void OnCancel(Callback ended) {
    Ended now;
    {
      std::lock_guard lock(mu_);
      if (state_.finished) return;
      if (!state_.over && !ctx_.Done()) {
        on_cancel_ = std::move(ended);
        Notify();  // a waiting writer looks at the context from now on
        return;
      }
      now = OverLocked();
    }
    now.ended = std::move(ended);
    now.Run();
  }

  // The first Finish: runs `end(outbox, state)` (the status, for the
  // transport to hand on) and drops the callbacks. False when it had
  // finished already.
  template <class End>
  bool Finish(End&& end) {
    Ended dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    if (state_.finished) return false;
    state_.finished = true;
    dropped.ended = std::move(on_cancel_);
    dropped.room = std::move(room_);
    end(outbox_, std::as_const(state_));
    Notify();
    return true;
  }

  // --- For the transport ------------------------------------------------------

  // `n` bytes of the messages went to the client: the room callback, when it
  // is due now.
  Callback Taken(size_t n) {
    std::lock_guard lock(mu_);
    held_ -= std::min(n, held_);
    if (room_ && held_ <= kStreamShareBytes) return std::exchange(room_, nullptr);
    return nullptr;
  }

  // The call is over for the client: what is queued goes nowhere, and the
  // handler's callbacks are handed back (empty when it was over already).
  Ended Over() {
    std::lock_guard lock(mu_);
    return OverLocked();
  }

  // Runs `f(outbox, state)` under the lock.
  template <class F>
  decltype(auto) With(F&& f) {
    std::lock_guard lock(mu_);
    return f(outbox_, std::as_const(state_));
  }

  // Waits until `ready(outbox, state)`, run under the lock, says so: looked
  // at again after each Send, Finish, OnCancel, Over and Wake.
  template <class Ready>
  void Wait(Ready&& ready) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return ready(outbox_, std::as_const(state_)); });
    --waiting_;
  }
  void Wake() {
    std::lock_guard lock(mu_);
    Notify();
  }

 private:
  Ended OverLocked() {
    if (state_.over) return {};
    state_.over = true;
    outbox_.Clear();
    held_ = 0;
    Notify();
    return Ended{std::exchange(on_cancel_, nullptr), std::exchange(room_, nullptr)};
  }
  void Notify() {
    if (waiting_) cv_.notify_all();
  }

  const Context& ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  Outbox outbox_;
  State state_;
  size_t held_ = 0;  // sent and not yet taken by the client
  Callback room_, on_cancel_;
};

}  // namespace fendal::service
