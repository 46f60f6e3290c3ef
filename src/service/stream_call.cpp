/*
 * Blocks a handler's thread until its stream has room, turning the WhenRoom callback into a wait,
 * and builds the shared error for a stream left unread.
 */
#include "service/stream_call.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "util/before_blocking.h"
#include "util/status_code.h"

namespace fendal::service {

Error WaitForRoom(StreamCall& call) {
  if (call.Full()) {
    struct Waiter {
      std::mutex mu;
      std::condition_variable cv;
      bool woken = false;
    };
    // Shared: the call may run the callback after this wait is over.
    auto waiter = std::make_shared<Waiter>();
    call.WhenRoom([waiter] {
      std::lock_guard lock(waiter->mu);
      waiter->woken = true;
      waiter->cv.notify_all();
    });
    BeforeBlocking();
    std::unique_lock lock(waiter->mu);
    // The flag covers a callback that ran before this wait began, whose notification would be
    // lost.
    waiter->cv.wait(lock, [&] { return waiter->woken; });
  }
  // The callback also runs when the call ends, so waking does not prove there is room.
  return call.ctx().Err() ? ErrCanceled : Error();
}

Error StreamHeldTooLong() {
  static const Error err = Error::Status(
      code::kResourceExhausted,
      "The client has left more than " + std::to_string(kMaxStreamHeldBytes) + " bytes of its stream unread");
  return err;
}

}  // namespace fendal::service
