#pragma once
// The heap this test binary holds, as its replaced operator new counts it
// (the usable size of each block): what a call adds to the process's memory
// at its peak, and what it leaves held.
#include <cstddef>

namespace fendal::serde::testing {

class HeapUse {
 public:
  // Starts a measure from what is held now.
  HeapUse();
  // The most held since the start, beyond what was held then.
  size_t Peak() const;
  // What is held now beyond what was held at the start.
  size_t Held() const;

 private:
  size_t start_;
};

}  // namespace fendal::serde::testing
