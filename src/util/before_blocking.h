#pragma once
// A thread may lend itself to work that is not its own: the front's thread
// that runs an event loop serves a call's handler in the loop's stead, and
// hands the loop on only when the handler is about to wait, so that a call
// answered from memory or after a quick round trip costs no second thread.
// Whatever may hold a thread up for long (a socket wait, a condition
// variable, a sleep, a name look-up, a connect) calls BeforeBlocking() first;
// with nothing lent that is one thread-local read.
namespace fendal {

// While it lives, the first BeforeBlocking() on its thread runs
// `give_back(arg)`, once: what was lent goes on elsewhere from then on. One
// at a time per thread.
class ThreadLoan {
 public:
  ThreadLoan(void (*give_back)(void*), void* arg);
  ~ThreadLoan();
  ThreadLoan(const ThreadLoan&) = delete;
  ThreadLoan& operator=(const ThreadLoan&) = delete;

 private:
  friend void BeforeBlocking();
  friend bool HoldingLoan();
  void (*give_back_)(void*);
  void* arg_;
};

void BeforeBlocking();

// Whether this thread still holds something lent: a wait that usually ends
// within microseconds may spend a few of them before it gives the loan back.
bool HoldingLoan();

}  // namespace fendal
