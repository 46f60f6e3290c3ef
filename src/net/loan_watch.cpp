#include "net/loan_watch.h"

#include <exception>

#include "log/logger.h"
#include "util/thread_name.h"

namespace fendal::net {

LoanWatch::LoanWatch(std::chrono::microseconds period, std::function<bool()> look)
    : period_(period), look_(std::move(look)) {}

LoanWatch::~LoanWatch() { Stop(); }

void LoanWatch::Made() {
  if (!sleeping_.load()) return;
  std::lock_guard lock(mu_);
  if (stopping_ || !sleeping_.load()) return;
  sleeping_.store(false);
  woken_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::exception& e) {
      // Loans are still handed on where handlers wait; sleeping_ stays false,
      // so nothing asks again.
      log::Root().WithField("error", e.what()).Error("Front loan watch not started");
      return;
    }
  }
  cv_.notify_one();
}

void LoanWatch::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LoanWatch::Run() {
  NameThisThread("front-watch");
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return woken_ || stopping_; });
    if (stopping_) return;
    woken_ = false;
    for (;;) {
      if (cv_.wait_for(lock, period_, [this] { return stopping_; })) return;
      lock.unlock();
      bool busy = look_();
      if (!busy) {
        // Sequentially consistent with Made(): either a loan made from now on
        // finds the watch asleep and wakes it, or the look below sees it.
        sleeping_.store(true);
        busy = look_();
        if (busy) sleeping_.store(false);
      }
      lock.lock();
      if (!busy) break;
    }
  }
}

}  // namespace fendal::net
