#pragma once
// The thread that takes an event loop back from a handler that holds it too
// long. A loop's thread lends the loop to the handler of a call it read (see
// loop_scheduler.h), and the handler hands the loop on before it waits
// (util/before_blocking.h); a wait inside a library that tells nobody (its own
// server selection, a name look-up) would hold up the loop's other
// connections for as long as it lasts. The watch looks at the loans every
// period while loans are made, and has a loan that a whole period did not end
// handed on; it sleeps once a look finds none made since the one before, and
// the next loan wakes it, so a steady stream of calls, even one at a time,
// never pays for waking it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace fendal::net {

class LoanWatch {
 public:
  // `look` runs on the watch's thread every `period`; it answers whether any
  // loan was made or ended since the look before, or is still out.
  LoanWatch(std::chrono::microseconds period, std::function<bool()> look);
  ~LoanWatch();  // Stop()
  LoanWatch(const LoanWatch&) = delete;
  LoanWatch& operator=(const LoanWatch&) = delete;

  // A loan was made (after it was recorded where `look` sees it): wakes the
  // watch if it sleeps, and starts it the first time.
  void Made();
  // Joins the watch; no look runs once it returns.
  void Stop();

 private:
  void Run();

  const std::chrono::microseconds period_;
  const std::function<bool()> look_;
  std::atomic<bool> sleeping_{true};  // also before it first runs
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace fendal::net
