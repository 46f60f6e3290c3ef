/*
 * A background thread polls tcmalloc's page heap and returns the surplus to the system. It is
 * started only when both tcmalloc functions resolve by name, and destruction sets the flag under
 * the mutex, wakes the thread and joins it.
 */
#include "app/memory_release.h"

#include <dlfcn.h>

#include <cstddef>

#include "util/thread_name.h"

namespace fendal::app {
namespace {

// tcmalloc's C interface, looked up at run time: present only when the
// process runs on it.
using GetNumericProperty = int (*)(const char* property, size_t* value);
using ReleaseToSystem = void (*)(size_t num_bytes);

struct Tcmalloc {
  GetNumericProperty get =
      reinterpret_cast<GetNumericProperty>(::dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  ReleaseToSystem release =
      reinterpret_cast<ReleaseToSystem>(::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseToSystem"));
  bool present() const { return get && release; }
};

}  // namespace

MemoryRelease::MemoryRelease() {
  if (Tcmalloc().present()) thread_ = std::thread([this] { Run(); });
}

MemoryRelease::~MemoryRelease() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MemoryRelease::Run() {
  NameThisThread("memory-release");
  const Tcmalloc tcmalloc;
  std::unique_lock lock(mu_);
  // A timeout yields false and runs a round; setting stop_ yields true, so stopping need not wait
  // out the period.
  while (!wake_.wait_for(lock, kPeriod, [this] { return stop_; })) {
    size_t free_bytes = 0;
    // With 40 MiB free, 24 MiB goes back; the comparison also keeps the unsigned subtraction from
    // wrapping.
    if (tcmalloc.get("tcmalloc.pageheap_free_bytes", &free_bytes) && free_bytes > kKeptFree)
      tcmalloc.release(free_bytes - kKeptFree);
  }
}

}  // namespace fendal::app
