/*
 * Tracks each thread's current loan in a thread-local pointer, so blocking code can give it back
 * without being handed the loan.
 */
#include "util/before_blocking.h"

#include <utility>

namespace fendal {
namespace {

thread_local ThreadLoan* current_loan = nullptr;

}  // namespace

ThreadLoan::ThreadLoan(void (*give_back)(void*), void* arg) : give_back_(give_back), arg_(arg) {
  current_loan = this;
}

ThreadLoan::~ThreadLoan() { current_loan = nullptr; }

void BeforeBlocking() {
  ThreadLoan* loan = current_loan;
  if (!loan || !loan->give_back_) return;
  // Cleared before the call, so a nested BeforeBlocking inside the callback does nothing.
  auto give_back = std::exchange(loan->give_back_, nullptr);
  give_back(loan->arg_);
}

bool HoldingLoan() { return current_loan && current_loan->give_back_; }

}  // namespace fendal
