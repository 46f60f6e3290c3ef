#pragma once
// What the in-memory fakes of one test share: the lock that every access to
// their records takes (from the handlers' threads and from the test's), and
// the failures armed for the next call of an operation.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "util/error.h"

namespace fendal::fakes {

struct Faults {
  std::mutex mu;
  // The next call of an operation (by name: "Create", "FindByID", ...) on any
  // fake fails with the error.
  std::map<std::string, Error> next;
  int operations = 0;  // every store call of any fake

  // With `mu` held.
  Error Take(const std::string& op) {
    operations++;
    auto it = next.find(op);
    if (it == next.end()) return {};
    Error err = it->second;
    next.erase(it);
    return err;
  }
};

// The lock and the failures of a fake: those of its test, or its own.
class Locked {
 public:
  explicit Locked(Faults* shared = nullptr) : faults_(shared ? shared : &own_), mu_(faults_->mu) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 protected:
  // Runs `hook`, read under the lock, outside it: a call held up in a hook
  // holds up no other.
  void RunHook(const std::function<void()>& hook) {
    std::function<void()> run;
    {
      std::lock_guard lock(mu_);
      run = hook;
    }
    if (run) run();
  }

  Faults own_;
  Faults* faults_;
  std::mutex& mu_;
};

}  // namespace fendal::fakes
