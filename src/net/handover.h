#pragma once
// gRPC's core takes a tag from the thread that starts a batch (or shuts a
// queue down) to the thread that runs its completion, through synchronisation
// inside a library that is not built with ThreadSanitizer, so that tool cannot
// see the order. These two calls state it: everything before HandOver(tag)
// happens before everything after TakeOver(tag). They cost nothing in other
// builds.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace fendal::net {

inline void HandOver([[maybe_unused]] void* tag) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(tag);
#endif
}

inline void TakeOver([[maybe_unused]] void* tag) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(tag);
#endif
}

}  // namespace fendal::net
